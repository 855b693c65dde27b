#include "bvh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <emmintrin.h>
#include <future>
#include <limits>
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
// safety throughout). |D.n| is bounded below by a cone that holds the
// normals of every triangle below a node, a leaf's few included (the float
// arithmetic of the bound stays within kConeSlack and kAcrossSlack for unit
// directions). Rays far from grazing thus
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
// Float rounding of the per-ray bound of |D.n| from a cone.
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
// Only the root's two subtrees are built side by side, and only when they
// are big enough to pay for a thread.
constexpr std::uint32_t kParallelBuildMin = 32768;
// How many candidates ahead the leaf-order gather fetches.
constexpr std::uint32_t kGatherAhead = 16;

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

  explicit Builder(std::vector<Ref>& refs) : refs(refs) {}

  // Appends the subtree over refs[begin, end) to out; child offsets count
  // from the start of out.
  void build(std::uint32_t begin, std::uint32_t end, int depth, std::vector<Node>& out) {
    const std::uint32_t index = static_cast<std::uint32_t>(out.size());
    Bin centroids;
    out.push_back(bounds(begin, end, centroids));
    const std::uint32_t count = end - begin;
    const std::uint32_t middle = count > 1 ? split(begin, end, depth, out[index], centroids) : begin;
    if (middle == begin) {
      out[index].offset = begin;
      out[index].count = count;
      return;
    }
    if (depth == 0 && count >= kParallelBuildMin && std::thread::hardware_concurrency() > 1) {
      std::vector<Node> left;
      auto left_done = std::async(std::launch::async,
                                  [&] { build(begin, middle, depth + 1, left); });
      std::vector<Node> right;
      build(middle, end, depth + 1, right);
      left_done.get();
      append(out, left);
      out[index].offset = static_cast<std::uint32_t>(out.size());
      append(out, right);
    } else {
      build(begin, middle, depth + 1, out);
      out[index].offset = static_cast<std::uint32_t>(out.size());
      build(middle, end, depth + 1, out);
    }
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
    void add(const float* point) {
      for (int k = 0; k < 3; ++k) {
        lower[k] = std::min(lower[k], point[k]);
        upper[k] = std::max(upper[k], point[k]);
      }
    }
  };

  // The node over refs[begin, end), and the box of their centroids: one
  // pass for both.
  Node bounds(std::uint32_t begin, std::uint32_t end, Bin& centroids) const {
    Bin box;
    for (std::uint32_t i = begin; i < end; ++i) {
      box.grow(refs[i].lower, refs[i].upper);
      centroids.add(refs[i].centroid);
    }
    Node node{};
    for (int a = 0; a < 3; ++a) {
      node.lower[a] = box.lower[a];
      node.upper[a] = box.upper[a];
    }
    return node;
  }

  // Reorders refs[begin, end) and returns where the second child starts, or
  // begin when the node should stay a leaf.
  std::uint32_t split(std::uint32_t begin, std::uint32_t end, int depth, const Node& node, const Bin& centroids) {
    const float* lower = centroids.lower;
    const float* upper = centroids.upper;
    int widest = 0;
    for (int a = 1; a < 3; ++a)
      if (upper[a] - lower[a] > upper[widest] - lower[widest]) widest = a;
    // All centroids coincide: no plane separates them.
    if (!(upper[widest] > lower[widest])) return begin;
    if (depth >= kMaxSahDepth) return split_at_median(begin, end, widest);

    // Big nodes try only the widest axis, which costs little in quality and
    // two thirds of the time.
    const std::uint32_t count = end - begin;
    const int first_axis = count > kWidestAxisOnlyMin ? widest : 0;
    const int last_axis = count > kWidestAxisOnlyMin ? widest : 2;
    float scale[3];
    for (int a = 0; a < 3; ++a) scale[a] = upper[a] > lower[a] ? kBinCount / (upper[a] - lower[a]) : 0.0f;
    float best_cost = std::numeric_limits<float>::infinity();
    int best_axis = -1;
    int best_bin = 0;
    for (int a = first_axis; a <= last_axis; ++a) {
      if (!(upper[a] > lower[a])) continue;
      Bin bins[kBinCount];
      for (std::uint32_t i = begin; i < end; ++i) {
        const Ref& r = refs[i];
        Bin& bin = bins[bin_of(r.centroid[a], lower[a], scale[a])];
        ++bin.count;
        bin.grow(r.lower, r.upper);
      }
      // Sweep from the right, then from the left, pricing every plane.
      float right_area[kBinCount];
      Bin right;
      for (int b = kBinCount - 1; b > 0; --b) {
        right.grow(bins[b]);
        right_area[b] = half_area(right.lower, right.upper);
      }
      Bin left;
      for (int b = 1; b < kBinCount; ++b) {
        left.grow(bins[b - 1]);
        const std::uint32_t left_count = left.count;
        if (left_count == 0 || left_count == count) continue;
        const float cost = half_area(left.lower, left.upper) * static_cast<float>(left_count) +
                           right_area[b] * static_cast<float>(count - left_count);
        if (cost < best_cost) {
          best_cost = cost;
          best_axis = a;
          best_bin = b;
        }
      }
    }
    if (best_axis < 0) return split_at_median(begin, end, widest);
    const float node_area = half_area(node.lower, node.upper);
    const float split_cost = kTraversalCost + kIntersectionCost * best_cost / node_area;
    const float leaf_cost = kIntersectionCost * static_cast<float>(count);
    if (count <= kMaxLeafSize && leaf_cost <= split_cost) return begin;

    const float axis_scale = scale[best_axis];
    const float axis_lower = lower[best_axis];
    Ref* const middle = std::partition(refs.data() + begin, refs.data() + end, [&](const Ref& r) {
      return bin_of(r.centroid[best_axis], axis_lower, axis_scale) < best_bin;
    });
    return static_cast<std::uint32_t>(middle - refs.data());
  }

  std::uint32_t split_at_median(std::uint32_t begin, std::uint32_t end, int axis) {
    const std::uint32_t middle = begin + (end - begin) / 2;
    std::nth_element(refs.data() + begin, refs.data() + middle, refs.data() + end,
                     [axis](const Ref& a, const Ref& b) { return a.centroid[axis] < b.centroid[axis]; });
    return middle;
  }

  // Clamped in float: a NaN or infinite centroid, from a shape at infinity,
  // has no int value. max returns its second operand, 0, for NaN.
  static int bin_of(float centroid, float lower, float scale) {
    const __m128 bin = _mm_set_ss((centroid - lower) * scale);
    const __m128 clamped = _mm_min_ss(_mm_max_ss(bin, _mm_setzero_ps()), _mm_set_ss(static_cast<float>(kBinCount - 1)));
    return _mm_cvttss_si32(clamped);
  }

  static void append(std::vector<Node>& out, const std::vector<Node>& subtree) {
    const std::uint32_t base = static_cast<std::uint32_t>(out.size());
    for (Node node : subtree) {
      if (node.count == 0) node.offset += base;
      out.push_back(node);
    }
  }

  std::vector<Ref>& refs;
};

void Bvh::clear() {
  wide_nodes.clear();
  primitives.clear();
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
    bool grazing;  // looked up by direction when nearly parallel to a ray
  };
  std::vector<Candidate> candidates;
  candidates.reserve(shapes.size());
  const Vec3f zero(0.0f, 0.0f, 0.0f);
  for (std::size_t i = 0; i < shapes.size(); ++i) {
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
    if (!bounded) {
      loose.push_back(LooseShape{&shape, index});
      continue;
    }
    box.pad(static_pad);
    Builder::Ref ref{};
    for (int a = 0; a < 3; ++a) {
      ref.lower[a] = round_down(box.lower[a]);
      ref.upper[a] = round_up(box.upper[a]);
      ref.centroid[a] = 0.5f * ref.lower[a] + 0.5f * ref.upper[a];
    }
    candidates.push_back(Candidate{p, error, ref, false});
  }

  // Triangles whose floor scale is large, and larger than steep rays need,
  // become grazing candidates, the largest first: each costs every ray in
  // its direction cells a dot product.
  const auto steep_scale = [](const ErrorBound& e) { return e.angle_scale / (kGrazing - e.det_slack); };
  std::vector<std::uint32_t> by_floor;
  for (std::uint32_t k = 0; k < candidates.size(); ++k) {
    const ErrorBound& e = candidates[k].error;
    if (candidates[k].primitive.kind != Sphere::kKind && e.det_slack < 0.5 * kGrazing &&
        e.floor_scale > kGrazingFloorScale && steep_scale(e) < e.floor_scale)
      by_floor.push_back(k);
  }
  const std::size_t grazing_count = std::min(by_floor.size(), kMaxGrazingCandidates);
  std::partial_sort(by_floor.begin(), by_floor.begin() + static_cast<std::ptrdiff_t>(grazing_count), by_floor.end(),
                    [&](std::uint32_t a, std::uint32_t b) {
                      return candidates[a].error.floor_scale > candidates[b].error.floor_scale;
                    });
  for (std::size_t k = 0; k < grazing_count; ++k) {
    Candidate& c = candidates[by_floor[k]];
    c.grazing = true;
    c.error.floor_scale = steep_scale(c.error);
  }

  std::vector<Builder::Ref> refs;
  refs.reserve(candidates.size());
  for (std::uint32_t k = 0; k < candidates.size(); ++k) {
    const Candidate& c = candidates[k];
    if (c.error.floor_scale > kLooseFloorScale) {
      loose.push_back(LooseShape{shapes[static_cast<std::size_t>(c.primitive.index)].get(), c.primitive.index});
      continue;
    }
    refs.push_back(c.ref);
    refs.back().primitive = k;
  }
  std::sort(loose.begin(), loose.end(), [](const LooseShape& a, const LooseShape& b) { return a.index < b.index; });
  if (!refs.empty()) {
    std::vector<Node> nodes;
    Builder(refs).build(0, static_cast<std::uint32_t>(refs.size()), 0, nodes);
    primitives.reserve(refs.size());
    // One pass in leaf order gathers what the leaves need, and each half of
    // a grazing candidate, to be filed by the direction cells of rays that
    // may come closer than kGrazing to its plane.
    std::vector<ErrorBound> leaf_errors;
    leaf_errors.reserve(refs.size());
    std::vector<GrazingHalf> halves;
    for (std::uint32_t k = 0; k < refs.size(); ++k) {
      // Leaf order visits the candidates at random; fetch ahead.
      if (k + kGatherAhead < refs.size()) {
        const char* ahead = reinterpret_cast<const char*>(&candidates[refs[k + kGatherAhead].primitive]);
        for (std::size_t line = 0; line < sizeof(Candidate); line += 64) _mm_prefetch(ahead + line, _MM_HINT_T0);
      }
      const Candidate& c = candidates[refs[k].primitive];
      const Primitive& p = c.primitive;
      primitives.push_back(p);
      leaf_errors.push_back(c.error);
      if (!c.grazing) continue;
      halves.push_back(GrazingHalf{unit_normal(p.e1, p.e2), k});
      if (p.kind == Rectangle::kKind) halves.push_back(GrazingHalf{unit_normal(p.e3, p.e2), k});
    }
    // Children follow their parent, so a backward pass sees them first.
    // A subtree's nodes are contiguous, so the root's two subtrees are
    // summed up side by side, then the root.
    std::vector<ErrorBound> bounds(nodes.size());
    const auto summarize = [&](std::size_t first, std::size_t last) {
      for (std::size_t i = last; i-- > first;) {
        const Node& node = nodes[i];
        ErrorBound& bound = bounds[i];
        if (node.count > 0) {
          bound = leaf_errors[node.offset];
          for (std::uint32_t k = node.offset + 1; k < node.offset + node.count; ++k) bound.merge(leaf_errors[k]);
        } else {
          bound = bounds[i + 1];
          bound.merge(bounds[node.offset]);
        }
      }
      // The rounding that does not depend on the angle is folded into both
      // scales: |dir . normal| <= 1, so fixed + angle / c <= (fixed + angle) / c.
      for (std::size_t i = first; i < last; ++i) {
        const ErrorBound& bound = bounds[i];
        Node& node = nodes[i];
        node.floor_scale = round_up(bound.fixed_scale + bound.floor_scale);
        node.angle_scale = round_up(bound.fixed_scale + bound.angle_scale);
        node.det_slack = round_up(bound.det_slack) + kConeSlack;
        for (int k = 0; k < 3; ++k) node.axis[k] = static_cast<float>(bound.cone.axis[k]);
        const double spread = std::min(bound.cone.spread + kSpreadSlack, kHalfPi);
        node.cos_spread = bound.cone.bounds_nothing() ? 0.0f : round_down(std::cos(spread));
        node.sin_spread = bound.cone.bounds_nothing() ? 1.0f : std::min(1.0f, round_up(std::sin(spread)));
      }
    };
    if (nodes[0].count == 0 && refs.size() >= kParallelBuildMin && std::thread::hardware_concurrency() > 1) {
      const std::size_t second = nodes[0].offset;
      auto first_done = std::async(std::launch::async, [&] { summarize(1, second); });
      summarize(second, nodes.size());
      first_done.get();
      summarize(0, 1);
    } else {
      summarize(0, nodes.size());
    }
    collapse(nodes, 0);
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
  // Each cell's centre direction, and how near to a plane it must come for
  // some direction of the cell to come within kGrazing of it.
  struct Cell {
    Vec3d centre;
    double reach;
  };
  std::vector<Cell> cells(kCellCount);
  double widest_reach = 0.0;
  const double step = 2.0 / kDirectionCells;
  for (int face = 0; face < 3; ++face)
    for (int i = 0; i < kDirectionCells; ++i)
      for (int j = 0; j < kDirectionCells; ++j) {
        const double u0 = -1.0 + step * i, v0 = -1.0 + step * j;
        Cell& cell = cells[static_cast<std::size_t>((face * kDirectionCells + i) * kDirectionCells + j)];
        cell.centre = face_direction(face, u0 + 0.5 * step, v0 + 0.5 * step);
        // The farthest direction of a cell from its centre is a corner.
        double chord = 0.0;
        for (int corner = 0; corner < 4; ++corner) {
          const Vec3d d = face_direction(face, u0 + step * (corner & 1), v0 + step * (corner >> 1));
          chord = std::max(chord, length3({{d[0] - cell.centre[0], d[1] - cell.centre[1], d[2] - cell.centre[2]}}));
        }
        cell.reach = kGrazing + chord + 4.0 * kGrazingSlack;
        widest_reach = std::max(widest_reach, cell.reach);
      }
  // A cell centre (1, u, v) / L of a face, with L <= sqrt(3), comes within
  // reach of a plane with normal n only where |n_face + u n_1 + v n_2| <
  // reach sqrt(3): in each row of cells, near the column where that line
  // crosses. Only those columns, and one more on each side, are checked.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> filed;  // (cell, half)
  for (std::uint32_t h = 0; h < halves.size(); ++h) {
    const Vec3d& n = halves[h].normal;
    for (int face = 0; face < 3; ++face) {
      const double along_u = n[static_cast<std::size_t>((face + 1) % 3)];
      const double along_v = n[static_cast<std::size_t>((face + 2) % 3)];
      for (int i = 0; i < kDirectionCells; ++i) {
        const double u = -1.0 + step * (i + 0.5);
        int first = 0, last = kDirectionCells - 1;
        const double crossing = -(n[static_cast<std::size_t>(face)] + u * along_u) / along_v;
        const double spread = widest_reach * std::sqrt(3.0) / std::fabs(along_v);
        const double low = (crossing - spread + 1.0) / step - 0.5;
        const double high = (crossing + spread + 1.0) / step - 0.5;
        if (std::isfinite(low) && std::isfinite(high)) {
          first = static_cast<int>(std::max(0.0, std::floor(low) - 1.0));
          last = static_cast<int>(std::min(kDirectionCells - 1.0, std::ceil(high) + 1.0));
        }
        for (int j = first; j <= last; ++j) {
          const std::uint32_t c = static_cast<std::uint32_t>((face * kDirectionCells + i) * kDirectionCells + j);
          if (std::fabs(dot3(cells[c].centre, n)) < cells[c].reach) filed.emplace_back(c, h);
        }
      }
    }
  }
  // Sorted by cell, each cell keeping its halves in order.
  std::vector<std::uint32_t> cell_start(kCellCount + 1, 0);
  for (const auto& entry : filed) ++cell_start[entry.first + 1];
  for (int c = 0; c < kCellCount; ++c) cell_start[static_cast<std::size_t>(c) + 1] += cell_start[static_cast<std::size_t>(c)];
  std::vector<std::uint32_t> members(filed.size());
  {
    std::vector<std::uint32_t> next(cell_start.begin(), cell_start.end() - 1);
    for (const auto& entry : filed) members[next[entry.first]++] = entry.second;
  }
  for (int c = 0; c < kCellCount; ++c) {
    grazing_cells[static_cast<std::size_t>(c)] = static_cast<std::uint32_t>(grazing.size());
    const std::uint32_t cell_end = cell_start[static_cast<std::size_t>(c) + 1];
    for (std::uint32_t first = cell_start[static_cast<std::size_t>(c)]; first < cell_end; first += 4) {
      GrazingBlock block;
      for (std::uint32_t lane = 0; lane < 4; ++lane) {
        const bool used = first + lane < cell_end;
        const GrazingHalf* half = used ? &halves[members[first + lane]] : nullptr;
        for (int a = 0; a < 3; ++a)
          block.normal[a][lane] = used ? static_cast<float>(half->normal[static_cast<std::size_t>(a)])
                                       : std::numeric_limits<float>::quiet_NaN();
        block.primitive[lane] = used ? half->primitive : 0;
      }
      grazing.push_back(block);
    }
  }
  grazing_cells[kCellCount] = static_cast<std::uint32_t>(grazing.size());
}

template <typename OnHit>
bool Bvh::test_grazing(const Vec3f& orig, const Vec3f& dir, OnHit on_hit) const {
  if (grazing.empty()) return false;
  const int cell = cell_index(dir.x(), dir.y(), dir.z());
  const __m128 d[3] = {_mm_set1_ps(dir.x()), _mm_set1_ps(dir.y()), _mm_set1_ps(dir.z())};
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 band = _mm_set1_ps(static_cast<float>(kGrazing) + kGrazingSlack);
  const std::uint32_t end = grazing_cells[static_cast<std::size_t>(cell) + 1];
  for (std::uint32_t k = grazing_cells[static_cast<std::size_t>(cell)]; k < end; ++k) {
    const GrazingBlock& block = grazing[k];
    const __m128 along = _mm_add_ps(_mm_add_ps(_mm_mul_ps(d[0], _mm_load_ps(block.normal[0])),
                                               _mm_mul_ps(d[1], _mm_load_ps(block.normal[1]))),
                                    _mm_mul_ps(d[2], _mm_load_ps(block.normal[2])));
    int mask = _mm_movemask_ps(_mm_cmplt_ps(_mm_and_ps(along, magnitude), band));
    while (mask != 0) {
      const int lane = __builtin_ctz(static_cast<unsigned>(mask));
      mask &= mask - 1;
      const Primitive& p = primitives[block.primitive[lane]];
      float t;
      if (hits(p, orig, dir, t) && on_hit(p, t)) return true;
    }
  }
  return false;
}

ShapeHit Bvh::nearest(const Vec3f& orig, const Vec3f& dir, float max_distance) const {
  ShapeHit best{max_distance, -1};
  if (!wide_nodes.empty()) {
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
  if (!wide_nodes.empty()) {
    float limit = max_distance * kDistanceSlack;
    const auto blocks = [&](const Primitive&, float t) {
      found = t < max_distance && accepts(t);
      return found;
    };
    if (!test_grazing(orig, dir, blocks)) traverse(orig, dir, limit, blocks);
  }
  return found;
}

// Inlined into the traversal, which would otherwise save and restore its per-ray
// registers around every call.
[[gnu::always_inline]] inline bool Bvh::hits(const Primitive& p, const Vec3f& orig, const Vec3f& dir, float& t) {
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

std::uint32_t Bvh::collapse(const std::vector<Node>& nodes, std::uint32_t index) {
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
    wide.cos_spread[k] = node.cos_spread;
    wide.sin_spread[k] = node.sin_spread;
    wide.count[k] = node.count;
    wide.child[k] = node.count > 0 ? node.offset : collapse(nodes, slots[k]);
  }
  wide_nodes[position] = wide;
  return position;
}

template <typename OnHit>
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
  const __m128 dir_length2 = _mm_set1_ps(dot(dir, dir));
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 zero = _mm_setzero_ps();
  const __m128 reach_slack = _mm_set1_ps(kReachSlack);
  const __m128 across_slack = _mm_set1_ps(kAcrossSlack);
  const __m128i no_child = _mm_set1_epi32(-1);

  // The children of node whose grown boxes the ray enters below limit, as
  // a lane mask, and their entry distances. A box grows by its farthest
  // distance from the origin times its error scale, which takes the angle
  // bound where the child's normal cone keeps the ray away from every
  // triangle's plane. A distance that is NaN (an origin on a slab face with
  // a zero direction component, or a NaN origin) leaves the interval alone:
  // max and min return their second operand then, and the child is kept.
  const auto enters = [&](const WideNode& node, __m128& t_enter) {
    __m128 near_plane[3], far_plane[3];
    __m128 reach2 = zero;
    for (int a = 0; a < 3; ++a) {
      near_plane[a] = _mm_load_ps(node.bounds[near_side[a]][a]);
      far_plane[a] = _mm_load_ps(node.bounds[1 - near_side[a]][a]);
      const __m128 far = _mm_max_ps(_mm_and_ps(_mm_sub_ps(o[a], near_plane[a]), magnitude),
                                    _mm_and_ps(_mm_sub_ps(o[a], far_plane[a]), magnitude));
      reach2 = a == 0 ? _mm_mul_ps(far, far) : _mm_add_ps(reach2, _mm_mul_ps(far, far));
    }
    const __m128 reach = _mm_mul_ps(_mm_sqrt_ps(reach2), reach_slack);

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
    const __m128 grow = _mm_mul_ps(reach, scale);

    __m128 t_near = zero;
    __m128 t_far = _mm_set1_ps(limit);
    for (int a = 0; a < 3; ++a) {
      const __m128 outward = _mm_xor_ps(grow, toward[a]);
      t_near = _mm_max_ps(_mm_mul_ps(_mm_sub_ps(_mm_sub_ps(near_plane[a], outward), o[a]), inv[a]), t_near);
      t_far = _mm_min_ps(_mm_mul_ps(_mm_sub_ps(_mm_add_ps(far_plane[a], outward), o[a]), inv_far[a]), t_far);
    }
    t_enter = t_near;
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
  // The next child entered below the current limit, from the stack.
  const auto pop = [&](Pending& next) {
    while (top > 0) {
      next = stack[--top];
      if (next.t_enter <= limit) return true;
    }
    return false;
  };
  std::uint32_t current = 0;
  for (;;) {
    const WideNode& node = wide_nodes[current];
    __m128 t_enter_lanes;
    int mask = enters(node, t_enter_lanes);
    alignas(16) float t_enter[4];
    _mm_store_ps(t_enter, t_enter_lanes);
    const auto entry = [&](int k) { return Pending{node.child[k], node.count[k], t_enter[k]}; };
    // The nearest child entered is taken next; the others wait on the
    // stack, farthest deepest.
    Pending next;
    if (mask == 0) {
      if (!pop(next)) return;
    } else {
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
        if (hits(p, orig, dir, t) && on_hit(p, t)) return;
      }
      if (!pop(next)) return;
    }
    current = next.child;
  }
}

}  // namespace lumivex
