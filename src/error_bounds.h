#pragma once

// How far from a shape its own float test can report a hit, and the float
// rounding helpers that keep every bound on the safe side. The derivation,
// step by step, is docs/hierarchy-bounds.md; each constant names its step.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "vector_math.h"

namespace lumivex {

using Vec3d = std::array<double, 3>;

// Step 2: the unit roundoff of float arithmetic, u = 2^-24.
constexpr double kUnitRoundoff = 0x1p-24;

// n units of roundoff, n u: every multiple of u in the bounds goes through
// here.
constexpr double roundoff(double n) { return n * kUnitRoundoff; }

// Step 3: the smallest determinant magnitude the triangle test accepts.
constexpr double kMinDeterminant = static_cast<double>(1e-7f);
// Step 10: beyond this magnitude a coordinate is not worth bounding; the
// shape is tested on every ray instead.
constexpr double kLargestBounded = 1e12;
// Step 10: a triangle whose floor scale exceeds this would pad its ancestors
// beyond use for grazing rays; it is tested on every ray instead.
constexpr double kLooseFloorScale = 1.0;
// Step 9: a triangle whose floor scale exceeds kGrazingFloorScale is also
// filed by its normal, with a band of |dir . normal| wide enough that its
// angle bound for rays outside the band is kSteepScale: rays within the band
// test it directly, so its boxes need only cover steeper rays. The band
// widens as the triangle thins, up to kWidestBand, and then the steep bound
// grows instead.
constexpr double kSteepScale = 0.02;
constexpr double kGrazingFloorScale = 0.1;
constexpr double kWidestBand = 0.05;
// Step 15: a triangle whose floor scale exceeds kListedFloorScale (and not
// kGrazingFloorScale) is listed for the anchors rays start from, with the
// band that makes its steep bound kListedSteepScale; the rays such an
// anchor serves take that bound, all others the floor.
constexpr double kListedFloorScale = 0.01;
constexpr double kListedSteepScale = 0.005;
// Step 17: a fan is filed by its normal as a whole, with the band of step 9
// for kSteepScale up to this wide; its lookup takes the members' own bounds
// for the rays inside.
constexpr double kWidestFanBand = 0.25;
// Step 16: a triangle whose pieces away from its ends would need a larger
// share of the growth than this keeps the whole growth for every box.
constexpr double kMostMiddleShare = 0.1;
// Step 7: float rounding of the slab distances and of the hit distance.
constexpr float kDistanceSlack = 1.0f + static_cast<float>(roundoff(32));
// Step 6: rounding of the per-ray reach and growth.
constexpr float kReachSlack = 1.0f + 1e-5f;
// Step 8: keeps a pad positive where every other term is zero.
constexpr double kTinyPad = 1e-30;
// Step 11: a sphere's hit point strays by at most this share of the reach
// and of the radius.
constexpr double kSphereReachError = 4e-3;
constexpr double kSphereRadiusError = 4e-3;
// Step 8: 2^-17 of the reach, in units of H (half the reach and more), keeps
// the point the slab test looks for inside its computed interval.
constexpr double kSlabMargin = 0x1p-16;
constexpr double kTriangleFixedError = kSlabMargin + roundoff(8);
// Step 7: how far the ray's distance to a hit may be off, per unit of growth
// (1.25, with slack).
constexpr float kDistanceShift = 1.2501f;
// Step 3: k = (2 sqrt 2 + 3) u, the error of a computed cross-then-dot
// product per unit of its operands' lengths, rounded up past its
// second-order terms and a direction length of up to 1 + 1e-6.
constexpr double kCrossDotError = roundoff(5.831);
// Step 12: directions whose computed squared length exceeds this are not
// unit vectors within rounding; the tree's bounds do not hold for them.
constexpr float kLongestUnitDirection2 = 1.0f + static_cast<float>(roundoff(16));
// Step 9: float rounding of the per-ray bound of |D.n| from a cone.
constexpr float kConeSlack = 1e-5f;
// Step 9: added inside the square root so that the bound of D's component
// across the cone axis stays above the true one despite cancellation.
constexpr float kAcrossSlack = 1e-6f;
// Step 9: rounding of the cones' angles, which are computed in double.
constexpr double kSpreadSlack = 1e-6;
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

// The angle between the lines along unit vectors a and b, in [0, pi/2].
double angle_between_lines(const Vec3d& a, const Vec3d& b);

bool has_nan(const Vec3f& p);

// Whether every coordinate's magnitude is at most kLargestBounded.
bool is_bounded(const Vec3f& p);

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

// The error terms of one primitive or of every primitive below a node
// (steps 5 and 8): a box grows per ray by its half reach H times
// fixed_scale + min(floor_scale, angle_scale / (|D.n| - det_slack)), with
// listed_floor_scale in place of floor_scale for the rays an anchor that
// lists every filed triangle serves (step 15).
struct ErrorBound {
  // Step 16: the share of the growth a box needs for its own pieces; the
  // distance shift always takes the whole.
  double growth_share = 1.0;
  double fixed_scale = 0.0;
  double floor_scale = 0.0;
  double listed_floor_scale = 0.0;
  double angle_scale = 0.0;
  double det_slack = 0.0;
  double edge_reach = 0.0;  // just over a quarter of the largest |e1| + |e2|
  NormalCone cone;

  static ErrorBound of_triangle(const Vec3f& e1, const Vec3f& e2);
  static ErrorBound of_sphere();
  void merge(const ErrorBound& other);
};

// A box in double, empty until something is added.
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
  int longest_axis() const;
  double largest_magnitude() const;
};

// Step 8: the rounding of the box coordinates, of the padded slab planes and
// of a triangle's barycentric coordinates and edges, added to every box of a
// triangle with edges e1 and e2 whose corners lie in box.
double triangle_static_pad(const Box& box, const Vec3f& e1, const Vec3f& e2);
// Step 11: the same for a sphere of this radius around the point in box.
double sphere_static_pad(const Box& box, double radius);

// Step 13: what a box that may not hold the shape's first corner adds to
// the edge reach: half the farthest distance from the corner to the box,
// or zero when the box holds it.
double first_corner_reach(const float lower[3], const float upper[3], const Vec3f& corner);

// Step 16: the growth share of the piece in the box [lower, upper] of a
// triangle with first corner p0, edges e1 and e2 and error bound e: below 1
// for the pieces away from the ends of a triangle thin at its first corner,
// a little over 1 for those at its ends, and 1 for every other box.
double piece_growth_share(const ErrorBound& e, const Vec3f& p0, const Vec3f& e1, const Vec3f& e2,
                          const float lower[3], const float upper[3]);

// Step 12: whether the float test of a triangle with these edges can pass
// its determinant threshold for some direction of unit length within
// rounding. A NaN edge never passes: the determinant is NaN.
bool can_pass_determinant(const Vec3f& e1, const Vec3f& e2);

// The float next to f below it (down) or above it; f is neither NaN nor the
// infinity it would step to. Stepping the bits spares a call per rounding.
inline float next_float(float f, bool down) {
  if (f == 0.0f)
    return down ? -std::numeric_limits<float>::denorm_min()
                : std::numeric_limits<float>::denorm_min();
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const bool away_from_zero = (bits >> 31 != 0) == down;
  bits = away_from_zero ? bits + 1 : bits - 1;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The largest float at or below x.
inline float round_down(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) > x ? next_float(f, true) : f;
}

// The smallest float at or above x; infinity beyond the largest float.
inline float round_up(double x) {
  if (x > static_cast<double>(std::numeric_limits<float>::max()))
    return std::numeric_limits<float>::infinity();
  const float f = static_cast<float>(x);
  return static_cast<double>(f) < x ? next_float(f, false) : f;
}

// A short float: the upper 16 bits of a float, 8 bits of precision, as the
// tree's nodes keep their error data.
inline float from_short_float(std::uint16_t s) {
  const std::uint32_t bits = std::uint32_t{s} << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The short float nearest x on the side of up (above x) or down.
inline std::uint16_t to_short_float(double x, bool up) {
  const float f = up ? round_up(x) : round_down(x);
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  auto s = static_cast<std::uint16_t>(bits >> 16);
  // Cutting the low bits moves towards zero; a step away from zero goes
  // back past f.
  if ((bits & 0xffffu) != 0 && (f > 0.0f) == up) ++s;
  return s;
}

}  // namespace lumivex
