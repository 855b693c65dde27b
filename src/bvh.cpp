#include "bvh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <utility>

namespace lumivex {

// How far from a shape can its float test report a hit?
//
// Spheres: the discriminant cancels for grazing rays, so the hit point may
// stray by about sqrt(unit roundoff) of the radius and of the distance between
// ray origin and centre; 0.4 % of each is a safe margin.
//
// Triangles (and both halves of a rectangle): the test works on the float
// edges e1, e2 and on tvec = fl(O - p0) = O' - p0, with |O' - O| <= u |tvec|
// (u = 2^-24, no fused multiply-add), and forms det = e1.(D x e2),
// U = tvec.(D x e2), V = D.(tvec x e1), T = e2.(tvec x e1). Exactly,
// tvec det + D T = U e1 + V e2: the ray passes through
// P = O' + D t* = p0 + (U/det) e1 + (V/det) e2 at t* = T/det, and with
// Q = p0 + u_c e1 + v_c e2, which lies in the triangle when the test reports
// a hit,
//   P - Q = (U/det - u_c) e1 + (V/det - v_c) e2,
// while the reported distance t_c is off from t* by t_c - T/det. Each
// computed cross-then-dot product is off by at most k = (2 sqrt 2 + 3) u
// times the product of its operands' lengths (k is rounded up past the
// second-order terms and |D| <= 1 + 1e-6: longer directions visit every
// box). With r = |det_c - det| / |det_c| <= k |e1| |e2| / |det_c| and
// U_c / det_c within rounding of u_c, in [0, 1],
//   |U_c / det_c - U / det| <= (k |tvec| |e2| / |det_c| + r) / (1 - r),
// likewise for V, and for T with t_c in place of 1. |tvec| is at most the
// reach R (the farthest distance from O to the node's box, which holds Q),
// |D| t* at most R + |P - Q|, and with y = |e1| |e2| / |det_c| and
// L = |e1| + |e2| this all comes to
//   |P - Q| <= E = k y (2 R + L) / (1 - 2 k y),
//   |D| |t_c - t*| <= k y (2 R + E) / (1 - 2 k y).
// y is at most |e1| |e2| / 1e-7 (the test's cut-off) and at most
// 1 / (s (|D.n| - k / s)), with n the unit normal and
// s = |e1 x e2| / (|e1| |e2|) the sine of the corner angle. So a box grows by
// G = H times
//   fixed + min(floor, angle / (|D.n| - det_slack)),
// with H = R / 2 + L / 4, floor = 4 k |e1| |e2| / (1e-7 - 2 k |e1| |e2|)
// (unbounded from 2 k |e1| |e2| >= 1e-7 on), angle = 4 k / s and
// det_slack = 3 k / s; the factors carry a little slack. Then the grown box
// holds P, and as the floor is at most kLooseFloorScale,
// |D| |t_c - t*| <= 1.25 G: the slab test looks for t* between
// -1.2501 G / |D| and the distance limit plus that, and reports an entry
// distance that much below the box's, never beyond t_c. fixed = 2^-16 + 8 u
// covers O', the rounding of t_c and of the slab planes taken relative to
// the origin, and a margin of 2^-17 of the distance to P that keeps t*
// inside the computed slab interval whatever its sign; the rounding of u_c
// and v_c goes into each shape's static pad. |D.n| is bounded below by a
// cone that holds the normals of every triangle below a node, a leaf's few
// included (the float arithmetic of the bound stays within kConeSlack and
// kAcrossSlack for unit directions). Rays far from grazing thus see a pad of
// about 1e-5 of their distance; only rays almost in a triangle's plane need
// the floor, which for a large triangle spans the whole scene. So the
// triangles with the largest floors are also filed by the directions nearly
// parallel to them: a ray within kGrazing of such a plane tests the triangle
// directly, and its boxes need only angle / (kGrazing - det_slack).
// Triangles whose floor stays above kLooseFloorScale are tested outside the
// tree. A sphere's reported distance is taken as it is, and its boxes grow
// by its error, 0.4 % of R, which is at most 0.8 % of H.

namespace {

constexpr double kUnitRoundoff = 0x1p-24;
// Smallest determinant magnitude the triangle test accepts.
constexpr double kMinDeterminant = static_cast<double>(1e-7f);
// Beyond this magnitude a coordinate is not worth bounding: the shape is
// tested on every ray instead.
constexpr double kLargestBounded = 1e12;
// A triangle whose floor scale exceeds this would pad its ancestors beyond
// use for grazing rays; it is tested on every ray instead.
constexpr double kLooseFloorScale = 1.0;
// A triangle whose floor scale exceeds kGrazingFloorScale is also filed by
// its normal, with a band of |dir . normal| wide enough that its angle bound
// for rays outside the band is kSteepScale: rays within the band test it
// directly, so its boxes need only cover steeper rays. The band widens as the
// triangle thins, up to kWidestBand, and then the steep bound grows instead.
constexpr double kSteepScale = 0.02;
constexpr double kGrazingFloorScale = 0.1;
constexpr double kWidestBand = 0.05;
// Float rounding of the slab distances and of the hit distance itself.
constexpr float kDistanceSlack = 1.0f + 0x1p-19f;
constexpr float kReachSlack = 1.0f + 1e-5f;
constexpr double kTinyPad = 1e-30;

constexpr double kSphereReachError = 4e-3;
constexpr double kSphereRadiusError = 4e-3;
// 2^-17 of the reach, in units of H (half the reach and more), keeps the
// point the slab test looks for inside its computed interval.
constexpr double kSlabMargin = 0x1p-16;
constexpr double kTriangleFixedError = kSlabMargin + 8.0 * kUnitRoundoff;
// How far the ray's distance to a hit may be off, per unit of growth.
constexpr float kDistanceShift = 1.2501f;
// (2 sqrt 2 + 3) u, the error of a computed cross-then-dot product per unit
// of its operands' lengths, rounded up past its second-order terms and a
// direction length of up to 1 + 1e-6.
constexpr double kCrossDotError = 5.831 * kUnitRoundoff;
// Directions whose computed squared length exceeds this are not unit
// vectors within rounding; their boxes grow without bound.
constexpr float kLongestUnitDirection2 = 1.0f + 0x1p-20f;
// Float rounding of the per-ray bound of |D.n| from a cone.
constexpr float kConeSlack = 1e-5f;
// Added inside the square root so that the bound of D's component across the
// cone axis stays above the true one despite cancellation.
constexpr float kAcrossSlack = 1e-6f;
constexpr double kSpreadSlack = 1e-6;
constexpr double kHalfPi = 1.5707963267948966;

constexpr int kBinCount = 16;
constexpr std::uint32_t kMaxLeafSize = 4;
constexpr float kTraversalCost = 1.0f;
constexpr float kIntersectionCost = 1.0f;
// Deeper than this, nodes split at the median, so no tree is deeper than
// kMaxSahDepth + 32 levels and the traversal stack can have a fixed size.
constexpr int kMaxSahDepth = 48;
constexpr int kMaxTreeDepth = 128;
// Two subtrees are built side by side, and work over the shapes is split in
// two, only when each part is big enough to pay for a thread.
constexpr std::uint32_t kParallelBuildMin = 8192;
using Vec3d = std::array<double, 3>;

double dot3(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double length3(const Vec3d& a) { return std::sqrt(dot3(a, a)); }

// e1 x e2 with each product of floats exact in double.
Vec3d cross_in_double(const Vec3f& e1, const Vec3f& e2) {
  return {{static_cast<double>(e1.y()) * e2.z() - static_cast<double>(e1.z()) * e2.y(),
           static_cast<double>(e1.z()) * e2.x() - static_cast<double>(e1.x()) * e2.z(),
           static_cast<double>(e1.x()) * e2.y() - static_cast<double>(e1.y()) * e2.x()}};
}

// A cone of lines around axis with half-angle spread (radians); normals of
// either sign belong to it. A spread of pi/2 or more bounds nothing.
struct NormalCone {
  Vec3d axis{{0.0, 0.0, 1.0}};
  double spread = kHalfPi;

  bool bounds_nothing() const { return !(spread < kHalfPi); }

  static NormalCone around(const Vec3d& normal) {
    const double len = length3(normal);
    NormalCone cone;
    if (!(len > 0.0) || !std::isfinite(len)) return cone;
    cone.axis = {{normal[0] / len, normal[1] / len, normal[2] / len}};
    cone.spread = kSpreadSlack;
    return cone;
  }

  static NormalCone merge(const NormalCone& a, NormalCone b) {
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
    // Turn a's axis towards b's by the part of the angle a gives up.
    const double turn = merged.spread - a.spread;
    const double wa = std::sin(between - turn);
    const double wb = std::sin(turn);
    Vec3d axis;
    for (int k = 0; k < 3; ++k) axis[k] = wa * a.axis[k] + wb * b.axis[k];
    const double len = length3(axis);
    if (!(len > 0.0)) return NormalCone{};
    for (int k = 0; k < 3; ++k) merged.axis[k] = axis[k] / len;
    return merged;
  }
};

// The error terms of one primitive or of every primitive below a node.
struct ErrorBound {
  double fixed_scale = 0.0;
  double floor_scale = 0.0;
  double angle_scale = 0.0;
  double det_slack = 0.0;
  double edge_reach = 0.0;  // just over a quarter of the largest |e1| + |e2|
  NormalCone cone;

  static ErrorBound of_triangle(const Vec3f& e1, const Vec3f& e2) {
    const Vec3d normal = cross_in_double(e1, e2);
    const double length1 = length3({{e1.x(), e1.y(), e1.z()}});
    const double length2 = length3({{e2.x(), e2.y(), e2.z()}});
    const double area_scale = length1 * length2;
    const double corner_sine = area_scale > 0.0 ? length3(normal) / area_scale : 0.0;
    const double infinity = std::numeric_limits<double>::infinity();
    ErrorBound bound;
    bound.fixed_scale = kTriangleFixedError;
    bound.edge_reach = 0.2501 * (length1 + length2);
    // At the smallest accepted determinant the determinant's own error takes
    // a share 2 k |e1| |e2| / 1e-7 of it; from that share on the floor bounds
    // nothing.
    const double floor_share = 2.0001 * kCrossDotError * area_scale / kMinDeterminant;
    bound.floor_scale = floor_share < 1.0
                            ? 4.001 * kCrossDotError * area_scale / (kMinDeterminant * (1.0 - floor_share))
                            : infinity;
    bound.angle_scale = corner_sine > 0.0 ? 4.001 * kCrossDotError / corner_sine : infinity;
    bound.det_slack = corner_sine > 0.0 ? 3.0001 * kCrossDotError / corner_sine : infinity;
    bound.cone = NormalCone::around(normal);
    return bound;
  }

  static ErrorBound of_sphere() {
    ErrorBound bound;
    // The reach error is a share of R, which is at most twice H.
    bound.fixed_scale = 2.0 * kSphereReachError + kSlabMargin;
    return bound;
  }

  void merge(const ErrorBound& other) {
    fixed_scale = std::max(fixed_scale, other.fixed_scale);
    floor_scale = std::max(floor_scale, other.floor_scale);
    angle_scale = std::max(angle_scale, other.angle_scale);
    det_slack = std::max(det_slack, other.det_slack);
    edge_reach = std::max(edge_reach, other.edge_reach);
    cone = NormalCone::merge(cone, other.cone);
  }
};

struct Box {
  std::array<double, 3> lower{{std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity()}};
  std::array<double, 3> upper{{-std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}};

  void add(const Vec3f& p) {
    for (int a = 0; a < 3; ++a) {
      lower[a] = std::min(lower[a], static_cast<double>(p[a]));
      upper[a] = std::max(upper[a], static_cast<double>(p[a]));
    }
  }
  void pad(double amount) {
    for (int a = 0; a < 3; ++a) {
      lower[a] -= amount;
      upper[a] += amount;
    }
  }
  double largest_magnitude() const {
    double m = 0.0;
    for (int a = 0; a < 3; ++a) m = std::max({m, std::fabs(lower[a]), std::fabs(upper[a])});
    return m;
  }
};

bool is_bounded(const Vec3f& p) {
  for (int a = 0; a < 3; ++a)
    if (!(std::fabs(static_cast<double>(p[a])) <= kLargestBounded)) return false;
  return true;
}

// A thin triangle lying across its box fills little of it, and a fan of
// them fills the same boxes many times over. Such triangles are referenced
// by up to kMostPieces boxes, each bounding the part of them between two
// planes across the box's longest axis; the pieces beyond the first take at
// most kExtraPieces refs per shape in the tree.
constexpr int kMostPieces = 16;
constexpr double kExtraPieces = 3.0;

using Corners = std::array<Vec3d, 3>;

// The box of the part of triangle between lower <= x[axis] <= upper, grown
// into box; the clipping is done in double and only rounds in the last bits.
void add_slab_part(const Corners& triangle, int axis, double lower, double upper, Box& box) {
  std::array<Vec3d, 5> polygon;
  int count = 0;
  for (const Vec3d& corner : triangle) polygon[static_cast<std::size_t>(count++)] = corner;
  for (int side = 0; side < 2; ++side) {
    const double plane = side == 0 ? lower : upper;
    const auto inside = [&](const Vec3d& p) { return side == 0 ? p[axis] >= plane : p[axis] <= plane; };
    std::array<Vec3d, 5> clipped;
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      const Vec3d& a = polygon[static_cast<std::size_t>(i)];
      const Vec3d& b = polygon[static_cast<std::size_t>((i + 1) % count)];
      if (inside(a)) clipped[static_cast<std::size_t>(kept++)] = a;
      if (inside(a) != inside(b) && kept < 5) {
        const double f = (plane - a[axis]) / (b[axis] - a[axis]);
        Vec3d crossing;
        for (int k = 0; k < 3; ++k) crossing[k] = a[k] + f * (b[k] - a[k]);
        crossing[axis] = plane;
        clipped[static_cast<std::size_t>(kept++)] = crossing;
      }
    }
    polygon = clipped;
    count = kept;
  }
  for (int i = 0; i < count; ++i)
    for (int a = 0; a < 3; ++a) {
      box.lower[a] = std::min(box.lower[a], polygon[static_cast<std::size_t>(i)][a]);
      box.upper[a] = std::max(box.upper[a], polygon[static_cast<std::size_t>(i)][a]);
    }
}

// Rounding of the box coordinates, of the padded slab planes and of the
// barycentric coordinates and edges.
double triangle_static_pad(const Box& box, const Vec3f& e1, const Vec3f& e2) {
  return 16.0 * kUnitRoundoff * box.largest_magnitude() +
         8.0 * kUnitRoundoff * (static_cast<double>(e1.norm()) + static_cast<double>(e2.norm())) + kTinyPad;
}

Vec3d unit_normal(const Vec3f& e1, const Vec3f& e2) {
  const Vec3d n = cross_in_double(e1, e2);
  const double len = length3(n);
  return {{n[0] / len, n[1] / len, n[2] / len}};
}

// The float next to f below it (down) or above it; f is neither NaN nor the
// infinity it would step to. Stepping the bits spares a call per rounding.
float next_float(float f, bool down) {
  if (f == 0.0f) return down ? -std::numeric_limits<float>::denorm_min() : std::numeric_limits<float>::denorm_min();
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const bool away_from_zero = (bits >> 31 != 0) == down;
  bits = away_from_zero ? bits + 1 : bits - 1;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

float round_down(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) > x ? next_float(f, true) : f;
}

float round_up(double x) {
  if (x > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
  const float f = static_cast<float>(x);
  return static_cast<double>(f) < x ? next_float(f, false) : f;
}

float half_area(const float* lower, const float* upper) {
  const float dx = upper[0] - lower[0];
  const float dy = upper[1] - lower[1];
  const float dz = upper[2] - lower[2];
  return dx * dy + dy * dz + dz * dx;
}

bool closer(float t, int index, const ShapeHit& best) {
  return t < best.distance || (t == best.distance && index < best.index);
}

// Runs work(part, first, last) over [0, count): part 0 only, or parts 0
// and 1 side by side when each is at least smallest_part, big enough to pay
// for a thread.
template <typename Work>
void in_two_parts(std::size_t count, const Work& work, std::size_t smallest_part = kParallelBuildMin) {
  if (count < 2 * smallest_part || std::thread::hardware_concurrency() < 2) {
    work(0, std::size_t{0}, count);
    return;
  }
  const std::size_t half = count / 2;
  auto first_done = std::async(std::launch::async, [&] { work(0, std::size_t{0}, half); });
  work(1, half, count);
  first_done.get();
}

}  // namespace

// Splits primitive references by the binned surface-area heuristic and writes
// the nodes depth first.
class Bvh::Builder {
 public:
  // Bins read lower and upper four floats at a time, each with the float
  // that follows it.
  struct Ref {
    float lower[3];
    float upper[3];
    float centroid[3];
    std::uint32_t primitive;
  };

  // Gathers, in leaf order, what the leaf over refs[begin, end) needs and
  // returns the error bound of its primitives.
  using LeafGather = std::function<ErrorBound(std::uint32_t begin, std::uint32_t end)>;

  Builder(std::vector<Ref>& refs, LeafGather gather_leaf) : refs(refs), gather_leaf(std::move(gather_leaf)) {}

  // The nodes over every ref, depth first; refs ends up in leaf order.
  std::unique_ptr<Node[]> build() {
    Range root{0, static_cast<std::uint32_t>(refs.size()), false, {}, {}};
    for (const Ref& r : refs) {
      root.box.grow(r.lower, r.upper);
      root.centroids.grow(r.centroid, r.centroid);
    }
    // A subtree over n refs has at most 2 n - 1 nodes. Subtrees built side
    // by side each get that much room, and what they leave unused stays so:
    // a node is reached only through its parent. Neither the room nor the
    // scratch space is cleared: every element is written before it is read.
    nodes.reset(new Node[2 * refs.size() - 1]);
    scratch.reset(new Ref[refs.size()]);
    build(root, 0, 0);
    return std::move(nodes);
  }

 private:
  // A box four lanes wide; lane 3 holds whatever follows the three
  // coordinates it was grown from and is never read.
  struct Bin {
    alignas(16) float lower[4] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
    alignas(16) float upper[4] = {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    std::uint32_t count = 0;

    // Reads four floats from lo and from hi.
    void grow(const float* lo, const float* hi) {
      _mm_store_ps(lower, _mm_min_ps(_mm_loadu_ps(lo), _mm_load_ps(lower)));
      _mm_store_ps(upper, _mm_max_ps(_mm_loadu_ps(hi), _mm_load_ps(upper)));
    }
    void grow(const Bin& from) {
      count += from.count;
      grow(from.lower, from.upper);
    }
  };

  // refs[begin, end), or the same positions of the scratch space, the box
  // of their boxes and the box of their centroids.
  struct Range {
    std::uint32_t begin;
    std::uint32_t end;
    bool in_scratch;
    Bin box;
    Bin centroids;

    std::uint32_t count() const { return end - begin; }
  };

  struct Subtree {
    std::uint32_t end;  // the index that follows its last node
    ErrorBound bound;
  };

  // Writes the subtree over range from nodes[index] on.
  Subtree build(const Range& range, int depth, std::uint32_t index) {
    Node& node = nodes[index];
    node = Node{};
    for (int a = 0; a < 3; ++a) {
      node.lower[a] = range.box.lower[a];
      node.upper[a] = range.box.upper[a];
    }
    Range left, right;
    if (!split(range, depth, left, right)) {
      // A leaf's refs come home: the leaf gathers from refs.
      if (range.in_scratch)
        std::copy(scratch.get() + range.begin, scratch.get() + range.end, refs.data() + range.begin);
      node.offset = range.begin;
      node.count = range.count();
      const ErrorBound bound = gather_leaf(range.begin, range.end);
      describe(node, bound);
      return Subtree{index + 1, bound};
    }
    Subtree first, second;
    if (std::min(left.count(), right.count()) >= kParallelBuildMin && std::thread::hardware_concurrency() > 1) {
      node.offset = index + 2 * left.count();
      auto first_done = std::async(std::launch::async, [&] { return build(left, depth + 1, index + 1); });
      second = build(right, depth + 1, node.offset);
      first = first_done.get();
    } else {
      first = build(left, depth + 1, index + 1);
      node.offset = first.end;
      second = build(right, depth + 1, node.offset);
    }
    ErrorBound bound = first.bound;
    bound.merge(second.bound);
    describe(node, bound);
    return Subtree{second.end, bound};
  }

  // The rounding that does not depend on the angle is folded into both
  // scales: |dir . normal| <= 1, so fixed + angle / c <= (fixed + angle) / c.
  static void describe(Node& node, const ErrorBound& bound) {
    node.floor_scale = round_up(bound.fixed_scale + bound.floor_scale);
    node.angle_scale = round_up(bound.fixed_scale + bound.angle_scale);
    node.det_slack = round_up(bound.det_slack) + kConeSlack;
    node.edge_reach = round_up(bound.edge_reach);
    for (int k = 0; k < 3; ++k) node.axis[k] = static_cast<float>(bound.cone.axis[k]);
    const double spread = std::min(bound.cone.spread + kSpreadSlack, kHalfPi);
    node.cos_spread = bound.cone.bounds_nothing() ? 0.0f : round_down(std::cos(spread));
    node.sin_spread = bound.cone.bounds_nothing() ? 1.0f : std::min(1.0f, round_up(std::sin(spread)));
  }

  // Reorders range's refs into left and right, or returns false when the
  // node should stay a leaf. The children's boxes come from the bins.
  bool split(const Range& range, int depth, Range& left, Range& right) {
    const std::uint32_t count = range.count();
    if (count <= 1) return false;
    const float* lower = range.centroids.lower;
    const float* upper = range.centroids.upper;
    int widest = 0;
    for (int a = 1; a < 3; ++a)
      if (upper[a] - lower[a] > upper[widest] - lower[widest]) widest = a;
    // All centroids coincide: no plane separates them.
    if (!(upper[widest] > lower[widest])) return false;
    if (depth >= kMaxSahDepth) {
      split_at_median(range, widest, left, right);
      return true;
    }

    // Only the widest axis is priced: the other two cost twice the time and
    // bought no measurable speed in tracing the meshes.
    const float axis_lower = lower[widest];
    const float axis_scale = kBinCount / (upper[widest] - lower[widest]);
    Bin bins[kBinCount];
    const Ref* const from = held(range);
    for (std::uint32_t i = range.begin; i < range.end; ++i) {
      const Ref& r = from[i];
      Bin& bin = bins[bin_of(r.centroid[widest], axis_lower, axis_scale)];
      ++bin.count;
      bin.grow(r.lower, r.upper);
    }
    // Planes with only empty bins between them split alike, so the sweeps
    // price one plane before each filled bin but the first: from the right,
    // then from the left.
    int filled[kBinCount];
    int filled_count = 0;
    for (int b = 0; b < kBinCount; ++b)
      if (bins[b].count > 0) filled[filled_count++] = b;
    float right_area[kBinCount];
    Bin right_bins;
    for (int f = filled_count - 1; f > 0; --f) {
      right_bins.grow(bins[filled[f]]);
      right_area[f] = half_area(right_bins.lower, right_bins.upper);
    }
    float best_cost = std::numeric_limits<float>::infinity();
    int best_bin = -1;
    Bin left_bins;
    for (int f = 1; f < filled_count; ++f) {
      left_bins.grow(bins[filled[f - 1]]);
      const std::uint32_t left_count = left_bins.count;
      const float cost = half_area(left_bins.lower, left_bins.upper) * static_cast<float>(left_count) +
                         right_area[f] * static_cast<float>(count - left_count);
      if (cost < best_cost) {
        best_cost = cost;
        best_bin = filled[f];
      }
    }
    if (best_bin < 0) {
      split_at_median(range, widest, left, right);
      return true;
    }
    const float node_area = half_area(range.box.lower, range.box.upper);
    const float split_cost = kTraversalCost + kIntersectionCost * best_cost / node_area;
    const float leaf_cost = kIntersectionCost * static_cast<float>(count);
    if (count <= kMaxLeafSize && leaf_cost <= split_cost) return false;

    left = Range{};
    right = Range{};
    left.in_scratch = right.in_scratch = !range.in_scratch;
    for (int b = 0; b < kBinCount; ++b) (b < best_bin ? left : right).box.grow(bins[b]);
    const std::uint32_t middle = partition(range, left.centroids, right.centroids, [&](const Ref& r) {
      return bin_of(r.centroid[widest], axis_lower, axis_scale) < best_bin;
    });
    left.begin = range.begin;
    left.end = middle;
    right.begin = middle;
    right.end = range.end;
    return true;
  }

  // The refs of range, at range.begin and on.
  Ref* held(const Range& range) { return range.in_scratch ? scratch.get() : refs.data(); }

  // Moves the refs that go left to the front of range's positions in the
  // other buffer, the one its children read, bounds the centroids on each
  // side, and returns where the right side starts. Which side a ref takes is
  // hard to predict, so each is copied to its side without a branch (the
  // right side from the end backwards).
  template <typename GoesLeft>
  std::uint32_t partition(const Range& range, Bin& left_centroids, Bin& right_centroids, GoesLeft goes_left) {
    const Ref* const from = held(range);
    Ref* const to = range.in_scratch ? refs.data() : scratch.get();
    std::uint32_t left_end = range.begin;
    std::uint32_t right_begin = range.end;
    for (std::uint32_t i = range.begin; i < range.end; ++i) {
      const Ref& r = from[i];
      const bool left = goes_left(r);
      (left ? left_centroids : right_centroids).grow(r.centroid, r.centroid);
      right_begin -= left ? 0 : 1;
      to[left ? left_end : right_begin] = r;
      left_end += left ? 1 : 0;
    }
    return left_end;
  }

  // In place: the children read the buffer range is in.
  void split_at_median(const Range& range, int axis, Range& left, Range& right) {
    Ref* const data = held(range);
    const std::uint32_t middle = range.begin + range.count() / 2;
    std::nth_element(data + range.begin, data + middle, data + range.end,
                     [axis](const Ref& a, const Ref& b) { return a.centroid[axis] < b.centroid[axis]; });
    left = Range{range.begin, middle, range.in_scratch, {}, {}};
    right = Range{middle, range.end, range.in_scratch, {}, {}};
    for (Range* side : {&left, &right})
      for (std::uint32_t i = side->begin; i < side->end; ++i) {
        side->box.grow(data[i].lower, data[i].upper);
        side->centroids.grow(data[i].centroid, data[i].centroid);
      }
  }

  // Clamped in float: a NaN or infinite centroid, from a shape at infinity,
  // has no int value. max returns its second operand, 0, for NaN.
  static int bin_of(float centroid, float lower, float scale) {
    const __m128 bin = _mm_set_ss((centroid - lower) * scale);
    const __m128 clamped = _mm_min_ss(_mm_max_ss(bin, _mm_setzero_ps()), _mm_set_ss(static_cast<float>(kBinCount - 1)));
    return _mm_cvttss_si32(clamped);
  }

  std::vector<Ref>& refs;
  const LeafGather gather_leaf;
  std::unique_ptr<Ref[]> scratch;  // refs move to it and back, a level at a time
  std::unique_ptr<Node[]> nodes;
};

void Bvh::clear() {
  wide_nodes.clear();
  primitives.clear();
  loose.clear();
  grazing.clear();
  spheres.clear();
  shape_list = nullptr;
  is_built = false;
}

namespace {

bool has_nan(const Vec3f& p) { return std::isnan(p.x()) || std::isnan(p.y()) || std::isnan(p.z()); }

// Whether the float test of a triangle with these edges can pass its
// determinant threshold for some direction of unit length within rounding:
// the computed determinant is at most |e1 x e2| + k |e1| |e2| in magnitude.
// A NaN edge never passes: the determinant is NaN.
bool can_pass_determinant(const Vec3f& e1, const Vec3f& e2) {
  if (has_nan(e1) || has_nan(e2)) return false;
  const double area_scale = static_cast<double>(e1.norm()) * static_cast<double>(e2.norm());
  const double largest = (length3(cross_in_double(e1, e2)) + kCrossDotError * area_scale) * (1.0 + 1e-5);
  return !(largest < kMinDeterminant);
}

}  // namespace

void Bvh::build(const std::vector<std::unique_ptr<Shape>>& shapes) {
  clear();
  shape_list = &shapes;
  // Where a shape goes: into the tree, tested on every ray, or nowhere when
  // no unit direction can make its test report a hit.
  enum class Place : std::uint8_t { kTree, kLoose, kNowhere };
  struct Candidate {
    Primitive primitive;
    ErrorBound error;
    Builder::Ref ref;
    Place place;
    bool grazing;  // also filed by its normal
    bool live[2];  // the halves that can report a hit: a triangle's is live[0]
    float band;    // of a grazing candidate
    double static_pad;
    std::uint32_t leaf_position;
  };
  const Vec3f zero(0.0f, 0.0f, 0.0f);
  const auto make_candidate = [&](std::size_t i) {
    const Shape& shape = *shapes[i];
    const int index = static_cast<int>(i);
    Candidate c{Primitive{shape.position, zero, zero, zero, 0.0f, shape.kind(), index}, ErrorBound{}, Builder::Ref{},
                Place::kLoose, false, {true, false}, 0.0f, 0.0, 0};
    Primitive& p = c.primitive;
    Box box;
    double static_pad = 0.0;
    bool bounded = false;
    if (const auto* sphere_shape = shape_as<Sphere>(shape)) {
      const Sphere& sphere = *sphere_shape;
      const double radius = std::fabs(static_cast<double>(sphere.radius));
      p.radius = sphere.radius;
      bounded = is_bounded(sphere.position) && radius <= kLargestBounded;
      box.add(sphere.position);
      static_pad = radius * (1.0 + kSphereRadiusError) + 16.0 * kUnitRoundoff * box.largest_magnitude() + kTinyPad;
      c.error = ErrorBound::of_sphere();
    } else if (const auto* triangle_shape = shape_as<Triangle>(shape)) {
      const Triangle& triangle = *triangle_shape;
      p.p0 = triangle.p0;
      p.e1 = triangle.p1 - triangle.p0;
      p.e2 = triangle.p2 - triangle.p0;
      c.live[0] = !has_nan(triangle.p0) && can_pass_determinant(p.e1, p.e2);
      box.add(triangle.p0);
      box.add(triangle.p1);
      box.add(triangle.p2);
      c.error = ErrorBound::of_triangle(p.e1, p.e2);
      bounded = is_bounded(triangle.p0) && is_bounded(triangle.p1) && is_bounded(triangle.p2);
      static_pad = triangle_static_pad(box, p.e1, p.e2);
    } else if (const auto* rectangle_shape = shape_as<Rectangle>(shape)) {
      const Rectangle& rectangle = *rectangle_shape;
      p.p0 = rectangle.p0;
      p.e1 = rectangle.p1 - rectangle.p0;
      p.e2 = rectangle.p2 - rectangle.p0;
      p.e3 = rectangle.p3 - rectangle.p0;
      // Only the halves that can report a hit are bounded.
      c.live[0] = !has_nan(rectangle.p0) && can_pass_determinant(p.e1, p.e2);
      c.live[1] = !has_nan(rectangle.p0) && can_pass_determinant(p.e3, p.e2);
      const Vec3f* far_corner[2] = {&rectangle.p1, &rectangle.p3};
      const Vec3f* edge[2] = {&p.e1, &p.e3};
      bounded = true;
      bool first = true;
      for (int half = 0; half < 2; ++half) {
        if (!c.live[half]) continue;
        box.add(rectangle.p0);
        box.add(rectangle.p2);
        box.add(*far_corner[half]);
        bounded = bounded && is_bounded(rectangle.p0) && is_bounded(rectangle.p2) && is_bounded(*far_corner[half]);
        const ErrorBound half_error = ErrorBound::of_triangle(*edge[half], p.e2);
        if (first) {
          c.error = half_error;
        } else {
          c.error.merge(half_error);
        }
        first = false;
      }
      for (int half = 0; half < 2; ++half)
        if (c.live[half]) static_pad = std::max(static_pad, triangle_static_pad(box, *edge[half], p.e2));
    }
    if (!c.live[0] && !c.live[1]) {
      c.place = Place::kNowhere;
      return c;
    }
    if (!bounded) return c;
    c.place = Place::kTree;
    c.static_pad = static_pad;
    box.pad(static_pad);
    for (int a = 0; a < 3; ++a) {
      c.ref.lower[a] = round_down(box.lower[a]);
      c.ref.upper[a] = round_up(box.upper[a]);
      c.ref.centroid[a] = 0.5f * c.ref.lower[a] + 0.5f * c.ref.upper[a];
    }
    return c;
  };
  // One candidate per shape, made on both cores, each part in a list of its
  // own so that the core that fills it is the one to map its memory.
  std::vector<Candidate> parts[2];
  std::size_t second_part = shapes.size();
  in_two_parts(shapes.size(), [&](int part, std::size_t first, std::size_t last) {
    if (part == 1) second_part = first;
    std::vector<Candidate>& list = parts[part];
    list.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) list.push_back(make_candidate(i));
  });
  const auto candidate = [&](std::size_t i) -> Candidate& {
    return i < second_part ? parts[0][i] : parts[1][i - second_part];
  };

  // A triangle whose floor scale is large is filed by its normal when its
  // steep bound is smaller: rays within its band test it directly, and its
  // boxes take the steep bound. Those whose bound stays too loose to be of
  // use are tested on every ray.
  std::vector<Builder::Ref> refs;
  refs.reserve(shapes.size());
  const auto to_double = [](const Vec3f& p) { return Vec3d{{p.x(), p.y(), p.z()}}; };
  // The halves of shape k that can report a hit, their box and their area.
  struct Outline {
    std::array<Corners, 2> parts;
    int count = 0;
    Box box;
    double area = 0.0;
  };
  const auto outline_of = [&](std::uint32_t k) {
    const Candidate& c = candidate(k);
    Outline outline;
    if (const auto* triangle = shape_as<Triangle>(*shapes[k])) {
      outline.parts[0] = {to_double(triangle->p0), to_double(triangle->p1), to_double(triangle->p2)};
      outline.count = 1;
    } else if (const auto* rectangle = shape_as<Rectangle>(*shapes[k])) {
      if (c.live[0])
        outline.parts[static_cast<std::size_t>(outline.count++)] = {to_double(rectangle->p0), to_double(rectangle->p1),
                                                                     to_double(rectangle->p2)};
      if (c.live[1])
        outline.parts[static_cast<std::size_t>(outline.count++)] = {to_double(rectangle->p0), to_double(rectangle->p3),
                                                                     to_double(rectangle->p2)};
    }
    for (int i = 0; i < outline.count; ++i) {
      const Corners& t = outline.parts[static_cast<std::size_t>(i)];
      Vec3d e1, e2;
      for (int a = 0; a < 3; ++a) {
        e1[a] = t[1][a] - t[0][a];
        e2[a] = t[2][a] - t[0][a];
        for (const Vec3d& corner : t) {
          outline.box.lower[a] = std::min(outline.box.lower[a], corner[a]);
          outline.box.upper[a] = std::max(outline.box.upper[a], corner[a]);
        }
      }
      outline.area +=
          0.5 * length3({{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]}});
    }
    return outline;
  };
  // A well-shaped triangle fills about a quarter of its box's faces or more;
  // a thinner one asks for a piece per factor of two it falls short in width.
  const auto wanted_pieces = [&](std::uint32_t k) {
    if (candidate(k).primitive.kind == ShapeKind::kSphere) return 1;
    const Outline outline = outline_of(k);
    double box_area = 0.0;
    for (int a = 0; a < 3; ++a) {
      const double extent = outline.box.upper[a] - outline.box.lower[a];
      const double next = outline.box.upper[(a + 1) % 3] - outline.box.lower[(a + 1) % 3];
      box_area += extent * next;
    }
    const double fill = std::sqrt(box_area / (4.0 * outline.area));
    return fill >= 2.0 && std::isfinite(fill) ? static_cast<int>(std::min(fill, double{kMostPieces})) : 1;
  };
  // The parts of shape k between planes across its box's longest axis.
  const auto add_refs = [&](std::uint32_t k, int pieces) {
    const Candidate& c = candidate(k);
    if (pieces < 2) {
      refs.push_back(c.ref);
      refs.back().primitive = k;
      return;
    }
    const Outline outline = outline_of(k);
    const Box& whole = outline.box;
    int axis = 0;
    for (int a = 1; a < 3; ++a)
      if (whole.upper[a] - whole.lower[a] > whole.upper[axis] - whole.lower[axis]) axis = a;
    const double extent = whole.upper[axis] - whole.lower[axis];
    for (int j = 0; j < pieces; ++j) {
      const double lower = j == 0 ? whole.lower[axis] : whole.lower[axis] + extent * j / pieces;
      const double upper = j == pieces - 1 ? whole.upper[axis] : whole.lower[axis] + extent * (j + 1) / pieces;
      Box piece;
      for (int i = 0; i < outline.count; ++i)
        add_slab_part(outline.parts[static_cast<std::size_t>(i)], axis, lower, upper, piece);
      if (!(piece.lower[0] <= piece.upper[0])) continue;
      piece.pad(c.static_pad);
      Builder::Ref ref;
      for (int a = 0; a < 3; ++a) {
        ref.lower[a] = round_down(piece.lower[a]);
        ref.upper[a] = round_up(piece.upper[a]);
        ref.centroid[a] = 0.5f * ref.lower[a] + 0.5f * ref.upper[a];
      }
      ref.primitive = k;
      refs.push_back(ref);
    }
  };
  std::vector<std::pair<std::uint32_t, int>> in_tree;  // (shape, pieces wanted)
  std::size_t extra_wanted = 0;
  for (std::uint32_t k = 0; k < shapes.size(); ++k) {
    Candidate& c = candidate(k);
    if (c.place == Place::kNowhere) continue;
    ErrorBound& e = c.error;
    if (c.place == Place::kTree && c.primitive.kind != ShapeKind::kSphere && e.floor_scale > kGrazingFloorScale) {
      const double band = std::min(e.det_slack + e.angle_scale / kSteepScale, kWidestBand);
      const double steep = e.angle_scale / (band - e.det_slack);
      if (band > e.det_slack && steep < e.floor_scale) {
        c.grazing = true;
        c.band = static_cast<float>(band);
        e.floor_scale = steep;
      }
    }
    if (c.place == Place::kLoose || e.floor_scale > kLooseFloorScale) {
      loose.push_back(LooseShape{shapes[k].get(), static_cast<int>(k)});
      continue;
    }
    in_tree.emplace_back(k, wanted_pieces(k));
    extra_wanted += static_cast<std::size_t>(in_tree.back().second - 1);
  }
  // Pieces beyond the first take at most kExtraPieces refs per shape in
  // all, shared out in proportion to what each shape wants.
  const double share = extra_wanted > 0 ? std::min(1.0, kExtraPieces * static_cast<double>(in_tree.size()) /
                                                           static_cast<double>(extra_wanted))
                                        : 0.0;
  for (const auto& member : in_tree)
    add_refs(member.first, 1 + static_cast<int>(share * (member.second - 1)));
  if (!refs.empty()) {
    primitives.resize(refs.size());
    const auto gather_leaf = [&](std::uint32_t begin, std::uint32_t end) {
      ErrorBound bound = candidate(refs[begin].primitive).error;
      for (std::uint32_t k = begin; k < end; ++k) {
        Candidate& c = candidate(refs[k].primitive);
        primitives[k] = c.primitive;
        c.leaf_position = k;
        if (k > begin) bound.merge(c.error);
      }
      return bound;
    };
    // The builder summarises the error bounds bottom up as it goes.
    const std::unique_ptr<Node[]> nodes = Builder(refs, gather_leaf).build();
    collapse(nodes.get(), 0);
    // Each live half of a grazing candidate is filed by its normal, once
    // however many pieces reference it.
    std::vector<GrazingIndex::Member> members;
    for (std::uint32_t k = 0; k < primitives.size(); ++k) {
      const Candidate& c = candidate(static_cast<std::size_t>(primitives[k].index));
      if (c.leaf_position != k) continue;
      if (c.primitive.kind == ShapeKind::kSphere) spheres.push_back(k);
      if (!c.grazing) continue;
      const Primitive& p = c.primitive;
      if (c.live[0]) members.push_back(GrazingIndex::Member{unit_normal(p.e1, p.e2), c.band, k});
      if (c.live[1]) members.push_back(GrazingIndex::Member{unit_normal(p.e3, p.e2), c.band, k});
    }
    grazing.build(std::move(members));
  }
  is_built = true;
}

// Inlined into the traversal, which would otherwise save and restore its per-ray
// registers around every call.
[[gnu::always_inline]] inline bool Bvh::hits(const Primitive& p, const Vec3f& orig, const Vec3f& dir, float& t) {
  switch (p.kind) {
    case ShapeKind::kTriangle:
      return triangle_intersect_edges(p.p0, p.e1, p.e2, orig, dir, t);
    case ShapeKind::kSphere:
      return sphere_intersect(p.p0, p.radius, orig, dir, t);
    case ShapeKind::kRectangle:
      return rectangle_intersect_edges(p.p0, p.e1, p.e2, p.e3, orig, dir, t);
  }
  return false;
}

template <typename OnHit>
bool Bvh::test_grazing(const Vec3f& orig, const Vec3f& dir, OnHit on_hit) const {
  return grazing.visit(dir, [&](std::uint32_t primitive) {
    const Primitive& p = primitives[primitive];
    float t;
    return hits(p, orig, dir, t) && on_hit(p.index, t);
  });
}

// The tree's bounds hold for directions of unit length within rounding and
// shorter. No shape's test reports a hit along a NaN direction, and no
// bounded one along an infinite direction; along a zero direction only
// spheres around the origin can be hit. A longer direction tests every shape.
template <typename OnHit>
bool Bvh::search_without_tree(const Vec3f& orig, const Vec3f& dir, OnHit on_hit) const {
  const bool finite = std::isfinite(dir.x()) && std::isfinite(dir.y()) && std::isfinite(dir.z());
  const float length2 = finite ? dot(dir, dir) : 0.0f;
  const bool zero = finite && dir.x() == 0.0f && dir.y() == 0.0f && dir.z() == 0.0f;
  if (finite && !zero && !(length2 > kLongestUnitDirection2)) return false;
  const auto test = [&](const Shape& shape, int index) {
    float t;
    return shape.ray_intersect(orig, dir, t) && on_hit(index, t);
  };
  if (std::isnan(dir.x()) || std::isnan(dir.y()) || std::isnan(dir.z())) return true;
  if (finite && !zero) {
    for (std::size_t i = 0; i < shape_list->size(); ++i)
      if (test(*(*shape_list)[i], static_cast<int>(i))) return true;
    return true;
  }
  for (const LooseShape& s : loose)
    if (test(*s.shape, s.index)) return true;
  if (zero)
    for (std::uint32_t k : spheres) {
      float t;
      if (hits(primitives[k], orig, dir, t) && on_hit(primitives[k].index, t)) return true;
    }
  return true;
}

ShapeHit Bvh::nearest(const Vec3f& orig, const Vec3f& dir, float max_distance) const {
  ShapeHit best{max_distance, -1};
  const auto keep_nearest = [&](int index, float t) {
    if (closer(t, index, best)) best = ShapeHit{t, index};
    return false;
  };
  if (search_without_tree(orig, dir, keep_nearest)) return best;
  if (!wide_nodes.empty()) {
    // Boxes entered at the best distance are still visited: an earlier shape
    // wins a tie.
    float limit = best.distance * kDistanceSlack;
    const auto keep_and_limit = [&](int index, float t) {
      if (closer(t, index, best)) {
        best = ShapeHit{t, index};
        limit = best.distance * kDistanceSlack;
      }
      return false;
    };
    test_grazing(orig, dir, keep_and_limit);
    traverse<true>(orig, dir, limit, keep_and_limit);
  }
  for (const LooseShape& s : loose) {
    float t;
    if (s.shape->ray_intersect(orig, dir, t) && closer(t, s.index, best)) best = ShapeHit{t, s.index};
  }
  return best;
}

bool Bvh::any_hit(const Vec3f& orig, const Vec3f& dir, float max_distance,
                  const std::function<bool(float)>& accepts) const {
  bool found = false;
  const auto blocks = [&](int, float t) {
    found = t < max_distance && accepts(t);
    return found;
  };
  if (search_without_tree(orig, dir, blocks)) return found;
  for (const LooseShape& s : loose) {
    float t;
    if (s.shape->ray_intersect(orig, dir, t) && t < max_distance && accepts(t)) return true;
  }
  if (!wide_nodes.empty()) {
    float limit = max_distance * kDistanceSlack;
    if (!test_grazing(orig, dir, blocks)) traverse<false>(orig, dir, limit, blocks);
  }
  return found;
}

std::uint32_t Bvh::collapse(const Node* nodes, std::uint32_t index) {
  // The children of nodes[index], the one with the largest box opened up in
  // its place until there are four; a tree that is one leaf is its only child.
  std::uint32_t slots[4];
  int used = 0;
  if (nodes[index].count > 0) {
    slots[used++] = index;
  } else {
    slots[used++] = index + 1;
    slots[used++] = nodes[index].offset;
  }
  while (used < 4) {
    int widest = -1;
    float widest_area = -1.0f;
    for (int k = 0; k < used; ++k) {
      const Node& node = nodes[slots[k]];
      if (node.count > 0) continue;
      const float area = half_area(node.lower, node.upper);
      if (area > widest_area) {
        widest_area = area;
        widest = k;
      }
    }
    if (widest < 0) break;
    const std::uint32_t opened = slots[widest];
    slots[widest] = opened + 1;
    slots[used++] = nodes[opened].offset;
  }

  const std::uint32_t position = static_cast<std::uint32_t>(wide_nodes.size());
  wide_nodes.emplace_back();
  // Empty lanes hold finite zeros and are masked out by kNoChild.
  WideNode wide{};
  for (int k = 0; k < 4; ++k) {
    wide.sin_spread[k] = 1.0f;
    wide.child[k] = kNoChild;
  }
  for (int k = 0; k < used; ++k) {
    const Node& node = nodes[slots[k]];
    for (int a = 0; a < 3; ++a) {
      wide.bounds[0][a][k] = node.lower[a];
      wide.bounds[1][a][k] = node.upper[a];
      wide.axis[a][k] = node.axis[a];
    }
    wide.floor_scale[k] = node.floor_scale;
    wide.angle_scale[k] = node.angle_scale;
    wide.det_slack[k] = node.det_slack;
    wide.edge_reach[k] = node.edge_reach;
    wide.cos_spread[k] = node.cos_spread;
    wide.sin_spread[k] = node.sin_spread;
    wide.count[k] = node.count;
    wide.child[k] = node.count > 0 ? node.offset : collapse(nodes, slots[k]);
  }
  wide_nodes[position] = wide;
  return position;
}

template <bool kNearestFirst, typename OnHit>
void Bvh::traverse(const Vec3f& orig, const Vec3f& dir, float& limit, OnHit on_hit) const {
  // Per ray, each in all four lanes: the origin, direction and inverse
  // direction per axis; and per axis which side of a box is the near slab
  // plane (the upper one when the axis runs backwards), with the sign that
  // turns growing the box into moving that plane towards the origin.
  __m128 o[3], d[3], inv[3], inv_far[3], toward[3];
  int near_side[3];
  for (int a = 0; a < 3; ++a) {
    const float inverse = 1.0f / dir[a];
    o[a] = _mm_set1_ps(orig[a]);
    d[a] = _mm_set1_ps(dir[a]);
    inv[a] = _mm_set1_ps(inverse);
    // The far distances are rounded up by kDistanceSlack.
    inv_far[a] = _mm_set1_ps(inverse * kDistanceSlack);
    near_side[a] = std::signbit(inverse) ? 1 : 0;
    toward[a] = _mm_set1_ps(std::signbit(inverse) ? -0.0f : 0.0f);
  }
  const float length2 = dot(dir, dir);
  const __m128 dir_length2 = _mm_set1_ps(length2);
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 zero = _mm_setzero_ps();
  // The error bound holds for unit directions; a longer one visits every box.
  const __m128 reach_slack =
      _mm_set1_ps(length2 > kLongestUnitDirection2 ? std::numeric_limits<float>::infinity() : kReachSlack);
  const __m128 across_slack = _mm_set1_ps(kAcrossSlack);
  const __m128 half = _mm_set1_ps(0.5f);
  // The shift bounds a distance along the ray; in units of the ray's
  // parameter it grows for a shorter direction, without bound for a zero one.
  const __m128 distance_shift = _mm_set1_ps(
      length2 >= 1.0f ? kDistanceShift : kDistanceShift / std::sqrt(length2) * kReachSlack);
  const __m128i no_child = _mm_set1_epi32(-1);

  // The children of node whose grown boxes the ray enters below limit, as
  // a lane mask, and their entry distances. A box grows by half its farthest
  // distance from the origin, plus its edge reach, times its error scale,
  // which takes the angle bound where the child's normal cone keeps the ray
  // away from every triangle's plane; the distance the ray's test may be off
  // widens the interval at both ends and lowers the entry. The planes are
  // taken relative to the origin before they move out, which rounds them by
  // at most u R more. A distance that is NaN (an origin on a slab face with
  // a zero direction component, or a NaN origin) leaves the interval alone:
  // max and min return their second operand then, and the child is kept.
  const auto enters = [&](const WideNode& node, __m128& t_enter) {
    __m128 near_plane[3], far_plane[3];
    __m128 reach2 = zero;
    for (int a = 0; a < 3; ++a) {
      near_plane[a] = _mm_sub_ps(_mm_load_ps(node.bounds[near_side[a]][a]), o[a]);
      far_plane[a] = _mm_sub_ps(_mm_load_ps(node.bounds[1 - near_side[a]][a]), o[a]);
      const __m128 far = _mm_max_ps(_mm_and_ps(near_plane[a], magnitude), _mm_and_ps(far_plane[a], magnitude));
      reach2 = a == 0 ? _mm_mul_ps(far, far) : _mm_add_ps(reach2, _mm_mul_ps(far, far));
    }
    const __m128 half_reach =
        _mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_sqrt_ps(reach2), half), _mm_load_ps(node.edge_reach)), reach_slack);

    // Children whose cones bound nothing take the floor; most nodes high in
    // the tree of a curved mesh have no cone at all.
    const __m128 floor = _mm_load_ps(node.floor_scale);
    __m128 scale = floor;
    const __m128 cos_spread = _mm_load_ps(node.cos_spread);
    if (_mm_movemask_ps(_mm_cmpgt_ps(cos_spread, zero)) != 0) {
      const __m128 along =
          _mm_and_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(d[0], _mm_load_ps(node.axis[0])),
                                           _mm_mul_ps(d[1], _mm_load_ps(node.axis[1]))),
                                _mm_mul_ps(d[2], _mm_load_ps(node.axis[2]))),
                     magnitude);
      const __m128 across =
          _mm_sqrt_ps(_mm_add_ps(_mm_max_ps(_mm_sub_ps(dir_length2, _mm_mul_ps(along, along)), zero), across_slack));
      const __m128 clearance =
          _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(along, cos_spread), _mm_mul_ps(across, _mm_load_ps(node.sin_spread))),
                     _mm_load_ps(node.det_slack));
      const __m128 steep = _mm_cmpgt_ps(clearance, zero);
      const __m128 by_angle = _mm_min_ps(_mm_div_ps(_mm_load_ps(node.angle_scale), clearance), floor);
      scale = _mm_or_ps(_mm_and_ps(steep, by_angle), _mm_andnot_ps(steep, floor));
    }
    const __m128 grow = _mm_mul_ps(half_reach, scale);

    // A NaN growth (zero reach times an unbounded scale) leaves the
    // interval [0, limit] and the entry alone.
    const __m128 shift = _mm_mul_ps(grow, distance_shift);
    const __m128 limits = _mm_set1_ps(limit);
    __m128 t_near = _mm_min_ps(_mm_sub_ps(zero, shift), zero);
    __m128 t_far = _mm_max_ps(_mm_add_ps(limits, shift), limits);
    for (int a = 0; a < 3; ++a) {
      const __m128 outward = _mm_xor_ps(grow, toward[a]);
      t_near = _mm_max_ps(_mm_mul_ps(_mm_sub_ps(near_plane[a], outward), inv[a]), t_near);
      t_far = _mm_min_ps(_mm_mul_ps(_mm_add_ps(far_plane[a], outward), inv_far[a]), t_far);
    }
    t_enter = _mm_min_ps(_mm_sub_ps(t_near, shift), t_near);
    const __m128 absent = _mm_castsi128_ps(
        _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(node.child)), no_child));
    return _mm_movemask_ps(_mm_andnot_ps(absent, _mm_cmple_ps(t_near, t_far)));
  };

  struct Pending {
    std::uint32_t child;
    std::uint32_t count;
    float t_enter;
  };
  // Each wide node on the way down leaves at most three children behind.
  Pending stack[3 * kMaxTreeDepth + 4];
  int top = 0;
  // The next child waiting on the stack; nearest first, one entered beyond
  // the current limit is dropped.
  const auto pop = [&](Pending& next) {
    while (top > 0) {
      next = stack[--top];
      if (!kNearestFirst || next.t_enter <= limit) return true;
    }
    return false;
  };
  std::uint32_t current = 0;
  for (;;) {
    const WideNode& node = wide_nodes[current];
    __m128 t_enter_lanes;
    int mask = enters(node, t_enter_lanes);
    Pending next;
    if (mask == 0) {
      if (!pop(next)) return;
    } else if (!kNearestFirst) {
      // Any order serves: the first child entered is taken next.
      const int first = __builtin_ctz(static_cast<unsigned>(mask));
      next = Pending{node.child[first], node.count[first], 0.0f};
      for (mask &= mask - 1; mask != 0; mask &= mask - 1) {
        const int k = __builtin_ctz(static_cast<unsigned>(mask));
        stack[top++] = Pending{node.child[k], node.count[k], 0.0f};
      }
    } else {
      alignas(16) float t_enter[4];
      _mm_store_ps(t_enter, t_enter_lanes);
      const auto entry = [&](int k) { return Pending{node.child[k], node.count[k], t_enter[k]}; };
      // The nearest child entered is taken next; the others wait on the
      // stack, farthest deepest.
      int nearest = __builtin_ctz(static_cast<unsigned>(mask));
      mask &= mask - 1;
      if (mask != 0 && (mask & (mask - 1)) == 0) {
        int other = __builtin_ctz(static_cast<unsigned>(mask));
        if (t_enter[other] < t_enter[nearest]) std::swap(nearest, other);
        stack[top++] = entry(other);
        mask = 0;
      }
      next = entry(nearest);
      if (mask != 0) {
        const int first = top;
        for (mask |= 1 << nearest; mask != 0; mask &= mask - 1) {
          const Pending waiting = entry(__builtin_ctz(static_cast<unsigned>(mask)));
          int slot = top++;
          for (; slot > first && stack[slot - 1].t_enter < waiting.t_enter; --slot) stack[slot] = stack[slot - 1];
          stack[slot] = waiting;
        }
        next = stack[--top];
      }
    }
    while (next.count > 0) {
      for (std::uint32_t i = next.child, end = next.child + next.count; i < end; ++i) {
        const Primitive& p = primitives[i];
        float t;
        if (hits(p, orig, dir, t) && on_hit(p.index, t)) return;
      }
      if (!pop(next)) return;
    }
    current = next.child;
  }
}

}  // namespace lumivex
