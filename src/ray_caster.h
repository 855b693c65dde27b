#pragma once

namespace lumivex {

// Ambient light level read by every shading call; the render job sets it from
// scenes that give one and it carries over between renders.
extern float ambient_level;

}  // namespace lumivex
