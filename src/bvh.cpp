#include "bvh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <emmintrin.h>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <utility>

namespace lumivex {

// How far from a shape can its float test place a reported hit?
//
// Spheres: the discriminant cancels for grazing rays, so the hit point may
// stray by about sqrt(unit roundoff) of the radius and of the distance between
// ray origin and centre; 0.4 % of each is a safe margin.
//
// Triangles (and both halves of a rectangle): the test works on the float
// edges e1, e2 and tvec = O - p0 and forms det = e1.(D x e2),
// U = tvec.(D x e2), V = D.(tvec x e1), T = e2.(tvec x e1). Exactly,
// tvec det + D T = U e1 + V e2. Each computed cross-then-dot product is off
// by at most (2 sqrt 2 + 3) u times the product of its operands' lengths
// (u = 2^-24, no fused multiply-add), so with Q = p0 + u_c e1 + v_c e2,
// which lies in the triangle when the test reports a hit,
//   |O + D t_c - Q| <= 24 u |tvec| |e1| |e2| / |det_c| + 2 u t_c
//                      + u |tvec| + 2 u (|e1| + |e2|).
// The last term is a fixed pad; with t_c below twice the reach for scales
// up to 1, the two before it take 8 u of the scale. |det_c| is at least 1e-7
// (the test's cut-off) and at least |e1 x e2| (|D.n| - 6 u / s), with n the
// unit normal and s = |e1 x e2| / (|e1| |e2|) the sine of the corner angle.
// So a box grows
// by its farthest distance from the ray origin times
//   fixed + min(floor, angle / (|D.n| - det_slack))
// where floor = 48 u |e1| |e2| / 1e-7, angle = 48 u / s (a factor 2 of
// safety throughout). |D.n| is bounded below in a leaf by its triangles' own
// unit normals (computed in double from the float edges and rounded to
// float; the float dot products stay within kConeSlack for unit directions),
// and in an interior node by a cone that holds the normals of every triangle
// below it. Rays far from grazing thus
// see a pad of about 1e-5 of their distance; only rays almost in a
// triangle's plane need the floor, which for a large triangle spans the
// whole scene. So the triangles with the largest floors are also filed by
// the directions nearly parallel to them: a ray within kGrazing of such a
// plane tests the triangle directly, and its boxes need only
// angle / (kGrazing - det_slack). Triangles whose floor stays above
// kLooseFloorScale are tested outside the tree.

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
// Triangles nearly parallel to a ray are few; for the ones with floor scales
// above kGrazingFloorScale, those that a ray comes closer to grazing than
// kGrazing (|dir . normal|) are looked up by direction and tested directly,
// so their boxes need only cover steeper rays.
constexpr double kGrazing = 1e-3;
constexpr std::size_t kMaxGrazingCandidates = 4096;
constexpr double kGrazingFloorScale = 0.1;
// Directions are binned on the three faces of a cube (a direction and its
// opposite share a bin) into this many cells a side.
constexpr int kDirectionCells = 32;
// Float rounding of the grazing test and of the choice of cell.
constexpr float kGrazingSlack = 1e-5f;
// Float rounding of the slab distances and of the hit distance itself.
constexpr float kDistanceSlack = 1.0f + 0x1p-19f;
constexpr float kReachSlack = 1.0f + 1e-5f;
constexpr double kTinyPad = 1e-30;

constexpr double kSphereReachError = 4e-3;
constexpr double kSphereRadiusError = 4e-3;
constexpr double kTriangleFixedError = 8.0 * kUnitRoundoff;
constexpr double kTriangleQuotientError = 48.0 * kUnitRoundoff;
constexpr double kDeterminantError = 12.0 * kUnitRoundoff;
// Float rounding of the per-ray bound of |D.n| in error_scale.
constexpr float kConeSlack = 1e-5f;
// Added inside the square root so that the bound of D's component across the
// cone axis stays above the true one despite cancellation.
constexpr float kAcrossSlack = 1e-6f;
constexpr double kSpreadSlack = 1e-6;
constexpr double kHalfPi = 1.5707963267948966;

constexpr int kBinCount = 16;
constexpr std::uint32_t kMaxLeafSize = 4;
constexpr std::uint32_t kWidestAxisOnlyMin = 4096;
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
  NormalCone cone;

  static ErrorBound of_triangle(const Vec3f& e1, const Vec3f& e2) {
    // Products of floats are exact in double.
    const Vec3d normal{{static_cast<double>(e1.y()) * e2.z() - static_cast<double>(e1.z()) * e2.y(),
                        static_cast<double>(e1.z()) * e2.x() - static_cast<double>(e1.x()) * e2.z(),
                        static_cast<double>(e1.x()) * e2.y() - static_cast<double>(e1.y()) * e2.x()}};
    const double area_scale = static_cast<double>(e1.norm()) * static_cast<double>(e2.norm());
    const double corner_sine = area_scale > 0.0 ? length3(normal) / area_scale : 0.0;
    const double infinity = std::numeric_limits<double>::infinity();
    ErrorBound bound;
    bound.fixed_scale = kTriangleFixedError;
    bound.floor_scale = kTriangleQuotientError * area_scale / kMinDeterminant;
    bound.angle_scale = corner_sine > 0.0 ? kTriangleQuotientError / corner_sine : infinity;
    bound.det_slack = corner_sine > 0.0 ? kDeterminantError / corner_sine : infinity;
    bound.cone = NormalCone::around(normal);
    return bound;
  }

  static ErrorBound of_sphere() {
    ErrorBound bound;
    bound.fixed_scale = kSphereReachError;
    return bound;
  }

  void merge(const ErrorBound& other) {
    fixed_scale = std::max(fixed_scale, other.fixed_scale);
    floor_scale = std::max(floor_scale, other.floor_scale);
    angle_scale = std::max(angle_scale, other.angle_scale);
    det_slack = std::max(det_slack, other.det_slack);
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

// Rounding of the box coordinates, of the padded slab planes and of the
// barycentric coordinates and edges.
double triangle_static_pad(const Box& box, const Vec3f& e1, const Vec3f& e2) {
  return 16.0 * kUnitRoundoff * box.largest_magnitude() +
         8.0 * kUnitRoundoff * (static_cast<double>(e1.norm()) + static_cast<double>(e2.norm())) + kTinyPad;
}

Vec3d unit_normal(const Vec3f& e1, const Vec3f& e2) {
  const Vec3d n{{static_cast<double>(e1.y()) * e2.z() - static_cast<double>(e1.z()) * e2.y(),
                 static_cast<double>(e1.z()) * e2.x() - static_cast<double>(e1.x()) * e2.z(),
                 static_cast<double>(e1.x()) * e2.y() - static_cast<double>(e1.y()) * e2.x()}};
  const double len = length3(n);
  return {{n[0] / len, n[1] / len, n[2] / len}};
}

// The cube face of a direction's major axis, with the direction turned to
// the face's positive side, and the cell of its two other coordinates
// divided by the major one. NaN or zero directions land in some cell.
int cell_index(float x, float y, float z) {
  const float d[3] = {x, y, z};
  int major = 0;
  if (std::fabs(d[1]) > std::fabs(d[major])) major = 1;
  if (std::fabs(d[2]) > std::fabs(d[major])) major = 2;
  const float inv = 1.0f / d[major];
  const auto cell = [&](float c) {
    const float f = (c * inv + 1.0f) * (0.5f * kDirectionCells);
    if (!(f >= 1.0f)) return 0;
    if (f >= static_cast<float>(kDirectionCells - 1)) return kDirectionCells - 1;
    return static_cast<int>(f);
  };
  return (major * kDirectionCells + cell(d[(major + 1) % 3])) * kDirectionCells + cell(d[(major + 2) % 3]);
}

float round_down(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) > x ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}

float round_up(double x) {
  if (x > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
  const float f = static_cast<float>(x);
  return static_cast<double>(f) < x ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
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
// and 1 side by side when each is big enough to pay for a thread.
template <typename Work>
void in_two_parts(std::size_t count, const Work& work) {
  if (count < 2 * static_cast<std::size_t>(kParallelBuildMin) || std::thread::hardware_concurrency() < 2) {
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
    Range root{0, static_cast<std::uint32_t>(refs.size()), {}, {}};
    for (const Ref& r : refs) {
      root.box.grow(r.lower, r.upper);
      root.centroids.grow(r.centroid, r.centroid);
    }
    // A subtree over n refs has at most 2 n - 1 nodes. Subtrees built side
    // by side each get that much room; the gaps are closed at the end.
    // Neither the room nor the scratch space is cleared: every element is
    // written before it is read.
    nodes.reset(new Node[2 * refs.size() - 1]);
    scratch.reset(new Ref[refs.size()]);
    close_gaps(build(root, 0, 0).end);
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

  // refs[begin, end), the box of their boxes and the box of their centroids.
  struct Range {
    std::uint32_t begin;
    std::uint32_t end;
    Bin box;
    Bin centroids;

    std::uint32_t count() const { return end - begin; }
  };

  struct Subtree {
    std::uint32_t end;  // the index that follows its last node
    ErrorBound bound;
  };

  struct Gap {
    std::uint32_t begin;
    std::uint32_t end;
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
      if (first.end < node.offset) {
        std::lock_guard<std::mutex> lock(gaps_mutex);
        gaps.push_back(Gap{first.end, node.offset});
      }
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
    for (int k = 0; k < 3; ++k) node.axis[k] = static_cast<float>(bound.cone.axis[k]);
    const double spread = std::min(bound.cone.spread + kSpreadSlack, kHalfPi);
    node.cos_spread = bound.cone.bounds_nothing() ? 0.0f : round_down(std::cos(spread));
    node.sin_spread = bound.cone.bounds_nothing() ? 1.0f : std::min(1.0f, round_up(std::sin(spread)));
  }

  // Moves the nodes before end down over the gaps and renumbers the second
  // children.
  void close_gaps(std::uint32_t end) {
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.begin < b.begin; });
    const auto moved = [&](std::uint32_t index) {
      std::uint32_t shift = 0;
      for (const Gap& gap : gaps)
        if (gap.end <= index) shift += gap.end - gap.begin;
      return index - shift;
    };
    std::uint32_t read = 0;
    std::uint32_t write = 0;
    for (std::size_t g = 0; g <= gaps.size(); ++g) {
      const std::uint32_t stop = g < gaps.size() ? gaps[g].begin : end;
      for (; read < stop; ++read, ++write) {
        Node node = nodes[read];
        if (node.count == 0) node.offset = moved(node.offset);
        nodes[write] = node;
      }
      if (g < gaps.size()) read = gaps[g].end;
    }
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

    // Big nodes try only the widest axis, which costs little in quality and
    // two thirds of the time.
    const int first_axis = count > kWidestAxisOnlyMin ? widest : 0;
    const int last_axis = count > kWidestAxisOnlyMin ? widest : 2;
    float scale[3];
    for (int a = 0; a < 3; ++a) scale[a] = upper[a] > lower[a] ? kBinCount / (upper[a] - lower[a]) : 0.0f;
    // A centroid's bins on the three axes at once, each as bin_of finds it.
    const __m128 bins_lower = _mm_setr_ps(lower[0], lower[1], lower[2], 0.0f);
    const __m128 bins_scale = _mm_setr_ps(scale[0], scale[1], scale[2], 0.0f);
    const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    const __m128 last_bin = _mm_set1_ps(static_cast<float>(kBinCount - 1));
    Bin bins[3][kBinCount];
    for (std::uint32_t i = range.begin; i < range.end; ++i) {
      const Ref& r = refs[i];
      const __m128 centroid = _mm_and_ps(_mm_loadu_ps(r.centroid), xyz);
      const __m128 position = _mm_mul_ps(_mm_sub_ps(centroid, bins_lower), bins_scale);
      alignas(16) std::int32_t bin_index[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(bin_index),
                      _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(position, _mm_setzero_ps()), last_bin)));
      for (int a = first_axis; a <= last_axis; ++a) {
        Bin& bin = bins[a][bin_index[a]];
        ++bin.count;
        bin.grow(r.lower, r.upper);
      }
    }
    float best_cost = std::numeric_limits<float>::infinity();
    int best_axis = -1;
    int best_bin = 0;
    for (int a = first_axis; a <= last_axis; ++a) {
      if (!(upper[a] > lower[a])) continue;
      // Planes with only empty bins between them split alike, so the sweeps
      // price one plane before each filled bin but the first: from the
      // right, then from the left.
      int filled[kBinCount];
      int filled_count = 0;
      for (int b = 0; b < kBinCount; ++b)
        if (bins[a][b].count > 0) filled[filled_count++] = b;
      float right_area[kBinCount];
      Bin right_bins;
      for (int f = filled_count - 1; f > 0; --f) {
        right_bins.grow(bins[a][filled[f]]);
        right_area[f] = half_area(right_bins.lower, right_bins.upper);
      }
      Bin left_bins;
      for (int f = 1; f < filled_count; ++f) {
        left_bins.grow(bins[a][filled[f - 1]]);
        const std::uint32_t left_count = left_bins.count;
        const float cost = half_area(left_bins.lower, left_bins.upper) * static_cast<float>(left_count) +
                           right_area[f] * static_cast<float>(count - left_count);
        if (cost < best_cost) {
          best_cost = cost;
          best_axis = a;
          best_bin = filled[f];
        }
      }
    }
    if (best_axis < 0) {
      split_at_median(range, widest, left, right);
      return true;
    }
    const float node_area = half_area(range.box.lower, range.box.upper);
    const float split_cost = kTraversalCost + kIntersectionCost * best_cost / node_area;
    const float leaf_cost = kIntersectionCost * static_cast<float>(count);
    if (count <= kMaxLeafSize && leaf_cost <= split_cost) return false;

    left = Range{};
    right = Range{};
    for (int b = 0; b < kBinCount; ++b) (b < best_bin ? left : right).box.grow(bins[best_axis][b]);
    const float axis_scale = scale[best_axis];
    const float axis_lower = lower[best_axis];
    const std::uint32_t middle = partition(range, left.centroids, right.centroids, [&](const Ref& r) {
      return bin_of(r.centroid[best_axis], axis_lower, axis_scale) < best_bin;
    });
    left.begin = range.begin;
    left.end = middle;
    right.begin = middle;
    right.end = range.end;
    return true;
  }

  // Moves the refs that go left to the front of range, bounds the centroids
  // on each side, and returns where the right side starts. Which side a ref
  // takes is hard to predict, so each is copied to its side of the scratch
  // space without a branch (the right side from the end backwards), and the
  // range is copied back.
  template <typename GoesLeft>
  std::uint32_t partition(const Range& range, Bin& left_centroids, Bin& right_centroids, GoesLeft goes_left) {
    std::uint32_t left_end = range.begin;
    std::uint32_t right_begin = range.end;
    for (std::uint32_t i = range.begin; i < range.end; ++i) {
      const Ref& r = refs[i];
      const bool left = goes_left(r);
      (left ? left_centroids : right_centroids).grow(r.centroid, r.centroid);
      right_begin -= left ? 0 : 1;
      scratch[left ? left_end : right_begin] = r;
      left_end += left ? 1 : 0;
    }
    std::copy(scratch.get() + range.begin, scratch.get() + range.end, refs.data() + range.begin);
    return left_end;
  }

  void split_at_median(const Range& range, int axis, Range& left, Range& right) {
    const std::uint32_t middle = range.begin + range.count() / 2;
    std::nth_element(refs.data() + range.begin, refs.data() + middle, refs.data() + range.end,
                     [axis](const Ref& a, const Ref& b) { return a.centroid[axis] < b.centroid[axis]; });
    left = Range{range.begin, middle, {}, {}};
    right = Range{middle, range.end, {}, {}};
    for (Range* side : {&left, &right})
      for (std::uint32_t i = side->begin; i < side->end; ++i) {
        side->box.grow(refs[i].lower, refs[i].upper);
        side->centroids.grow(refs[i].centroid, refs[i].centroid);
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
  std::unique_ptr<Ref[]> scratch;  // each range partitions through its own part
  std::unique_ptr<Node[]> nodes;
  std::mutex gaps_mutex;
  std::vector<Gap> gaps;  // node ranges left unused between subtrees built side by side
};

void Bvh::clear() {
  nodes.reset();
  primitives.clear();
  normals.clear();
  loose.clear();
  grazing_cells.clear();
  grazing.clear();
  is_built = false;
}

void Bvh::build(const std::vector<std::unique_ptr<Shape>>& shapes) {
  clear();
  struct Candidate {
    Primitive primitive;
    ErrorBound error;
    Builder::Ref ref;
    bool bounded;  // false: tested on every ray
    bool grazing;  // looked up by direction when nearly parallel to a ray
    std::uint32_t leaf_position;  // of a grazing candidate
  };
  const Vec3f zero(0.0f, 0.0f, 0.0f);
  const auto make_candidate = [&](std::size_t i) {
    const Shape& shape = *shapes[i];
    const int index = static_cast<int>(i);
    Primitive p{shape.position, zero, zero, zero, 0.0f, -1, index};
    Box box;
    double static_pad = 0.0;
    ErrorBound error;
    bool bounded = false;
    if (typeid(shape) == typeid(Sphere)) {
      const auto& sphere = static_cast<const Sphere&>(shape);
      const double radius = std::fabs(static_cast<double>(sphere.radius));
      p.kind = Sphere::kKind;
      p.radius = sphere.radius;
      bounded = is_bounded(sphere.position) && radius <= kLargestBounded;
      box.add(sphere.position);
      static_pad = radius * (1.0 + kSphereRadiusError) +
                   16.0 * kUnitRoundoff * box.largest_magnitude() + kTinyPad;
      error = ErrorBound::of_sphere();
    } else if (typeid(shape) == typeid(Triangle)) {
      const auto& triangle = static_cast<const Triangle&>(shape);
      p.kind = Triangle::kKind;
      p.p0 = triangle.p0;
      p.e1 = triangle.p1 - triangle.p0;
      p.e2 = triangle.p2 - triangle.p0;
      box.add(triangle.p0);
      box.add(triangle.p1);
      box.add(triangle.p2);
      error = ErrorBound::of_triangle(p.e1, p.e2);
      bounded = is_bounded(triangle.p0) && is_bounded(triangle.p1) && is_bounded(triangle.p2);
      static_pad = triangle_static_pad(box, p.e1, p.e2);
    } else if (typeid(shape) == typeid(Rectangle)) {
      const auto& rectangle = static_cast<const Rectangle&>(shape);
      p.kind = Rectangle::kKind;
      p.p0 = rectangle.p0;
      p.e1 = rectangle.p1 - rectangle.p0;
      p.e2 = rectangle.p2 - rectangle.p0;
      p.e3 = rectangle.p3 - rectangle.p0;
      box.add(rectangle.p0);
      box.add(rectangle.p1);
      box.add(rectangle.p2);
      box.add(rectangle.p3);
      error = ErrorBound::of_triangle(p.e1, p.e2);
      error.merge(ErrorBound::of_triangle(p.e3, p.e2));
      bounded = is_bounded(rectangle.p0) && is_bounded(rectangle.p1) && is_bounded(rectangle.p2) &&
                is_bounded(rectangle.p3);
      static_pad = std::max(triangle_static_pad(box, p.e1, p.e2), triangle_static_pad(box, p.e3, p.e2));
    }
    Candidate c{p, error, Builder::Ref{}, bounded, false, 0};
    if (!bounded) return c;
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

  // Triangles whose floor scale is large, and larger than steep rays need,
  // become grazing candidates, the largest first: each costs every ray in
  // its direction cells a dot product. Candidates whose floor scale is small
  // enough go into the tree right away; the others wait for that choice.
  const auto steep_scale = [](const ErrorBound& e) { return e.angle_scale / (kGrazing - e.det_slack); };
  std::vector<Builder::Ref> refs;
  refs.reserve(shapes.size());
  const auto add_ref = [&](std::uint32_t k) {
    refs.push_back(candidate(k).ref);
    refs.back().primitive = k;
  };
  std::vector<std::uint32_t> by_floor;
  std::vector<std::uint32_t> too_loose;
  for (std::uint32_t k = 0; k < shapes.size(); ++k) {
    const Candidate& c = candidate(k);
    const ErrorBound& e = c.error;
    if (!c.bounded) {
      loose.push_back(LooseShape{shapes[k].get(), static_cast<int>(k)});
      continue;
    }
    if (c.primitive.kind != Sphere::kKind && e.det_slack < 0.5 * kGrazing &&
        e.floor_scale > kGrazingFloorScale && steep_scale(e) < e.floor_scale)
      by_floor.push_back(k);
    if (e.floor_scale > kLooseFloorScale) {
      too_loose.push_back(k);
    } else {
      add_ref(k);
    }
  }
  const std::size_t grazing_count = std::min(by_floor.size(), kMaxGrazingCandidates);
  std::partial_sort(by_floor.begin(), by_floor.begin() + static_cast<std::ptrdiff_t>(grazing_count), by_floor.end(),
                    [&](std::uint32_t a, std::uint32_t b) {
                      return candidate(a).error.floor_scale > candidate(b).error.floor_scale;
                    });
  for (std::size_t k = 0; k < grazing_count; ++k) {
    Candidate& c = candidate(by_floor[k]);
    c.grazing = true;
    c.error.floor_scale = steep_scale(c.error);
  }

  for (std::uint32_t k : too_loose) {
    if (candidate(k).error.floor_scale > kLooseFloorScale) {
      loose.push_back(LooseShape{shapes[k].get(), static_cast<int>(k)});
    } else {
      add_ref(k);
    }
  }
  std::sort(loose.begin(), loose.end(), [](const LooseShape& a, const LooseShape& b) { return a.index < b.index; });
  if (!refs.empty()) {
    primitives.resize(refs.size());
    normals.resize(refs.size());
    const auto gather_leaf = [&](std::uint32_t begin, std::uint32_t end) {
      ErrorBound bound = candidate(refs[begin].primitive).error;
      for (std::uint32_t k = begin; k < end; ++k) {
        Candidate& c = candidate(refs[k].primitive);
        primitives[k] = c.primitive;
        normals[k] = normals_of(c.primitive);
        if (c.grazing) c.leaf_position = k;
        if (k > begin) bound.merge(c.error);
      }
      return bound;
    };
    // The builder summarises the error bounds bottom up as it goes.
    nodes = Builder(refs, gather_leaf).build();
    // Each half of a grazing candidate in the tree is filed by the direction
    // cells of rays that may come closer than kGrazing to its plane.
    std::vector<GrazingHalf> halves;
    for (std::size_t g = 0; g < grazing_count; ++g) {
      const Candidate& c = candidate(by_floor[g]);
      if (c.error.floor_scale > kLooseFloorScale) continue;
      const Primitive& p = c.primitive;
      halves.push_back(GrazingHalf{unit_normal(p.e1, p.e2), c.leaf_position});
      if (p.kind == Rectangle::kKind) halves.push_back(GrazingHalf{unit_normal(p.e3, p.e2), c.leaf_position});
    }
    build_grazing_cells(halves);
  }
  is_built = true;
}

void Bvh::build_grazing_cells(const std::vector<GrazingHalf>& halves) {
  constexpr int kCellCount = 3 * kDirectionCells * kDirectionCells;
  grazing_cells.assign(kCellCount + 1, 0);
  if (halves.empty()) return;
  const auto face_direction = [](int face, double u, double v) {
    Vec3d d;
    d[face] = 1.0;
    d[(face + 1) % 3] = u;
    d[(face + 2) % 3] = v;
    const double len = length3(d);
    for (double& c : d) c /= len;
    return d;
  };
  // The normals one coordinate at a time, so that a cell tests two at once;
  // a NaN pads an odd count and is near no cell.
  std::vector<double> normal_x, normal_y, normal_z;
  for (const GrazingHalf& half : halves) {
    normal_x.push_back(half.normal[0]);
    normal_y.push_back(half.normal[1]);
    normal_z.push_back(half.normal[2]);
  }
  if (halves.size() % 2 != 0)
    for (std::vector<double>* coordinate : {&normal_x, &normal_y, &normal_z})
      coordinate->push_back(std::numeric_limits<double>::quiet_NaN());
  const auto file = [&](std::size_t h) {
    const GrazingHalf& half = halves[h];
    grazing.push_back(GrazingNormal{{static_cast<float>(half.normal[0]), static_cast<float>(half.normal[1]),
                                     static_cast<float>(half.normal[2])},
                                    half.primitive});
  };
  const double step = 2.0 / kDirectionCells;
  for (int face = 0; face < 3; ++face)
    for (int i = 0; i < kDirectionCells; ++i)
      for (int j = 0; j < kDirectionCells; ++j) {
        const double u0 = -1.0 + step * i, v0 = -1.0 + step * j;
        const Vec3d centre = face_direction(face, u0 + 0.5 * step, v0 + 0.5 * step);
        // The farthest direction of a cell from its centre is a corner.
        double chord = 0.0;
        for (int corner = 0; corner < 4; ++corner) {
          const Vec3d d = face_direction(face, u0 + step * (corner & 1), v0 + step * (corner >> 1));
          chord = std::max(chord, length3({{d[0] - centre[0], d[1] - centre[1], d[2] - centre[2]}}));
        }
        const double reach = kGrazing + chord + 4.0 * kGrazingSlack;
        grazing_cells[static_cast<std::size_t>((face * kDirectionCells + i) * kDirectionCells + j)] =
            static_cast<std::uint32_t>(grazing.size());
        // |centre . normal| < reach, summed left to right as dot3 does.
        const __m128d cx = _mm_set1_pd(centre[0]), cy = _mm_set1_pd(centre[1]), cz = _mm_set1_pd(centre[2]);
        const __m128d limit = _mm_set1_pd(reach);
        const __m128d sign = _mm_set1_pd(-0.0);
        for (std::size_t h = 0; h < normal_x.size(); h += 2) {
          const __m128d along = _mm_add_pd(_mm_add_pd(_mm_mul_pd(cx, _mm_loadu_pd(&normal_x[h])),
                                                      _mm_mul_pd(cy, _mm_loadu_pd(&normal_y[h]))),
                                           _mm_mul_pd(cz, _mm_loadu_pd(&normal_z[h])));
          const int near = _mm_movemask_pd(_mm_cmplt_pd(_mm_andnot_pd(sign, along), limit));
          if (near & 1) file(h);
          if (near & 2) file(h + 1);
        }
      }
  grazing_cells[kCellCount] = static_cast<std::uint32_t>(grazing.size());
}

template <typename OnHit>
bool Bvh::test_grazing(const Vec3f& orig, const Vec3f& dir, OnHit on_hit) const {
  if (grazing.empty()) return false;
  const int cell = cell_index(dir.x(), dir.y(), dir.z());
  const std::uint32_t end = grazing_cells[static_cast<std::size_t>(cell) + 1];
  for (std::uint32_t k = grazing_cells[static_cast<std::size_t>(cell)]; k < end; ++k) {
    const GrazingNormal& g = grazing[k];
    const float along = dir.x() * g.normal[0] + dir.y() * g.normal[1] + dir.z() * g.normal[2];
    if (!(std::fabs(along) < static_cast<float>(kGrazing) + kGrazingSlack)) continue;
    const Primitive& p = primitives[g.primitive];
    float t;
    if (hits(p, orig, dir, t) && on_hit(p, t)) return true;
  }
  return false;
}

ShapeHit Bvh::nearest(const Vec3f& orig, const Vec3f& dir, float max_distance) const {
  ShapeHit best{max_distance, -1};
  if (nodes) {
    // Boxes entered at the best distance are still visited: an earlier shape
    // wins a tie.
    float limit = best.distance * kDistanceSlack;
    const auto keep_nearest = [&](const Primitive& p, float t) {
      if (closer(t, p.index, best)) {
        best = ShapeHit{t, p.index};
        limit = best.distance * kDistanceSlack;
      }
      return false;
    };
    test_grazing(orig, dir, keep_nearest);
    traverse(orig, dir, limit, keep_nearest);
  }
  for (const LooseShape& s : loose) {
    float t;
    if (s.shape->ray_intersect(orig, dir, t) && closer(t, s.index, best)) best = ShapeHit{t, s.index};
  }
  return best;
}

bool Bvh::any_hit(const Vec3f& orig, const Vec3f& dir, float max_distance,
                  const std::function<bool(float)>& accepts) const {
  for (const LooseShape& s : loose) {
    float t;
    if (s.shape->ray_intersect(orig, dir, t) && t < max_distance && accepts(t)) return true;
  }
  bool found = false;
  if (nodes) {
    float limit = max_distance * kDistanceSlack;
    const auto blocks = [&](const Primitive&, float t) {
      found = t < max_distance && accepts(t);
      return found;
    };
    if (!test_grazing(orig, dir, blocks)) traverse(orig, dir, limit, blocks);
  }
  return found;
}

Bvh::PrimitiveNormals Bvh::normals_of(const Primitive& p) {
  PrimitiveNormals n{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
  if (p.kind == Sphere::kKind) return n;
  const Vec3d a = unit_normal(p.e1, p.e2);
  const Vec3d b = p.kind == Rectangle::kKind ? unit_normal(p.e3, p.e2) : a;
  // A degenerate half has no normal; zero makes its leaf take the floor.
  if (!std::isfinite(a[0] + a[1] + a[2]) || !std::isfinite(b[0] + b[1] + b[2])) return n;
  for (int k = 0; k < 3; ++k) {
    n.first[k] = static_cast<float>(a[k]);
    n.second[k] = static_cast<float>(b[k]);
  }
  return n;
}

bool Bvh::hits(const Primitive& p, const Vec3f& orig, const Vec3f& dir, float& t) {
  switch (p.kind) {
    case Triangle::kKind:
      return triangle_intersect_edges(p.p0, p.e1, p.e2, orig, dir, t);
    case Sphere::kKind:
      return sphere_intersect(p.p0, p.radius, orig, dir, t);
    default:
      // triangle_a, then triangle_b, as Rectangle::ray_intersect asks them.
      return triangle_intersect_edges(p.p0, p.e1, p.e2, orig, dir, t) ||
             triangle_intersect_edges(p.p0, p.e3, p.e2, orig, dir, t);
  }
}

template <typename OnHit>
void Bvh::traverse(const Vec3f& orig, const Vec3f& dir, float& limit, OnHit on_hit) const {
  const float o[3] = {orig.x(), orig.y(), orig.z()};
  const float d[3] = {dir.x(), dir.y(), dir.z()};
  const float dir_length2 = dot(dir, dir);
  float inv[3];
  for (int a = 0; a < 3; ++a) inv[a] = 1.0f / d[a];

  // Per ray: the origin and inverse direction in lanes x, y, z, and which
  // lanes run backwards, so that their near slab plane is the upper one.
  const __m128 origin = _mm_setr_ps(o[0], o[1], o[2], 0.0f);
  const __m128 inverse = _mm_setr_ps(inv[0], inv[1], inv[2], 0.0f);
  const __m128 backwards = _mm_castsi128_ps(_mm_srai_epi32(_mm_castps_si128(inverse), 31));
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 zero = _mm_setzero_ps();
  const __m128 distance_slack = _mm_set1_ps(kDistanceSlack);

  // The error scale of the node for this ray, which uses the angle bound
  // when the normals below it keep the ray away from every triangle's plane.
  const auto error_scale = [&](const Node& node) {
    float clearance;
    if (node.count > 0) {
      float least = std::numeric_limits<float>::infinity();
      for (std::uint32_t i = node.offset, end = node.offset + node.count; i < end; ++i) {
        const PrimitiveNormals& n = normals[i];
        least = std::min(least, std::fabs(d[0] * n.first[0] + d[1] * n.first[1] + d[2] * n.first[2]));
        least = std::min(least, std::fabs(d[0] * n.second[0] + d[1] * n.second[1] + d[2] * n.second[2]));
      }
      clearance = least - node.det_slack;
    } else if (node.cos_spread > 0.0f) {
      const float along = std::fabs(d[0] * node.axis[0] + d[1] * node.axis[1] + d[2] * node.axis[2]);
      const float across = std::sqrt(std::max(0.0f, dir_length2 - along * along) + kAcrossSlack);
      clearance = along * node.cos_spread - across * node.sin_spread - node.det_slack;
    } else {
      clearance = 0.0f;
    }
    float scale = node.floor_scale;
    if (clearance > 0.0f) scale = std::min(scale, node.angle_scale / clearance);
    return scale;
  };

  // The box grows by its farthest distance from the origin times the error
  // scale. Only lanes x, y and z count. A distance that is NaN (an origin on
  // a slab face with a zero direction component, or a NaN origin) leaves the
  // interval alone: max and min return their second operand then, and the
  // ray is kept.
  const auto enters = [&](std::uint32_t index, float& t_enter) {
    const Node& node = nodes[index];
    const __m128 lower = _mm_load_ps(node.lower);
    const __m128 upper = _mm_load_ps(node.upper);
    const __m128 far = _mm_max_ps(_mm_and_ps(_mm_sub_ps(origin, lower), magnitude),
                                  _mm_and_ps(_mm_sub_ps(origin, upper), magnitude));
    const __m128 far2 = _mm_mul_ps(far, far);
    const __m128 reach2 = _mm_add_ss(_mm_add_ss(far2, _mm_shuffle_ps(far2, far2, _MM_SHUFFLE(1, 1, 1, 1))),
                                     _mm_movehl_ps(far2, far2));
    const float reach = _mm_cvtss_f32(_mm_sqrt_ss(reach2)) * kReachSlack;
    const __m128 grow = _mm_set1_ps(reach * error_scale(node));
    const __m128 grown_lower = _mm_sub_ps(lower, grow);
    const __m128 grown_upper = _mm_add_ps(upper, grow);
    const __m128 near_plane = _mm_or_ps(_mm_and_ps(backwards, grown_upper), _mm_andnot_ps(backwards, grown_lower));
    const __m128 far_plane = _mm_or_ps(_mm_and_ps(backwards, grown_lower), _mm_andnot_ps(backwards, grown_upper));
    const __m128 t0 = _mm_max_ps(_mm_mul_ps(_mm_sub_ps(near_plane, origin), inverse), zero);
    const __m128 t1 = _mm_min_ps(_mm_mul_ps(_mm_mul_ps(_mm_sub_ps(far_plane, origin), inverse), distance_slack),
                                 _mm_set1_ps(limit));
    const __m128 t_near = _mm_max_ss(_mm_max_ss(t0, _mm_shuffle_ps(t0, t0, _MM_SHUFFLE(1, 1, 1, 1))),
                                     _mm_movehl_ps(t0, t0));
    const __m128 t_far = _mm_min_ss(_mm_min_ss(t1, _mm_shuffle_ps(t1, t1, _MM_SHUFFLE(1, 1, 1, 1))),
                                    _mm_movehl_ps(t1, t1));
    t_enter = _mm_cvtss_f32(t_near);
    return t_enter <= _mm_cvtss_f32(t_far);
  };

  struct Pending {
    std::uint32_t node;
    float t_enter;
  };
  Pending stack[kMaxTreeDepth];
  int top = 0;
  float t_enter;
  if (!enters(0, t_enter)) return;
  std::uint32_t current = 0;
  for (;;) {
    const Node& node = nodes[current];
    if (node.count > 0) {
      for (std::uint32_t i = node.offset, end = node.offset + node.count; i < end; ++i) {
        const Primitive& p = primitives[i];
        float t;
        if (hits(p, orig, dir, t) && on_hit(p, t)) return;
      }
    } else {
      std::uint32_t near_child = current + 1;
      std::uint32_t far_child = node.offset;
      float t_near_child, t_far_child;
      const bool hit_near = enters(near_child, t_near_child);
      const bool hit_far = enters(far_child, t_far_child);
      if (hit_near && hit_far) {
        if (t_far_child < t_near_child) {
          std::swap(near_child, far_child);
          std::swap(t_near_child, t_far_child);
        }
        stack[top++] = Pending{far_child, t_far_child};
        current = near_child;
        continue;
      }
      if (hit_near || hit_far) {
        current = hit_near ? near_child : far_child;
        continue;
      }
    }
    for (;;) {
      if (top == 0) return;
      const Pending next = stack[--top];
      if (next.t_enter <= limit) {
        current = next.node;
        break;
      }
    }
  }
}

}  // namespace lumivex
