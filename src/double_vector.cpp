/*
 * Widens float edges before multiplying, so only the subtractions round, then scales that cross
 * product to unit length.
 */
#include "double_vector.h"

namespace lumivex {

Vec3d cross_in_double(const Vec3f& e1, const Vec3f& e2) {
  return {{static_cast<double>(e1.y()) * e2.z() - static_cast<double>(e1.z()) * e2.y(),
           static_cast<double>(e1.z()) * e2.x() - static_cast<double>(e1.x()) * e2.z(),
           static_cast<double>(e1.x()) * e2.y() - static_cast<double>(e1.y()) * e2.x()}};
}

Vec3d unit_normal(const Vec3f& e1, const Vec3f& e2) {
  const Vec3d n = cross_in_double(e1, e2);
  // Exactly parallel or zero edges give length 0, and 0 / 0 makes each component NaN.
  const double len = length3(n);
  return {{n[0] / len, n[1] / len, n[2] / len}};
}

}  // namespace lumivex
