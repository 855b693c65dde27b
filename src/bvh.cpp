#include "bvh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <typeinfo>
#include <utility>

namespace lumivex {

namespace {

constexpr double kUnitRoundoff = 0x1p-24;
// Smallest determinant magnitude the triangle test accepts.
constexpr double kMinDeterminant = 1e-7;
// Beyond this magnitude a coordinate is not worth bounding: the shape is
// tested on every ray instead.
constexpr double kLargestBounded = 1e12;
// Float rounding of the slab distances and of the hit distance itself.
constexpr float kDistanceSlack = 1.0f + 0x1p-19f;
constexpr float kReachSlack = 1.0f + 1e-5f;
constexpr double kTinyPad = 1e-30;

// How far outside a sphere the float test can place its hit point, per unit
// of distance between ray origin and centre, and per unit of radius: the
// discriminant cancels, so grazing rays lose about sqrt(unit roundoff).
constexpr double kSphereReachError = 4e-3;
constexpr double kSphereRadiusError = 4e-3;

constexpr double kTriangleEdgeMargin = 1e-4;

constexpr int kBinCount = 16;
constexpr std::uint32_t kMaxLeafSize = 8;
constexpr float kTraversalCost = 1.0f;
constexpr float kIntersectionCost = 1.0f;
// Deeper than this, nodes split at the median, so no tree is deeper than
// kMaxSahDepth + 32 levels and the traversal stack can have a fixed size.
constexpr int kMaxSahDepth = 48;
constexpr int kMaxTreeDepth = 128;
// Only the root's two subtrees are built side by side, and only when they
// are big enough to pay for a thread.
constexpr std::uint32_t kParallelBuildMin = 32768;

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

double distance(const Vec3f& a, const Vec3f& b) {
  const double dx = static_cast<double>(a.x()) - b.x();
  const double dy = static_cast<double>(a.y()) - b.y();
  const double dz = static_cast<double>(a.z()) - b.z();
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The triangle test accepts hit points a little outside the triangle through
// the rounding of its edges and of its quotients: pad by a small fraction of
// the edges and grow with the distance of the ray origin. This covers rays
// whose determinant is well above the 1e-7 cut-off; a ray within a few ulps
// of the triangle's plane can stray further (the worst case grows to about
// 17 |e1| |e2| per unit of origin distance), which is not bounded here.
double triangle_reach_error(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2) {
  return 64.0 * kUnitRoundoff * (1.0 + distance(p1, p0) + distance(p2, p0));
}

double triangle_static_pad(const Box& box, const Vec3f& p0, const Vec3f& p1, const Vec3f& p2) {
  return 16.0 * kUnitRoundoff * box.largest_magnitude() +
         kTriangleEdgeMargin * (distance(p1, p0) + distance(p2, p0)) + kTinyPad;
}

float round_down(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) > x ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}

float round_up(double x) {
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
  struct Ref {
    float lower[3];
    float upper[3];
    float centroid[3];
    float error_scale;
    std::uint32_t primitive;
  };

  explicit Builder(std::vector<Ref>& refs) : refs(refs) {}

  // Appends the subtree over refs[begin, end) to out; child offsets count
  // from the start of out.
  void build(std::uint32_t begin, std::uint32_t end, int depth, std::vector<Node>& out) {
    const std::uint32_t index = static_cast<std::uint32_t>(out.size());
    out.push_back(bounds(begin, end));
    const std::uint32_t count = end - begin;
    const std::uint32_t middle = count > 1 ? split(begin, end, depth, out[index]) : begin;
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
  Node bounds(std::uint32_t begin, std::uint32_t end) const {
    Node node{};
    for (int a = 0; a < 3; ++a) {
      node.lower[a] = std::numeric_limits<float>::infinity();
      node.upper[a] = -std::numeric_limits<float>::infinity();
    }
    for (std::uint32_t i = begin; i < end; ++i) {
      const Ref& r = refs[i];
      for (int a = 0; a < 3; ++a) {
        node.lower[a] = std::min(node.lower[a], r.lower[a]);
        node.upper[a] = std::max(node.upper[a], r.upper[a]);
      }
      node.error_scale = std::max(node.error_scale, r.error_scale);
    }
    return node;
  }

  // Reorders refs[begin, end) and returns where the second child starts, or
  // begin when the node should stay a leaf.
  std::uint32_t split(std::uint32_t begin, std::uint32_t end, int depth, const Node& node) {
    float lower[3], upper[3];
    for (int a = 0; a < 3; ++a) {
      lower[a] = std::numeric_limits<float>::infinity();
      upper[a] = -std::numeric_limits<float>::infinity();
    }
    for (std::uint32_t i = begin; i < end; ++i)
      for (int a = 0; a < 3; ++a) {
        lower[a] = std::min(lower[a], refs[i].centroid[a]);
        upper[a] = std::max(upper[a], refs[i].centroid[a]);
      }
    int widest = 0;
    for (int a = 1; a < 3; ++a)
      if (upper[a] - lower[a] > upper[widest] - lower[widest]) widest = a;
    // All centroids coincide: no plane separates them.
    if (!(upper[widest] > lower[widest])) return begin;
    if (depth >= kMaxSahDepth) return split_at_median(begin, end, widest);

    const std::uint32_t count = end - begin;
    float best_cost = std::numeric_limits<float>::infinity();
    int best_axis = -1;
    int best_bin = 0;
    for (int a = 0; a < 3; ++a) {
      if (!(upper[a] > lower[a])) continue;
      const float scale = kBinCount / (upper[a] - lower[a]);
      struct Bin {
        float lower[3] = {std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::infinity()};
        float upper[3] = {-std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
        std::uint32_t count = 0;
      } bins[kBinCount];
      for (std::uint32_t i = begin; i < end; ++i) {
        const Ref& r = refs[i];
        Bin& bin = bins[bin_of(r.centroid[a], lower[a], scale)];
        ++bin.count;
        for (int k = 0; k < 3; ++k) {
          bin.lower[k] = std::min(bin.lower[k], r.lower[k]);
          bin.upper[k] = std::max(bin.upper[k], r.upper[k]);
        }
      }
      // Sweep from the right, then from the left, pricing every plane.
      float right_area[kBinCount];
      Bin right;
      for (int b = kBinCount - 1; b > 0; --b) {
        grow(right, bins[b]);
        right_area[b] = half_area(right.lower, right.upper);
      }
      Bin left;
      for (int b = 1; b < kBinCount; ++b) {
        grow(left, bins[b - 1]);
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

    const float scale = kBinCount / (upper[best_axis] - lower[best_axis]);
    const float axis_lower = lower[best_axis];
    Ref* const middle = std::partition(refs.data() + begin, refs.data() + end, [&](const Ref& r) {
      return bin_of(r.centroid[best_axis], axis_lower, scale) < best_bin;
    });
    return static_cast<std::uint32_t>(middle - refs.data());
  }

  std::uint32_t split_at_median(std::uint32_t begin, std::uint32_t end, int axis) {
    const std::uint32_t middle = begin + (end - begin) / 2;
    std::nth_element(refs.data() + begin, refs.data() + middle, refs.data() + end,
                     [axis](const Ref& a, const Ref& b) { return a.centroid[axis] < b.centroid[axis]; });
    return middle;
  }

  template <typename Bin>
  static void grow(Bin& into, const Bin& from) {
    into.count += from.count;
    for (int k = 0; k < 3; ++k) {
      into.lower[k] = std::min(into.lower[k], from.lower[k]);
      into.upper[k] = std::max(into.upper[k], from.upper[k]);
    }
  }

  // Clamped in float: a NaN or infinite centroid, from a shape at infinity,
  // has no int value.
  static int bin_of(float centroid, float lower, float scale) {
    const float bin = (centroid - lower) * scale;
    if (!(bin >= 1.0f)) return 0;
    if (bin >= static_cast<float>(kBinCount - 1)) return kBinCount - 1;
    return static_cast<int>(bin);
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
  nodes.clear();
  primitives.clear();
  loose.clear();
  is_built = false;
}

void Bvh::build(const std::vector<std::unique_ptr<Shape>>& shapes) {
  clear();
  std::vector<Primitive> unordered;
  std::vector<Builder::Ref> refs;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const Shape& shape = *shapes[i];
    const int index = static_cast<int>(i);
    Primitive p{shape.position, shape.position, shape.position, shape.position, 0.0f, -1, index};
    Box box;
    double static_pad = 0.0;
    double error_scale = 0.0;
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
      error_scale = kSphereReachError;
    } else if (typeid(shape) == typeid(Triangle)) {
      const auto& triangle = static_cast<const Triangle&>(shape);
      p.kind = Triangle::kKind;
      p.p0 = triangle.p0;
      p.p1 = triangle.p1;
      p.p2 = triangle.p2;
      bounded = is_bounded(p.p0) && is_bounded(p.p1) && is_bounded(p.p2);
      box.add(p.p0);
      box.add(p.p1);
      box.add(p.p2);
      static_pad = triangle_static_pad(box, p.p0, p.p1, p.p2);
      error_scale = triangle_reach_error(p.p0, p.p1, p.p2);
    } else if (typeid(shape) == typeid(Rectangle)) {
      const auto& rectangle = static_cast<const Rectangle&>(shape);
      p.kind = Rectangle::kKind;
      p.p0 = rectangle.p0;
      p.p1 = rectangle.p1;
      p.p2 = rectangle.p2;
      p.p3 = rectangle.p3;
      bounded = is_bounded(p.p0) && is_bounded(p.p1) && is_bounded(p.p2) && is_bounded(p.p3);
      box.add(p.p0);
      box.add(p.p1);
      box.add(p.p2);
      box.add(p.p3);
      static_pad = std::max(triangle_static_pad(box, p.p0, p.p1, p.p2),
                            triangle_static_pad(box, p.p0, p.p3, p.p2));
      error_scale = std::max(triangle_reach_error(p.p0, p.p1, p.p2),
                             triangle_reach_error(p.p0, p.p3, p.p2));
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
    ref.error_scale = round_up(error_scale);
    ref.primitive = static_cast<std::uint32_t>(unordered.size());
    unordered.push_back(p);
    refs.push_back(ref);
  }
  if (!refs.empty()) {
    Builder(refs).build(0, static_cast<std::uint32_t>(refs.size()), 0, nodes);
    primitives.reserve(refs.size());
    for (const Builder::Ref& ref : refs) primitives.push_back(unordered[ref.primitive]);
  }
  is_built = true;
}

ShapeHit Bvh::nearest(const Vec3f& orig, const Vec3f& dir) const {
  ShapeHit best{std::numeric_limits<float>::max(), -1};
  if (!nodes.empty()) traverse(orig, dir, best);
  for (const LooseShape& s : loose) {
    float t;
    if (s.shape->ray_intersect(orig, dir, t) && closer(t, s.index, best)) best = ShapeHit{t, s.index};
  }
  return best;
}

bool Bvh::hits(const Primitive& p, const Vec3f& orig, const Vec3f& dir, float& t) {
  switch (p.kind) {
    case Sphere::kKind:
      return sphere_intersect(p.p0, p.radius, orig, dir, t);
    case Triangle::kKind:
      return triangle_intersect(p.p0, p.p1, p.p2, orig, dir, t);
    default:
      return rectangle_intersect(p.p0, p.p1, p.p2, p.p3, orig, dir, t);
  }
}

void Bvh::traverse(const Vec3f& orig, const Vec3f& dir, ShapeHit& best) const {
  const float o[3] = {orig.x(), orig.y(), orig.z()};
  float inv[3];
  bool negative[3];
  for (int a = 0; a < 3; ++a) {
    inv[a] = 1.0f / dir[a];
    negative[a] = std::signbit(inv[a]);
  }
  // Bounds the distance from the origin to any bounded shape.
  const Node& root = nodes.front();
  float reach2 = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float far = std::max(std::fabs(o[a] - root.lower[a]), std::fabs(o[a] - root.upper[a]));
    reach2 += far * far;
  }
  const float reach = std::sqrt(reach2) * kReachSlack;

  // A distance that is NaN (an origin on a slab face with a zero direction
  // component, or a NaN origin) leaves the interval alone: the ray is kept.
  const auto enters = [&](const Node& node, float limit, float& t_enter) {
    const float grow = reach * node.error_scale;
    float t_near = 0.0f;
    float t_far = limit;
    for (int a = 0; a < 3; ++a) {
      const float lower = node.lower[a] - grow;
      const float upper = node.upper[a] + grow;
      const float t0 = ((negative[a] ? upper : lower) - o[a]) * inv[a];
      const float t1 = ((negative[a] ? lower : upper) - o[a]) * inv[a] * kDistanceSlack;
      if (t0 > t_near) t_near = t0;
      if (t1 < t_far) t_far = t1;
    }
    t_enter = t_near;
    return t_near <= t_far;
  };

  struct Pending {
    std::uint32_t node;
    float t_enter;
  };
  Pending stack[kMaxTreeDepth];
  int top = 0;
  // Boxes entered at the best distance are still visited: an earlier shape
  // wins a tie.
  float limit = best.distance * kDistanceSlack;
  float t_enter;
  if (!enters(root, limit, t_enter)) return;
  std::uint32_t current = 0;
  for (;;) {
    const Node& node = nodes[current];
    if (node.count > 0) {
      for (std::uint32_t i = node.offset, end = node.offset + node.count; i < end; ++i) {
        const Primitive& p = primitives[i];
        float t;
        if (hits(p, orig, dir, t) && closer(t, p.index, best)) {
          best = ShapeHit{t, p.index};
          limit = best.distance * kDistanceSlack;
        }
      }
    } else {
      std::uint32_t near_child = current + 1;
      std::uint32_t far_child = node.offset;
      float t_near_child, t_far_child;
      const bool hit_near = enters(nodes[near_child], limit, t_near_child);
      const bool hit_far = enters(nodes[far_child], limit, t_far_child);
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
