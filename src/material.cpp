/*
 * Builds the preset materials and compares materials by value. The presets are namespace-scope
 * objects set up during static initialisation, so initialisers in other source files cannot count
 * on finding them ready.
 */
#include "material.h"

namespace lumivex {

// A channel of 150 is stored as 150 / 255, about 0.588. Nothing is clamped, and specular_color
// keeps its default of white.
Material::Material(const Vec3f& color, const Vec4f& albedo, float specular_exponent,
                   float refractive_index)
    : diffuse_color(color / 255.0f),
      albedo(albedo),
      specular_exponent(specular_exponent),
      refractive_index(refractive_index) {}

// The comparison is exact, without tolerance, so a NaN in a compared field makes a material
// unequal even to itself.
bool operator==(const Material& a, const Material& b) {
  return a.diffuse_color[0] == b.diffuse_color[0] && a.diffuse_color[1] == b.diffuse_color[1] &&
         a.diffuse_color[2] == b.diffuse_color[2] && a.albedo[0] == b.albedo[0] &&
         a.albedo[1] == b.albedo[1] && a.albedo[2] == b.albedo[2] && a.albedo[3] == b.albedo[3] &&
         a.specular_exponent == b.specular_exponent && a.refractive_index == b.refractive_index;
}

const Material ivory(Vec3f(100, 100, 75), Vec4f(0.6f, 0.3f, 0.15f, 0.0f), 50.0f, 1.0f);
const Material red_rubber(Vec3f(150, 15, 15), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10.0f, 1.0f);
const Material green_rubber(Vec3f(15, 150, 15), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10.0f, 1.0f);
const Material blue_rubber(Vec3f(15, 15, 150), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10.0f, 1.0f);
const Material orange_rubber(Vec3f(220, 165, 0), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10.0f, 1.0f);
const Material pink_rubber(Vec3f(200, 50, 100), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10.0f, 1.0f);
const Material red_plastic(Vec3f(150, 15, 15), Vec4f(0.6f, 0.6f, 0.15f, 0.0f), 250.0f, 1.0f);
const Material black_plastic(Vec3f(0, 0, 0), Vec4f(0.0f, 0.6f, 0.15f, 0.0f), 300.0f, 1.0f);
// Albedo entries are separate weights that need not add up to 1: here they are 0, 10, 0.8 and 0.
const Material mirror(Vec3f(255, 255, 255), Vec4f(0.0f, 10.0f, 0.8f, 0.0f), 1500.0f, 1.0f);
const Material glass(Vec3f(150, 180, 205), Vec4f(0.0f, 0.5f, 0.1f, 0.8f), 125.0f, 1.5f);
const Material chessboard(Vec3f(120, 80, 40), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10.0f, 1.0f);

}  // namespace lumivex
