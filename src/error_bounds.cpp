#include "error_bounds.h"

#include <algorithm>

namespace lumivex {

namespace {

// Step 5: the factors 2, 4 and 3 of the floor's share, of the floor and
// angle terms and of det_slack, with a little slack for the rounding of the
// bound itself, which is computed in double.
constexpr double kFloorShareFactor = 2.0001;
constexpr double kErrorScaleFactor = 4.001;
constexpr double kDetSlackFactor = 3.0001;
// Step 6: L / 4, with slack.
constexpr double kEdgeTermShare = 0.2501;
// Step 13: a half, with room for the rounding of the distance.
constexpr double kFirstCornerShare = 0.5001;
// Step 16: above kErrorScaleFactor, so that an angle scale below this many
// k / kMostMiddleShare proves the corner's sine, which bounds the middle
// share from below, too large for a share below kMostMiddleShare.
constexpr double kAngleScaleOfSine = 4.01;
// Step 16: room for the rounding of the shares' doubles, and for a share's
// own rounding.
constexpr double kShareRounding = 1.0001;
constexpr double kShareSlack = 1.000001;
// Step 12: the bound of the computed determinant's own rounding.
constexpr double kDeterminantBoundSlack = 1.0 + 1e-5;

}  // namespace

bool is_finite(const Vec3f& p) {
  return std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z());
}

bool is_bounded(const Vec3f& p) {
  for (int a = 0; a < 3; ++a)
    if (!(std::fabs(static_cast<double>(p[a])) <= kLargestBounded)) return false;
  return true;
}

ErrorBound ErrorBound::of_triangle(const Vec3f& e1, const Vec3f& e2) {
  const Vec3d normal = cross_in_double(e1, e2);
  const double length1 = length3(to_double(e1));
  const double length2 = length3(to_double(e2));
  const double area_scale = length1 * length2;
  const double corner_sine = area_scale > 0.0 ? length3(normal) / area_scale : 0.0;
  const double infinity = std::numeric_limits<double>::infinity();
  ErrorBound bound;
  bound.fixed_scale = kTriangleFixedError;
  // Step 6: L / 4, with slack.
  bound.edge_term = kEdgeTermShare * (length1 + length2);
  // Step 5: at the smallest accepted determinant the determinant's own error
  // takes a share 2 k |e1| |e2| / 1e-7 of it; from that share on the floor
  // bounds nothing.
  const double floor_share = kFloorShareFactor * kCrossDotError * area_scale / kMinDeterminant;
  bound.floor_scale = floor_share < 1.0 ? kErrorScaleFactor * kCrossDotError * area_scale /
                                              (kMinDeterminant * (1.0 - floor_share))
                                        : infinity;
  bound.listed_floor_scale = bound.floor_scale;
  bound.angle_scale =
      corner_sine > 0.0 ? kErrorScaleFactor * kCrossDotError / corner_sine : infinity;
  bound.det_slack = corner_sine > 0.0 ? kDetSlackFactor * kCrossDotError / corner_sine : infinity;
  bound.cone = NormalCone::around(normal);
  return bound;
}

ErrorBound ErrorBound::of_sphere() {
  ErrorBound bound;
  // Step 11: the reach error is a share of R, which is at most twice H.
  bound.fixed_scale = 2.0 * kSphereReachError + kSlabMargin;
  return bound;
}

void ErrorBound::merge(const ErrorBound& other) {
  growth_share = std::max(growth_share, other.growth_share);
  fixed_scale = std::max(fixed_scale, other.fixed_scale);
  floor_scale = std::max(floor_scale, other.floor_scale);
  listed_floor_scale = std::max(listed_floor_scale, other.listed_floor_scale);
  angle_scale = std::max(angle_scale, other.angle_scale);
  det_slack = std::max(det_slack, other.det_slack);
  edge_term = std::max(edge_term, other.edge_term);
  cone = NormalCone::merge(cone, other.cone);
}

double triangle_static_pad(const Box& box, const Vec3f& e1, const Vec3f& e2) {
  return roundoff(16) * box.largest_magnitude() +
         roundoff(8) * (static_cast<double>(e1.norm()) + static_cast<double>(e2.norm())) + kTinyPad;
}

double sphere_static_pad(const Box& box, double radius) {
  return radius * (1.0 + kSphereRadiusError) + roundoff(16) * box.largest_magnitude() + kTinyPad;
}

double first_corner_term(const float lower[3], const float upper[3], const Vec3f& corner) {
  double farthest2 = 0.0;
  bool inside = true;
  for (int a = 0; a < 3; ++a) {
    const double c = corner[a];
    inside = inside && c >= lower[a] && c <= upper[a];
    const double far = std::max(std::fabs(c - lower[a]), std::fabs(c - upper[a]));
    farthest2 += far * far;
  }
  return inside ? 0.0 : kFirstCornerShare * std::sqrt(farthest2);
}

double piece_growth_share(const ErrorBound& e, const Vec3f& p0, const Vec3f& e1, const Vec3f& e2,
                          const float lower[3], const float upper[3]) {
  // The middle share is at least the corner's sine, which the angle scale
  // holds: most triangles are done here.
  if (!(e.angle_scale * kMostMiddleShare > kAngleScaleOfSine * kCrossDotError)) return 1.0;
  const Vec3d corner = to_double(p0);
  Vec3d far_a, far_b, sum;
  for (int a = 0; a < 3; ++a) {
    far_a[a] = corner[a] + static_cast<double>(e1[a]);
    far_b[a] = corner[a] + static_cast<double>(e2[a]);
    sum[a] = static_cast<double>(e1[a]) + static_cast<double>(e2[a]);
  }
  const double length1 = length3(to_double(e1)), length2 = length3(to_double(e2));
  const double sum_length = length3(sum);
  const double corner_sine = length3(cross_in_double(e1, e2)) / (length1 * length2);
  // Across the direction of e1 + e2, and back to a side, with slack for the
  // rounding of these doubles.
  const double across = kShareRounding * corner_sine * (length1 + length2) / (2.0 * sum_length);
  const double to_side = kShareRounding * corner_sine * std::max(length1, length2) / sum_length;
  const double middle = across + to_side;
  const double least_scale = std::min({e.floor_scale, e.listed_floor_scale, e.angle_scale});
  if (!(corner_sine > 0.0 && middle < kMostMiddleShare) || !std::isfinite(least_scale)) return 1.0;
  // Room for the corners' rounding when they are tested against the box.
  const double room = roundoff(4) * (std::fabs(corner[0]) + std::fabs(corner[1]) +
                                     std::fabs(corner[2]) + length1 + length2);
  const auto holds = [&](const Vec3d& lo, const Vec3d& hi) {
    for (int a = 0; a < 3; ++a)
      if (hi[a] + room < lower[a] || lo[a] - room > upper[a]) return false;
    return true;
  };
  Vec3d far_lower, far_upper;
  for (int a = 0; a < 3; ++a) {
    far_lower[a] = std::min(far_a[a], far_b[a]);
    far_upper[a] = std::max(far_a[a], far_b[a]);
  }
  // A box at an end takes a little more than the whole growth.
  if (holds(corner, corner) || holds(far_lower, far_upper)) return kShareSlack * (1.0 + across);
  // The fixed term is not shared. What covers the fixed term and a share of
  // the rest is the largest part of the whole growth at the smallest rest a
  // ray can have: a direction is at most kLongestUnitLength long.
  const double least_rest = least_scale / kLongestUnitLength;
  return kShareSlack * (e.fixed_scale + middle * least_rest) / (e.fixed_scale + least_rest);
}

bool determinant_vanishes(const Vec3f& e1, const Vec3f& e2) {
  // Term i of e1 . (D x e2) is e1[i] (D[j] e2[k] - D[k] e2[j]): an exact
  // zero times a finite float, or a float times D[j] 0 - D[k] 0, is a zero,
  // and zeros add up to zero in any order. A direction that is not finite,
  // or a difference that overflows, makes the determinant NaN instead, which
  // never passes either (see can_pass_determinant).
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    if (!(e1[i] == 0.0f || (e2[j] == 0.0f && e2[k] == 0.0f))) return false;
  }
  return true;
}

bool can_pass_determinant(const Vec3f& e1, const Vec3f& e2) {
  // Step 12: an edge that is not finite makes every determinant infinite or
  // NaN (each product with an infinite or NaN factor is one, and so is any
  // sum holding it), so its inverse is a zero or NaN, and so is the distance,
  // which never passes the test's t > 1e-7.
  if (!is_finite(e1) || !is_finite(e2) || determinant_vanishes(e1, e2)) return false;
  // Step 12: the computed determinant is at most |e1 x e2| + k |e1| |e2| in
  // magnitude, and the bound's own rounding stays below 1e-5 of it.
  const double area_scale = static_cast<double>(e1.norm()) * static_cast<double>(e2.norm());
  const double largest =
      (length3(cross_in_double(e1, e2)) + kCrossDotError * area_scale) * kDeterminantBoundSlack;
  return !(largest < kMinDeterminant);
}

}  // namespace lumivex
