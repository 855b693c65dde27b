#pragma once

// Cones of lines that bound the normals of triangles, whatever their sign.

#include "double_vector.h"

namespace lumivex {

// Step 9: rounding of the cones' angles, which are computed in double.
constexpr double kSpreadSlack = 1e-6;

// A cone of lines around axis with half-angle spread (radians); normals of
// either sign belong to it. A spread of pi/2 or more bounds nothing.
struct NormalCone {
  Vec3d axis{{0.0, 0.0, 1.0}};
  double spread = kHalfPi;

  bool bounds_nothing() const { return !(spread < kHalfPi); }
  // Whether every line of inner lies within the cone.
  bool contains(const NormalCone& inner) const;

  static NormalCone around(const Vec3d& normal);
  // A cone that holds both a and b.
  static NormalCone merge(const NormalCone& a, NormalCone b);
};

}  // namespace lumivex
