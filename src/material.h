#pragma once

#include "vector_math.h"

namespace lumivex {

struct Material {
  Vec3f diffuse_color = Vec3f(0.0f, 0.0f, 0.0f);
  Vec4f albedo = Vec4f(0.0f, 0.0f, 0.0f, 0.0f);  // diffuse, specular, reflection, refraction
  float specular_exponent = 0.0f;
  float refractive_index = 0.0f;
  Vec3f specular_color = Vec3f(1.0f, 1.0f, 1.0f);

  Material() = default;
  // color is on the 0..255 scale and is stored divided by 255.
  Material(const Vec3f& color, const Vec4f& albedo, float specular_exponent,
           float refractive_index);
};

// Compares every field but specular_color, as 32-bit floats.
bool operator==(const Material& a, const Material& b);

// The presets, one per material a scene file names.
extern const Material ivory;
extern const Material red_rubber;
extern const Material green_rubber;
extern const Material blue_rubber;
extern const Material orange_rubber;
extern const Material pink_rubber;
extern const Material red_plastic;
extern const Material black_plastic;
extern const Material mirror;
extern const Material glass;
extern const Material chessboard;

}  // namespace lumivex
