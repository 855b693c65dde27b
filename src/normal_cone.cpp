#include "normal_cone.h"

#include <algorithm>
#include <cmath>

namespace lumivex {

bool NormalCone::contains(const NormalCone& inner) const {
  if (bounds_nothing()) return true;
  return !inner.bounds_nothing() && angle_between_lines(axis, inner.axis) + inner.spread <= spread;
}

NormalCone NormalCone::around(const Vec3d& normal) {
  const double len = length3(normal);
  NormalCone cone;
  if (!(len > 0.0) || !std::isfinite(len)) return cone;
  cone.axis = {{normal[0] / len, normal[1] / len, normal[2] / len}};
  cone.spread = kSpreadSlack;
  return cone;
}

NormalCone NormalCone::merge(const NormalCone& a, NormalCone b) {
  if (a.bounds_nothing() || b.bounds_nothing()) return NormalCone{};
  double d = dot3(a.axis, b.axis);
  if (d < 0.0) {
    for (double& c : b.axis) c = -c;
    d = -d;
  }
  const double between = std::acos(std::min(1.0, d));
  if (between + b.spread <= a.spread) return a;
  if (between + a.spread <= b.spread) return b;
  NormalCone merged;
  merged.spread = 0.5 * (between + a.spread + b.spread) + kSpreadSlack;
  if (merged.bounds_nothing()) return NormalCone{};
  // Turn a's axis towards b's by the part of the angle a gives up, so that
  // each input keeps kSpreadSlack inside the merged cone against rounding.
  const double turn = merged.spread - kSpreadSlack - a.spread;
  const double wa = std::sin(between - turn);
  const double wb = std::sin(turn);
  Vec3d axis;
  for (int k = 0; k < 3; ++k) axis[k] = wa * a.axis[k] + wb * b.axis[k];
  const double len = length3(axis);
  if (!(len > 0.0)) return NormalCone{};
  for (int k = 0; k < 3; ++k) merged.axis[k] = axis[k] / len;
  return merged;
}

}  // namespace lumivex
