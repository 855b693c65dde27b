/*
 * Moves mesh vertices and normals into place: vertices are scaled, then rotated, then translated,
 * while normals are only rotated. The matrix is worked out in double and applied in float, and the
 * brackets in the sums fix the order of additions, on which the rounding depends.
 */
#include "mesh_placement.h"

#include <cmath>

namespace lumivex {
namespace {

using DoubleMatrix = std::array<std::array<double, 3>, 3>;

// Each entry summed over k = 0, 1, 2 in that order.
DoubleMatrix product(const DoubleMatrix& a, const DoubleMatrix& b) {
  DoubleMatrix p{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c)
      p[r][c] = (a[r][0] * b[0][c] + a[r][1] * b[1][c]) + a[r][2] * b[2][c];
  }
  return p;
}

// M v, each row summed in the order x, y, z.
Vec3f apply(const RotationMatrix& m, const Vec3f& v) {
  Vec3f turned;
  for (int r = 0; r < 3; ++r) turned[r] = (m[r][0] * v.x() + m[r][1] * v.y()) + m[r][2] * v.z();
  return turned;
}

}  // namespace

RotationMatrix rotation_matrix(const Vec3f& degrees) {
  const auto radians = [&](int axis) { return static_cast<double>(degrees[axis]) * M_PI / 180.0; };
  const double cx = std::cos(radians(0)), sx = std::sin(radians(0));
  const double cy = std::cos(radians(1)), sy = std::sin(radians(1));
  const double cz = std::cos(radians(2)), sz = std::sin(radians(2));
  const DoubleMatrix rx{{{1.0, 0.0, 0.0}, {0.0, cx, -sx}, {0.0, sx, cx}}};
  const DoubleMatrix ry{{{cy, 0.0, sy}, {0.0, 1.0, 0.0}, {-sy, 0.0, cy}}};
  const DoubleMatrix rz{{{cz, -sz, 0.0}, {sz, cz, 0.0}, {0.0, 0.0, 1.0}}};
  // Rx acts first and Rz last: with degrees (90, 0, 90) the y axis turns to z and stays there,
  // where the reverse order would take it to -x.
  const DoubleMatrix m = product(rz, product(ry, rx));
  RotationMatrix rounded{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rounded[r][c] = static_cast<float>(m[r][c]);
  }
  return rounded;
}

Vec3f Placement::place(const Vec3f& vertex) const {
  // The translation is neither scaled nor turned: unrotated, with scale 2 and translation (1, 0,
  // 0), vertex (1, 0, 0) goes to (3, 0, 0).
  const Vec3f scaled = scale == 1.0f ? vertex : Vec3f(vertex * scale);
  return (rotation ? apply(*rotation, scaled) : scaled) + translation;
}

Vec3f Placement::turn(const Vec3f& normal) const {
  return rotation ? apply(*rotation, normal) : normal;
}

}  // namespace lumivex
