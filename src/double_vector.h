#pragma once

// Vectors of three doubles, in which the hierarchy works its bounds out
// before rounding them to floats on the safe side.

#include <array>
#include <cmath>

#include "vector_math.h"

namespace lumivex {

using Vec3d = std::array<double, 3>;

constexpr double kHalfPi = 1.5707963267948966;

inline double dot3(const Vec3d& a, const Vec3d& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline double length3(const Vec3d& a) { return std::sqrt(dot3(a, a)); }

inline Vec3d cross3(const Vec3d& a, const Vec3d& b) {
  return {{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}};
}

inline Vec3d to_double(const Vec3f& p) { return Vec3d{{p.x(), p.y(), p.z()}}; }

// e1 x e2 with each product of floats exact in double.
Vec3d cross_in_double(const Vec3f& e1, const Vec3f& e2);

// The unit normal of the triangle with edges e1 and e2, in double.
Vec3d unit_normal(const Vec3f& e1, const Vec3f& e2);

}  // namespace lumivex
