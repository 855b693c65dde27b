#pragma once

#include <cstdint>

namespace lumivex {

// The ambient level of a scene that gives none.
constexpr float kDefaultAmbientLevel = 0.05f;

// Ambient light level read by every shading call; the render job sets it from
// scenes that give one and it carries over between renders.
extern float ambient_level;

#ifdef LUMIVEX_COUNT_RAYS
// Benchmark builds only: rays traced (camera, secondary and shadow) since the
// last reset, by threads that have ended and by the calling thread.
std::uint64_t traced_ray_count();
void reset_traced_ray_count();
#endif

}  // namespace lumivex
