#pragma once

#include <memory>

#include "material.h"
#include "scene.pb.h"

namespace lumivex {

// Writes a ready-to-render example scene file to path.
void GenerateExample(const char* path);

// The first preset equal to material, ivory when none is.
Scene_MaterialType TypeFromMaterial(const Material& material);
Scene_Material* CustomFromMaterial(const Material& material);

}  // namespace lumivex
