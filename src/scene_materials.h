#pragma once

#include "material.h"
#include "scene.pb.h"

namespace lumivex {

// The scene file's materials as the renderer's.

// Values outside the enum give red_rubber.
Material MaterialFromType(Scene_MaterialType type);
// Absent fields read as zero; colours are not clamped.
Material MaterialFromCustom(const Scene_Material& custom);
Material SelectMaterial(bool custom_material_enabled, const Scene_Material& custom_material,
                        Scene_MaterialType material);

}  // namespace lumivex
