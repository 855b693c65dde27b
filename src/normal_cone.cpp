#include "normal_cone.h"

#include <cmath>

namespace lumivex {

namespace {

// An angle in [0, pi] or so, as its cosine and sine.
struct Angle {
  double cos;
  double sin;
};

Angle sum(const Angle& x, const Angle& y) {
  return {x.cos * y.cos - x.sin * y.sin, x.sin * y.cos + x.cos * y.sin};
}

// The sine of x - y.
double sine_of_difference(const Angle& x, const Angle& y) { return x.sin * y.cos - x.cos * y.sin; }

// Half of an angle below pi, each part from the formula that does not
// cancel: the cosine where the angle is below pi/2, the sine above.
Angle half(const Angle& x) {
  if (x.cos >= 0.0) {
    const double c = std::sqrt(0.5 * (1.0 + x.cos));
    return {c, x.sin / (2.0 * c)};
  }
  const double s = std::sqrt(0.5 * (1.0 - x.cos));
  return {x.sin / (2.0 * s), s};
}

Angle spread_of(const NormalCone& cone) { return {cone.cos_spread, cone.sin_spread}; }

// The angle between the lines of two unit vectors, the sine from their
// cross product, exact to rounding for small angles too; scaled to a unit
// pair, so that a line makes exactly no angle with itself.
Angle between_lines(const Vec3d& a, const Vec3d& b) {
  const double c = std::fabs(dot3(a, b)), s = length3(cross3(a, b));
  const double length = std::sqrt(c * c + s * s);
  return {c / length, s / length};
}

// kSpreadSlack's cosine and sine, their series exact to rounding.
constexpr Angle kSlack{1.0 - 0.5 * kSpreadSlack * kSpreadSlack,
                       kSpreadSlack - kSpreadSlack* kSpreadSlack* kSpreadSlack / 6.0};

}  // namespace

double NormalCone::spread() const { return std::atan2(sin_spread, cos_spread); }

bool NormalCone::contains(const NormalCone& inner) const {
  if (bounds_nothing()) return true;
  if (inner.bounds_nothing()) return false;
  const Angle reach = sum(between_lines(axis, inner.axis), spread_of(inner));
  return sine_of_difference(spread_of(*this), reach) >= 0.0;
}

NormalCone NormalCone::widened() const {
  NormalCone wider = *this;
  const Angle spread = sum(spread_of(*this), kSlack);
  wider.cos_spread = spread.cos;
  wider.sin_spread = spread.sin;
  return wider;
}

NormalCone NormalCone::around(const Vec3d& normal) {
  const double len = length3(normal);
  NormalCone cone;
  if (!(len > 0.0) || !std::isfinite(len)) return cone;
  cone.axis = {{normal[0] / len, normal[1] / len, normal[2] / len}};
  cone.cos_spread = kSlack.cos;
  cone.sin_spread = kSlack.sin;
  return cone;
}

NormalCone NormalCone::reaching(const Vec3d& axis, const Vec3d& line) {
  const Angle to_line = between_lines(axis, line);
  return NormalCone{axis, to_line.cos, to_line.sin};
}

NormalCone NormalCone::merge(const NormalCone& a, NormalCone b) {
  if (a.bounds_nothing() || b.bounds_nothing()) return NormalCone{};
  if (dot3(a.axis, b.axis) < 0.0)
    for (double& c : b.axis) c = -c;
  const Angle between = between_lines(a.axis, b.axis);
  const Angle spread_a = spread_of(a), spread_b = spread_of(b);
  const Angle a_reach = sum(between, spread_a);
  if (sine_of_difference(spread_a, sum(between, spread_b)) >= 0.0) return a;
  if (sine_of_difference(spread_b, a_reach) >= 0.0) return b;
  // Half of between + spread_a + spread_b, which is below a right angle
  // where that sum is below pi.
  const Angle whole = sum(a_reach, spread_b);
  if (!(whole.sin > 0.0)) return NormalCone{};
  const Angle spread = half(whole);
  // Turn a's axis towards b's by the part of the angle a gives up, spread -
  // spread_a, which leaves between + spread_a - spread to b, so that each
  // input reaches the rim and keeps kSpreadSlack inside the widened cone.
  const double wa = sine_of_difference(a_reach, spread);
  const double wb = sine_of_difference(spread, spread_a);
  Vec3d axis;
  for (int k = 0; k < 3; ++k) axis[k] = wa * a.axis[k] + wb * b.axis[k];
  const double len = length3(axis);
  if (!(len > 0.0)) return NormalCone{};
  NormalCone merged{{{axis[0] / len, axis[1] / len, axis[2] / len}}, spread.cos, spread.sin};
  merged = merged.widened();
  if (merged.bounds_nothing()) return NormalCone{};
  return merged;
}

}  // namespace lumivex
