#include "bvh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "padded_ray.h"
#include "ray_slack.h"
#include "shape_candidates.h"
#include "simd.h"
#include "tree_builder.h"

namespace lumivex {

namespace {

using simd::Float4;

// Packet rays share a lookup of grazing members while their directions lie
// this close to their mean; wider, the shared lookup finds too many.
constexpr float kSharedLookupSpread = 0.01f;

bool closer(float t, int index, const ShapeHit& best) {
  return t < best.distance || (t == best.distance && index < best.index);
}

}  // namespace

void Bvh::clear() {
  wide_nodes.clear();
  eight_lane_nodes.clear();
  primitives.clear();
  loose.clear();
  grazing.clear();
  grazing_fans.clear();
  fans.clear();
  spheres.clear();
  shape_list = nullptr;
  is_built = false;
}

// Each shape is read once into a candidate; those in the tree are referenced
// by one box or by the boxes of their pieces, which the tree is built over;
// the grazing ones are also filed by their normals (docs/hierarchy-bounds.md,
// steps 9, 10, 12 and 13).
void Bvh::build(const std::vector<std::unique_ptr<Shape>>& shapes,
                const std::vector<GrazingIndex::Anchor>& anchors, bool keep_for_cameras) {
  clear();
  shape_list = &shapes;
  avx2 = avx2_wanted && simd::has_avx2();
  ShapeCandidates candidates(shapes);
  std::vector<TreeRef> refs = candidates.place();
  for (const int index : candidates.loose())
    loose.push_back(LooseShape{shapes[static_cast<std::size_t>(index)].get(), index});
  if (!refs.empty()) {
    primitives.resize(refs.size());
    std::vector<std::uint8_t> by_normal(refs.size());
    const LeafGather gather_leaf = [&](std::uint32_t begin, std::uint32_t end) {
      return candidates.gather_leaf(refs, begin, end, primitives, by_normal);
    };
    const LeafPrefetch prefetch_leaf = [&](std::uint32_t begin, std::uint32_t end) {
      candidates.prefetch_leaf(refs, begin, end);
    };
    const bool eight_lanes =
        eight_lanes_wanted ? *eight_lanes_wanted && simd::has_avx2() : simd::eight_lanes_faster();
    if (eight_lanes)
      eight_lane_nodes = build_wide_tree<WideNode8>(refs, gather_leaf, prefetch_leaf);
    else
      wide_nodes = build_wide_tree<WideNode>(refs, gather_leaf, prefetch_leaf);
    // What only the tree's build read goes before the members are filed.
    std::vector<TreeRef>().swap(refs);
    candidates.gather_fans(fans);
    std::vector<GrazingIndex::Member> members, fan_members;
    candidates.file_by_kind(primitives, by_normal, spheres, members, fan_members);
    std::vector<std::uint8_t>().swap(by_normal);
    grazing.build(std::move(members), anchors, keep_for_cameras);
    grazing_fans.build(std::move(fan_members));
  }
  is_built = true;
}

GrazingIndex::AnchoredList Bvh::camera_list(const Vec3f& camera) const {
  return grazing.list_from(camera);
}

// Inlined into the traversal, which would otherwise save and restore its per-ray
// registers around every call.
[[gnu::always_inline]] inline bool Bvh::hits(const Primitive& p, const Vec3f& orig,
                                             const Vec3f& dir, float& t) {
  switch (p.kind) {
    case PrimitiveKind::kTriangle: return triangle_intersect_edges(p.p0, p.e1, p.e2, orig, dir, t);
    case PrimitiveKind::kSphere: return sphere_intersect(p.p0, p.radius, orig, dir, t);
    case PrimitiveKind::kRectangle:
      return rectangle_intersect_edges(p.p0, p.e1, p.e2, p.e3, orig, dir, t);
    case PrimitiveKind::kFan: return false;
  }
  return false;
}

template <typename OnHit>
bool Bvh::test_fan(std::uint32_t fan, const Vec3f& orig, const Vec3f& dir, OnHit on_hit) const {
  return fans.visit(fan, orig, dir, [&](const FanIndex::Member& m) {
    float t;
    return triangle_intersect_edges(m.p0, m.e1, m.e2, orig, dir, t) && on_hit(m.index, t);
  });
}

// Every ray looks up the fans whose band holds its direction; a ray an
// anchor serves tests the anchor's short list of grazing members; any other
// looks the members up by its direction.
template <typename OnHit>
bool Bvh::test_grazing(const Vec3f& orig, const Vec3f& dir,
                       const GrazingIndex::AnchoredList* camera, OnHit on_hit, bool& listed) const {
  listed = false;
  if (test_grazing_fans(orig, dir, on_hit)) return true;
  const auto test = [&](std::uint32_t primitive) {
    const Primitive& p = primitives[primitive];
    float t;
    return hits(p, orig, dir, t) && on_hit(p.index, t);
  };
  bool served;
  const bool stopped = test_anchored(orig, dir, camera, test, served, listed);
  return served ? stopped : look_up_grazing(dir, test);
}

// The members a lookup finds lie anywhere in memory: each is asked for as
// it is found, and tested a batch at a time.
template <typename Test>
bool Bvh::look_up_grazing(const Vec3f& dir, Test test) const {
  constexpr int kBatch = 32;
  std::uint32_t found[kBatch];
  int count = 0;
  const auto test_found = [&] {
    for (int i = 0; i < count; ++i)
      if (test(found[i])) return true;
    count = 0;
    return false;
  };
  return grazing.visit(dir, [&](std::uint32_t primitive) {
    __builtin_prefetch(&primitives[primitive]);
    found[count++] = primitive;
    return count == kBatch && test_found();
  }) || test_found();
}

template <typename OnHit>
bool Bvh::test_grazing_fans(const Vec3f& orig, const Vec3f& dir, OnHit on_hit) const {
  return grazing_fans.visit(dir, [&](std::uint32_t fan) {
    return test_fan(static_cast<std::uint32_t>(primitives[fan].index), orig, dir, on_hit);
  });
}

template <typename Test>
bool Bvh::test_anchored(const Vec3f& orig, const Vec3f& dir,
                        const GrazingIndex::AnchoredList* camera, Test test, bool& served,
                        bool& listed) const {
  served = listed = false;
  float along;
  const GrazingIndex::AnchoredList* list = grazing.list_of(orig, dir, camera, along);
  if (list == nullptr) return false;
  const bool stopped = grazing.visit_list(*list, along, dir, served, test);
  listed = served && GrazingIndex::lists_all(*list);
  return stopped;
}

// The tree's bounds hold for directions of unit length within rounding and
// shorter (docs/hierarchy-bounds.md, step 12). No shape's test reports a hit
// along a NaN direction, and no bounded one along an infinite direction;
// along a zero direction only spheres around the origin can be hit. A longer
// direction tests every shape.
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

ShapeHit Bvh::nearest(const Vec3f& orig, const Vec3f& dir, float max_distance,
                      const GrazingIndex::AnchoredList* camera) const {
  ShapeHit best{max_distance, -1};
  // Boxes entered at the best distance are still visited: an earlier shape
  // wins a tie.
  float limit = best.distance * kDistanceSlack;
  const auto keep_nearest = [&](int index, float t) {
    if (closer(t, index, best)) {
      best = ShapeHit{t, index};
      limit = best.distance * kDistanceSlack;
    }
    return false;
  };
  if (search_without_tree(orig, dir, keep_nearest)) return best;
  if (has_tree()) {
    bool listed;
    test_grazing(orig, dir, camera, keep_nearest, listed);
    traverse_widest<true>(orig, dir, listed, limit, keep_nearest);
  }
  for (const LooseShape& s : loose) {
    float t;
    if (s.shape->ray_intersect(orig, dir, t)) keep_nearest(s.index, t);
  }
  return best;
}

bool Bvh::any_hit(const Vec3f& orig, const Vec3f& dir, float max_distance,
                  const std::function<bool(float)>& accepts,
                  const GrazingIndex::AnchoredList* camera) const {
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
  if (has_tree()) {
    float limit = max_distance * kDistanceSlack;
    bool listed;
    if (!test_grazing(orig, dir, camera, blocks, listed))
      traverse_widest<false>(orig, dir, listed, limit, blocks);
  }
  return found;
}

// The packet's rays whose directions the tree's bounds cover; each other ray
// is answered here, as search_without_tree answers it.
template <typename OnHit>
simd::LaneBits Bvh::rays_for_tree(const RayPacket& packet, OnHit on_hit) const {
  simd::LaneBits rays = 0;
  for (int r = 0; r < packet.count; ++r) {
    const auto ray_hit = [&](int index, float t) { return on_hit(r, index, t); };
    if (!search_without_tree(packet.orig[r], packet.dir[r], ray_hit)) rays |= 1u << r;
  }
  return rays;
}

// Rays an anchor serves test its list one by one. The others look the
// members up together while their directions lie within
// kSharedLookupSpread of their mean: one lookup widened by their spread,
// whose members are then tested by the rays whose own band holds them. The
// widening covers the float arithmetic of the spread and of the dot
// products with ample room.
template <typename OnHit>
simd::LaneBits Bvh::test_grazing(const RayPacket& packet, simd::LaneBits rays,
                                 const GrazingIndex::AnchoredList* camera, OnHit on_hit,
                                 simd::LaneBits& listed) const {
  listed = 0;
  if (!grazing_fans.empty())
    for (simd::LaneBits m = rays; m != 0; m = simd::without_lowest_lane(m)) {
      const int r = simd::lowest_lane(m);
      const auto ray_hit = [&](int index, float t) { return on_hit(r, index, t); };
      if (test_grazing_fans(packet.orig[r], packet.dir[r], ray_hit)) rays &= ~(1u << r);
    }
  if (grazing.empty() || rays == 0) return rays;
  // Tests a member for ray r; true when the ray is done.
  const auto tester = [&](int r) {
    return [&, r](std::uint32_t primitive) {
      const Primitive& p = primitives[primitive];
      float t;
      return hits(p, packet.orig[r], packet.dir[r], t) && on_hit(r, p.index, t);
    };
  };
  simd::LaneBits going = rays;
  simd::LaneBits shared = rays;
  for (simd::LaneBits m = rays; m != 0; m = simd::without_lowest_lane(m)) {
    const int r = simd::lowest_lane(m);
    bool served, ray_listed;
    const bool stopped =
        test_anchored(packet.orig[r], packet.dir[r], camera, tester(r), served, ray_listed);
    if (!served) continue;
    if (ray_listed) listed |= 1u << r;
    shared &= ~(1u << r);
    if (stopped) going &= ~(1u << r);
  }
  if (shared == 0) return going;
  Vec3f sum(0.0f, 0.0f, 0.0f);
  for (simd::LaneBits m = shared; m != 0; m = simd::without_lowest_lane(m))
    sum += packet.dir[simd::lowest_lane(m)];
  const float sum_length = length(sum);
  const Vec3f center = sum_length > 0.0f ? Vec3f(sum / sum_length) : sum;
  float spread = 0.0f;
  for (simd::LaneBits m = shared; m != 0; m = simd::without_lowest_lane(m))
    spread = std::max(spread, length(packet.dir[simd::lowest_lane(m)] - center));
  if (!(spread <= kSharedLookupSpread)) {
    for (simd::LaneBits m = shared; m != 0; m = simd::without_lowest_lane(m)) {
      const int r = simd::lowest_lane(m);
      if (look_up_grazing(packet.dir[r], tester(r))) going &= ~(1u << r);
    }
    return going;
  }
  // The directions four rays to a group of lanes.
  constexpr int kGroups = (RayPacket::kMaxRays + 3) / 4;
  Float4 d[kGroups][3];
  for (int g = 0; g < kGroups; ++g)
    for (int a = 0; a < 3; ++a) {
      alignas(16) float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int r = 4 * g; r < std::min(packet.count, 4 * g + 4); ++r)
        lanes[r - 4 * g] = packet.dir[r][a];
      d[g][a] = Float4::load(lanes);
    }
  grazing.visit_near(
      center, spread * kReachSlack + kAcrossSlack,
      [&](std::uint32_t primitive, const float* normal, float band) {
        // The same comparison as a lookup for one ray makes.
        simd::LaneBits in_band = 0;
        for (int g = 0; g < kGroups; ++g) {
          const Float4 along = abs(d[g][0] * Float4(normal[0]) + d[g][1] * Float4(normal[4]) +
                                   d[g][2] * Float4(normal[8]));
          in_band |= lane_bits(along < Float4(band)) << (4 * g);
        }
        for (simd::LaneBits m = shared & in_band; m != 0; m = simd::without_lowest_lane(m)) {
          const int r = simd::lowest_lane(m);
          if (tester(r)(primitive)) {
            shared &= ~(1u << r);
            going &= ~(1u << r);
          }
        }
        return shared == 0;
      });
  return going;
}

void Bvh::nearest(const RayPacket& packet, ShapeHit* hits_out,
                  const GrazingIndex::AnchoredList* camera) const {
  float limits[RayPacket::kMaxRays];
  for (int r = 0; r < packet.count; ++r) {
    hits_out[r] = ShapeHit{packet.max_distance[r], -1};
    limits[r] = hits_out[r].distance * kDistanceSlack;
  }
  const auto keep_nearest = [&](int r, int index, float t) {
    if (closer(t, index, hits_out[r])) {
      hits_out[r] = ShapeHit{t, index};
      limits[r] = t * kDistanceSlack;
    }
    return false;
  };
  const simd::LaneBits rays = rays_for_tree(packet, keep_nearest);
  if (has_tree() && rays != 0) {
    simd::LaneBits listed;
    test_grazing(packet, rays, camera, keep_nearest, listed);
    traverse_widest<true>(packet, rays, listed, limits, keep_nearest);
  }
  for (simd::LaneBits m = rays; m != 0; m = simd::without_lowest_lane(m)) {
    const int r = simd::lowest_lane(m);
    for (const LooseShape& s : loose) {
      float t;
      if (s.shape->ray_intersect(packet.orig[r], packet.dir[r], t)) keep_nearest(r, s.index, t);
    }
  }
}

void Bvh::any_hit(const RayPacket& packet, const std::function<bool(int, float)>& accepts,
                  bool* found, const GrazingIndex::AnchoredList* camera) const {
  for (int r = 0; r < packet.count; ++r) found[r] = false;
  const auto blocks = [&](int r, int, float t) {
    found[r] = t < packet.max_distance[r] && accepts(r, t);
    return found[r];
  };
  simd::LaneBits rays = rays_for_tree(packet, blocks);
  for (simd::LaneBits m = rays; m != 0; m = simd::without_lowest_lane(m)) {
    const int r = simd::lowest_lane(m);
    for (const LooseShape& s : loose) {
      float t;
      if (s.shape->ray_intersect(packet.orig[r], packet.dir[r], t) && blocks(r, s.index, t)) {
        rays &= ~(1u << r);
        break;
      }
    }
  }
  if (!has_tree()) return;
  simd::LaneBits listed;
  rays = test_grazing(packet, rays, camera, blocks, listed);
  if (rays == 0) return;
  float limits[RayPacket::kMaxRays];
  for (int r = 0; r < packet.count; ++r) limits[r] = packet.max_distance[r] * kDistanceSlack;
  traverse_widest<false>(packet, rays, listed, limits, blocks);
}

namespace {

// Puts waiting on stack[first, top) at its place by entry, so that those
// children lie farthest deepest and the nearest is popped first.
template <typename Pending, typename Entry>
void push_farthest_deepest(Pending* stack, int first, int& top, const Pending& waiting,
                           Entry entry) {
  int slot = top++;
  for (; slot > first && entry(stack[slot - 1]) < entry(waiting); --slot)
    stack[slot] = stack[slot - 1];
  stack[slot] = waiting;
}

}  // namespace

template <typename OnHit>
bool Bvh::test_primitive(const Primitive& p, const Vec3f& orig, const Vec3f& dir,
                         OnHit on_hit) const {
  if (p.kind == PrimitiveKind::kFan)
    return test_fan(static_cast<std::uint32_t>(p.index), orig, dir, on_hit);
  float t;
  return hits(p, orig, dir, t) && on_hit(p.index, t);
}

template <bool kNearestFirst, typename Node, typename OnHit>
void Bvh::traverse(const std::vector<Node>& nodes, const RayPacket& packet, simd::LaneBits rays,
                   simd::LaneBits listed, float* limits, OnHit on_hit) const {
  using Lanes = typename LanesOf<Node>::type;
  constexpr int kLanes = Node::kLanes;
  using simd::lowest_lane;
  using simd::without_lowest_lane;
  PaddedRay<Node> padded[RayPacket::kMaxRays];
  for (simd::LaneBits m = rays; m != 0; m = simd::without_lowest_lane(m)) {
    const int r = simd::lowest_lane(m);
    padded[r] = PaddedRay<Node>(packet.orig[r], packet.dir[r], ((listed >> r) & 1u) != 0);
  }
  // Rays from one point whose directions run the same way along each axis,
  // as a camera's neighbouring rays do, see each node's planes alike: those
  // are taken once per node.
  const int first_ray = lowest_lane(rays);
  bool shared_planes = true;
  for (simd::LaneBits m = without_lowest_lane(rays); m != 0; m = without_lowest_lane(m)) {
    const int r = lowest_lane(m);
    shared_planes = shared_planes && padded[r].shares_near_sides(padded[first_ray]) &&
                    std::memcmp(&packet.orig[r], &packet.orig[first_ray], sizeof(Vec3f)) == 0;
  }
  // A child waiting, with the rays that entered it and their entry
  // distances.
  struct Pending {
    std::uint32_t child;
    std::uint32_t count;
    simd::LaneBits rays;
    float nearest_entry;
    float t_enter[RayPacket::kMaxRays];
  };
  Pending stack[(kLanes - 1) * kMaxTreeDepth + kLanes];
  int top = 0;
  // The next child waiting with a ray still going on; nearest first, a ray
  // whose limit has passed the child's entry is dropped from it.
  const auto pop = [&](Pending& next) {
    while (top > 0) {
      next = stack[--top];
      next.rays &= rays;
      if (kNearestFirst)
        for (simd::LaneBits m = next.rays; m != 0; m = simd::without_lowest_lane(m)) {
          const int r = simd::lowest_lane(m);
          if (!(next.t_enter[r] <= limits[r])) next.rays &= ~(1u << r);
        }
      if (next.rays != 0) return true;
    }
    return false;
  };
  std::uint32_t current = 0;
  simd::LaneBits current_rays = rays;
  for (;;) {
    const Node& node = nodes[current];
    // Per child, the rays that enter it and their entry distances, and the
    // nearest of those distances.
    alignas(32) float t_enter[RayPacket::kMaxRays][kLanes];
    simd::LaneBits ray_children[RayPacket::kMaxRays] = {};
    if (shared_planes) {
      const OriginPlanes<Node> planes = padded[lowest_lane(current_rays)].planes(node);
      for (simd::LaneBits m = current_rays; m != 0; m = simd::without_lowest_lane(m)) {
        const int r = simd::lowest_lane(m);
        Lanes entry;
        ray_children[r] = padded[r].enters(node, planes, limits[r], entry);
        entry.store(t_enter[r]);
      }
    } else {
      for (simd::LaneBits m = current_rays; m != 0; m = simd::without_lowest_lane(m)) {
        const int r = simd::lowest_lane(m);
        Lanes entry;
        ray_children[r] = padded[r].enters(node, limits[r], entry);
        entry.store(t_enter[r]);
      }
    }
    // Only the children some ray entered are gathered: the work per node
    // grows with them, not with the node's width.
    simd::LaneBits children = 0;
    for (simd::LaneBits m = current_rays; m != 0; m = simd::without_lowest_lane(m))
      children |= ray_children[simd::lowest_lane(m)];
    Pending next;
    if (children == 0) {
      if (!pop(next)) return;
    } else {
      // The child with the nearest entry is taken next; the others wait,
      // farthest deepest.
      const int first = top;
      for (simd::LaneBits m = children; m != 0; m = simd::without_lowest_lane(m)) {
        const int k = simd::lowest_lane(m);
        Pending entered;
        entered.child = node.index(k);
        entered.count = node.leaf_size(k);
        entered.rays = 0;
        entered.nearest_entry = std::numeric_limits<float>::infinity();
        for (simd::LaneBits n = current_rays; n != 0; n = simd::without_lowest_lane(n)) {
          const int r = simd::lowest_lane(n);
          entered.t_enter[r] = t_enter[r][k];
          if ((ray_children[r] >> k) & 1u) {
            entered.rays |= 1u << r;
            entered.nearest_entry = std::min(entered.nearest_entry, t_enter[r][k]);
          }
        }
        if (kNearestFirst) {
          push_farthest_deepest(stack, first, top, entered,
                                [](const Pending& pending) { return pending.nearest_entry; });
        } else {
          stack[top++] = entered;
        }
      }
      next = stack[--top];
    }
    while (next.count > 0) {
      for (std::uint32_t i = next.child, end = next.child + next.count; i < end; ++i) {
        const Primitive& p = primitives[i];
        for (simd::LaneBits m = next.rays; m != 0; m = simd::without_lowest_lane(m)) {
          const int r = simd::lowest_lane(m);
          if (test_primitive(p, packet.orig[r], packet.dir[r], [&](int index, float distance) {
                return on_hit(r, index, distance);
              })) {
            rays &= ~(1u << r);
            next.rays &= ~(1u << r);
          }
        }
        if (next.rays == 0) break;
      }
      if (rays == 0 || !pop(next)) return;
    }
    current = next.child;
    current_rays = next.rays;
  }
}

template <bool kNearestFirst, typename OnHit>
void Bvh::traverse_widest(const Vec3f& orig, const Vec3f& dir, bool listed, float& limit,
                          OnHit on_hit) const {
#ifdef LUMIVEX_SIMD_AVX2
  if (!eight_lane_nodes.empty())
    return traverse_avx2<kNearestFirst>(eight_lane_nodes, orig, dir, listed, limit, on_hit);
  if (avx2) return traverse_avx2<kNearestFirst>(wide_nodes, orig, dir, listed, limit, on_hit);
#endif
  traverse<kNearestFirst>(wide_nodes, orig, dir, listed, limit, on_hit);
}

template <bool kNearestFirst, typename OnHit>
void Bvh::traverse_widest(const RayPacket& packet, simd::LaneBits rays, simd::LaneBits listed,
                          float* limits, OnHit on_hit) const {
#ifdef LUMIVEX_SIMD_AVX2
  if (!eight_lane_nodes.empty())
    return traverse_avx2<kNearestFirst>(eight_lane_nodes, packet, rays, listed, limits, on_hit);
  if (avx2) return traverse_avx2<kNearestFirst>(wide_nodes, packet, rays, listed, limits, on_hit);
#endif
  traverse<kNearestFirst>(wide_nodes, packet, rays, listed, limits, on_hit);
}

#ifdef LUMIVEX_SIMD_AVX2
// Flattened, so that the traversal and its lane arithmetic are compiled
// into these functions for AVX2.
template <bool kNearestFirst, typename Node, typename OnHit>
LUMIVEX_AVX2 [[gnu::flatten]] void Bvh::traverse_avx2(const std::vector<Node>& nodes,
                                                      const Vec3f& orig, const Vec3f& dir,
                                                      bool listed, float& limit,
                                                      OnHit on_hit) const {
  traverse<kNearestFirst>(nodes, orig, dir, listed, limit, on_hit);
}

template <bool kNearestFirst, typename Node, typename OnHit>
LUMIVEX_AVX2 [[gnu::flatten]] void Bvh::traverse_avx2(const std::vector<Node>& nodes,
                                                      const RayPacket& packet, simd::LaneBits rays,
                                                      simd::LaneBits listed, float* limits,
                                                      OnHit on_hit) const {
  traverse<kNearestFirst>(nodes, packet, rays, listed, limits, on_hit);
}
#endif

template <bool kNearestFirst, typename Node, typename OnHit>
void Bvh::traverse(const std::vector<Node>& nodes, const Vec3f& orig, const Vec3f& dir, bool listed,
                   float& limit, OnHit on_hit) const {
  using Lanes = typename LanesOf<Node>::type;
  constexpr int kLanes = Node::kLanes;
  const PaddedRay<Node> ray(orig, dir, listed);
  const auto enters = [&](const Node& node, Lanes& t_enter) {
    return ray.enters(node, limit, t_enter);
  };

  struct Pending {
    std::uint32_t child;
    std::uint32_t count;
    float t_enter;
  };
  // Each wide node on the way down leaves all but one child behind.
  Pending stack[(kLanes - 1) * kMaxTreeDepth + kLanes];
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
  using simd::lowest_lane;
  using simd::without_lowest_lane;
  std::uint32_t current = 0;
  for (;;) {
    const Node& node = nodes[current];
    Lanes t_enter_lanes;
    simd::LaneBits mask = enters(node, t_enter_lanes);
    Pending next;
    if (mask == 0) {
      if (!pop(next)) return;
    } else if (!kNearestFirst) {
      // Any order serves: the first child entered is taken next.
      const int first = lowest_lane(mask);
      next = Pending{node.index(first), node.leaf_size(first), 0.0f};
      for (mask = without_lowest_lane(mask); mask != 0; mask = without_lowest_lane(mask)) {
        const int k = lowest_lane(mask);
        stack[top++] = Pending{node.index(k), node.leaf_size(k), 0.0f};
      }
    } else {
      alignas(32) float t_enter[kLanes];
      t_enter_lanes.store(t_enter);
      const auto entry = [&](int k) {
        return Pending{node.index(k), node.leaf_size(k), t_enter[k]};
      };
      // The nearest child entered is taken next; the others wait on the
      // stack, farthest deepest.
      int nearest = lowest_lane(mask);
      mask = without_lowest_lane(mask);
      if (mask != 0 && without_lowest_lane(mask) == 0) {
        int other = lowest_lane(mask);
        if (t_enter[other] < t_enter[nearest]) std::swap(nearest, other);
        stack[top++] = entry(other);
        mask = 0;
      }
      next = entry(nearest);
      if (mask != 0) {
        const int first = top;
        for (mask |= 1u << nearest; mask != 0; mask = without_lowest_lane(mask)) {
          push_farthest_deepest(stack, first, top, entry(lowest_lane(mask)),
                                [](const Pending& pending) { return pending.t_enter; });
        }
        next = stack[--top];
      }
    }
    while (next.count > 0) {
      for (std::uint32_t i = next.child, end = next.child + next.count; i < end; ++i) {
        if (test_primitive(primitives[i], orig, dir, on_hit)) return;
      }
      if (!pop(next)) return;
    }
    current = next.child;
  }
}

}  // namespace lumivex
