/*
 * Maps a scene's material choice, either a named preset or a set of custom values, to the Material
 * that shading uses, with SelectMaterial picking between the two.
 */
#include "scene_materials.h"

namespace lumivex {

Material MaterialFromType(Scene_MaterialType type) {
  // Without a default label, a compiler that warns about unhandled enumerators can point out a
  // missing case.
  switch (type) {
    case Scene::ivory: return ivory;
    case Scene::red_rubber: return red_rubber;
    case Scene::green_rubber: return green_rubber;
    case Scene::blue_rubber: return blue_rubber;
    case Scene::orange_rubber: return orange_rubber;
    case Scene::pink_rubber: return pink_rubber;
    case Scene::red_plastic: return red_plastic;
    case Scene::black_plastic: return black_plastic;
    case Scene::mirror: return mirror;
    case Scene::glass: return glass;
    case Scene::chessboard: return chessboard;
  }
  return red_rubber;
}

Material MaterialFromCustom(const Scene_Material& custom) {
  Material m;
  // Scales channels from 0..255 to 0..1: 51 becomes 0.2, and 300 about 1.18.
  m.diffuse_color = Vec3f(static_cast<float>(custom.color().r()) / 255.0f,
                          static_cast<float>(custom.color().g()) / 255.0f,
                          static_cast<float>(custom.color().b()) / 255.0f);
  m.albedo =
      Vec4f(custom.albedo().a0(), custom.albedo().a1(), custom.albedo().a2(), custom.albedo().a3());
  m.specular_exponent = custom.specular_comp();
  m.refractive_index = custom.refractive_index();
  return m;
}

Material SelectMaterial(bool custom_material_enabled, const Scene_Material& custom_material,
                        Scene_MaterialType material) {
  // The flag alone decides: custom values are ignored while it is false.
  return custom_material_enabled ? MaterialFromCustom(custom_material) : MaterialFromType(material);
}

}  // namespace lumivex
