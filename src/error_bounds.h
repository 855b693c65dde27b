#pragma once

// How far from a shape its own float test can report a hit: the thresholds
// that decide where a shape goes and the error terms its boxes grow by. The
// derivation, step by step, is docs/hierarchy-bounds.md; each constant names
// its step.

#include "box.h"
#include "double_vector.h"
#include "normal_cone.h"
#include "roundoff.h"
#include "vector_math.h"

namespace lumivex {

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
// Step 3: k = (2 sqrt 2 + 3) u, the error of a computed cross-then-dot
// product per unit of its operands' lengths, rounded up past its
// second-order terms and a direction length of up to 1 + 1e-6.
constexpr double kCrossDotError = roundoff(5.831);

bool is_finite(const Vec3f& p);

// Whether every coordinate's magnitude is at most kLargestBounded.
bool is_bounded(const Vec3f& p);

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
  double edge_term = 0.0;  // just over a quarter of the largest |e1| + |e2|
  NormalCone cone;

  static ErrorBound of_triangle(const Vec3f& e1, const Vec3f& e2);
  static ErrorBound of_sphere();
  void merge(const ErrorBound& other);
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
double first_corner_term(const float lower[3], const float upper[3], const Vec3f& corner);

// Step 16: the growth share of the piece in the box [lower, upper] of a
// triangle with first corner p0, edges e1 and e2 and error bound e: below 1
// for the pieces away from the ends of a triangle thin at its first corner,
// a little over 1 for those at its ends, and 1 for every other box.
double piece_growth_share(const ErrorBound& e, const Vec3f& p0, const Vec3f& e1, const Vec3f& e2,
                          const float lower[3], const float upper[3]);

// Step 12: whether the float test of a triangle with these edges can pass
// its determinant threshold for some direction of unit length within
// rounding. An edge that is not finite never passes, nor do edges whose
// determinant vanishes.
bool can_pass_determinant(const Vec3f& e1, const Vec3f& e2);

// Step 12: whether every term of the determinant e1 . (D x e2) is an exact
// zero for every finite direction D, as for edges along one axis.
bool determinant_vanishes(const Vec3f& e1, const Vec3f& e2);

}  // namespace lumivex
