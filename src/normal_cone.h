#pragma once

// Cones of lines that bound the normals of triangles, whatever their sign.

#include "double_vector.h"

namespace lumivex {

// Step 9: the room a cone keeps around the normals it holds, against the
// rounding of its cosines and sines, which are computed in double; a node
// adds as much again for its float axis.
constexpr double kSpreadSlack = 1e-6;

// A cone of lines around axis whose half-angle, the spread, is kept as its
// cosine and sine; normals of either sign belong to it. A spread of pi/2 or
// more, a cosine of 0 or less, bounds nothing.
struct NormalCone {
  Vec3d axis{{0.0, 0.0, 1.0}};
  double cos_spread = 0.0;
  double sin_spread = 1.0;

  bool bounds_nothing() const { return !(cos_spread > 0.0); }
  // The spread in radians.
  double spread() const;
  // Whether every line of inner lies within the cone.
  bool contains(const NormalCone& inner) const;
  // The same cone with a spread kSpreadSlack wider.
  NormalCone widened() const;

  static NormalCone around(const Vec3d& normal);
  // The cone around axis, a unit vector, that reaches out to the line:
  // widened, it holds it with kSpreadSlack of room.
  static NormalCone reaching(const Vec3d& axis, const Vec3d& line);
  // A cone that holds both a and b.
  static NormalCone merge(const NormalCone& a, NormalCone b);
};

}  // namespace lumivex
