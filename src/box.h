#pragma once

// A box in double, as the hierarchy bounds a shape or a piece of one before
// rounding it outwards to floats.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "double_vector.h"
#include "vector_math.h"

namespace lumivex {

// Empty until something is added.
struct Box {
  std::array<double, 3> lower{{std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity()}};
  std::array<double, 3> upper{{-std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}};

  void add(const Vec3f& p) { add(to_double(p)); }
  void add(const Vec3d& p) {
    for (int a = 0; a < 3; ++a) {
      lower[a] = std::min(lower[a], p[a]);
      upper[a] = std::max(upper[a], p[a]);
    }
  }
  void pad(double amount) {
    for (int a = 0; a < 3; ++a) {
      lower[a] -= amount;
      upper[a] += amount;
    }
  }
  bool empty() const { return !(lower[0] <= upper[0]); }
  int longest_axis() const {
    int axis = 0;
    for (int a = 1; a < 3; ++a)
      if (upper[a] - lower[a] > upper[axis] - lower[axis]) axis = a;
    return axis;
  }
  double largest_magnitude() const {
    double m = 0.0;
    for (int a = 0; a < 3; ++a) m = std::max({m, std::fabs(lower[a]), std::fabs(upper[a])});
    return m;
  }
};

}  // namespace lumivex
