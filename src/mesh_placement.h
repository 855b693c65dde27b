#pragma once

#include <array>
#include <optional>

#include "vector_math.h"

namespace lumivex {

// Rows of a rotation, in float.
using RotationMatrix = std::array<std::array<float, 3>, 3>;

// M = Rz (Ry Rx) for angles in degrees about x, y and z: sines, cosines and
// both products in double, each entry then rounded to float, so that the
// same angles give the same matrix on every machine.
RotationMatrix rotation_matrix(const Vec3f& degrees);

// Where a mesh goes: each vertex p becomes M (scale p) + translation.
struct Placement {
  Vec3f translation = Vec3f::Zero();
  float scale = 1.0f;
  std::optional<RotationMatrix> rotation;

  // Whether vertices only move by the translation.
  bool translates_only() const { return scale == 1.0f && !rotation; }
  Vec3f place(const Vec3f& vertex) const;
  // A normal from the file turned as the vertices are, without scale or
  // translation.
  Vec3f turn(const Vec3f& normal) const;
};

}  // namespace lumivex
