#pragma once

// The exact hierarchy's facade. Its map (build order, query order, which
// file holds which step, the glossary) is docs/architecture.md.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "fan_index.h"
#include "grazing_index.h"
#include "primitive.h"
#include "shapes.h"
#include "simd.h"
#include "vector_math.h"
#include "wide_node.h"

namespace lumivex {

// The nearest shape along a ray: its position in the shape list, or -1.
struct ShapeHit {
  float distance;
  int index;
};

// Up to kMaxRays rays traced together. Rays that start close together and
// travel in nearly the same direction, as the camera rays of neighbouring
// pixels do, share the lookup of the triangles they nearly graze, and their
// node tests overlap in time.
struct RayPacket {
  static constexpr int kMaxRays = 8;
  int count = 0;
  Vec3f orig[kMaxRays];
  Vec3f dir[kMaxRays];
  float max_distance[kMaxRays];
};

// A bounding volume hierarchy over a shape list whose nearest-hit query
// returns exactly what testing every shape in list order returns: the
// smallest distance and, at equal distances, the shape that comes first.
// Boxes are padded, per ray, by a proven bound of how far from a shape the
// ray can pass when the shape's own float test reports a hit, and entry
// distances lowered by how far off that test's distance can be, so no box is
// culled where that test would report one. Large triangles are also filed by
// the ray directions nearly parallel to them and tested directly by such
// rays, which keeps their boxes tight for all others. Thin triangles that
// share a corner, as a polygon face's do, are looked up by the plane through
// that corner and the ray instead. Shapes whose
// coordinates are not finite, too large to bound, or whose bound stays too
// loose to be of use are kept out of the tree and always tested. The tree is
// built binary and traversed four children at a time, or eight where the
// processor tests eight lanes at once faster. The derivation of the bounds is
// docs/hierarchy-bounds.md.
class Bvh {
 public:
  // Reads the shapes' geometry; the list must outlive every query. Rays
  // passing through one of the anchors (the camera, the lights) find the
  // large triangles they nearly graze in a short list of the anchor's.
  // keep_for_cameras keeps what camera_list needs.
  void build(const std::vector<std::unique_ptr<Shape>>& shapes,
             const std::vector<GrazingIndex::Anchor>& anchors = {}, bool keep_for_cameras = false);
  // For a camera that was no anchor at the build: the list its rays find
  // their grazing triangles in, passed to the queries below as camera. It
  // serves no ray unless the build kept what it needs.
  GrazingIndex::AnchoredList camera_list(const Vec3f& camera) const;
  void clear();
  bool built() const { return is_built; }
  // Whether build() makes the tree's nodes eight children wide where the
  // processor tests eight lanes at once; unless told here, it does where
  // that is the faster width (simd::eight_lanes_faster). Nodes four wide
  // serve every processor. Both give the same answers.
  void use_eight_lanes(bool on) { eight_lanes_wanted = on; }
  // Whether build() lets nodes four wide be tested with the AVX2 encoding of
  // the same lane operations where the processor has it, as it does unless
  // told here. Both give the same answers.
  void use_avx2(bool on) { avx2_wanted = on; }
  // Whether the tree built has nodes eight wide.
  bool eight_lanes() const { return !eight_lane_nodes.empty(); }

  // The nearest hit at a distance below max_distance.
  // Rays from a camera list's point take it as their anchor's.
  ShapeHit nearest(const Vec3f& orig, const Vec3f& dir,
                   float max_distance = std::numeric_limits<float>::max(),
                   const GrazingIndex::AnchoredList* camera = nullptr) const;
  // Whether some shape is hit at a distance below max_distance that accepts
  // approves; stops at the first such hit.
  bool any_hit(const Vec3f& orig, const Vec3f& dir, float max_distance,
               const std::function<bool(float)>& accepts,
               const GrazingIndex::AnchoredList* camera = nullptr) const;

  // For each ray of packet, exactly what nearest() returns for it.
  void nearest(const RayPacket& packet, ShapeHit* hits,
               const GrazingIndex::AnchoredList* camera = nullptr) const;
  // For each ray of packet, exactly what any_hit() returns for it, with
  // accepts(ray, distance).
  void any_hit(const RayPacket& packet, const std::function<bool(int, float)>& accepts, bool* found,
               const GrazingIndex::AnchoredList* camera = nullptr) const;

 private:
  struct LooseShape {
    const Shape* shape;
    int index;
  };

  static bool hits(const Primitive& p, const Vec3f& orig, const Vec3f& dir, float& t);
  // Calls on_hit(index, distance) for each member of fan hit that the fan's
  // lookup finds; true when on_hit asked to stop.
  template <typename OnHit>
  bool test_fan(std::uint32_t fan, const Vec3f& orig, const Vec3f& dir, OnHit on_hit) const;
  // Tests a leaf's primitive on one ray; true once on_hit ends the search.
  template <typename OnHit>
  bool test_primitive(const Primitive& p, const Vec3f& orig, const Vec3f& dir, OnHit on_hit) const;
  // Tests the grazing members nearly parallel to dir; true when on_hit
  // asked to stop.
  // listed tells whether an anchor that lists every filed triangle served
  // the ray.
  template <typename OnHit>
  bool test_grazing(const Vec3f& orig, const Vec3f& dir, const GrazingIndex::AnchoredList* camera,
                    OnHit on_hit, bool& listed) const;
  // Tests the fans whose band holds dir; true when on_hit asked to stop.
  template <typename OnHit>
  bool test_grazing_fans(const Vec3f& orig, const Vec3f& dir, OnHit on_hit) const;
  // Calls test(primitive) for the grazing members whose band holds dir, as
  // the index finds them; true when test asked to stop.
  template <typename Test>
  bool look_up_grazing(const Vec3f& dir, Test test) const;
  // Calls test(primitive) for the list of the anchor, or camera's, that
  // serves the ray, if one does (served), and says whether that list holds
  // every filed triangle (listed); true when test asked to stop.
  template <typename Test>
  bool test_anchored(const Vec3f& orig, const Vec3f& dir, const GrazingIndex::AnchoredList* camera,
                     Test test, bool& served, bool& listed) const;
  // For a direction the tree's bounds do not cover (zero, not finite, or
  // longer than a unit vector), calls on_hit(index, distance) for each shape
  // it can hit and returns true; false for every other direction.
  template <typename OnHit>
  bool search_without_tree(const Vec3f& orig, const Vec3f& dir, OnHit on_hit) const;
  // Calls on_hit(index, distance) for every primitive hit in a box the
  // ray enters below limit, which on_hit may lower; stops when it returns true.
  // Nearest first visits the entered children nearest first and skips those
  // the lowered limit has passed; otherwise they are visited in any order.
  // listed: the ray tested every filed triangle its anchor lists, and takes
  // the nodes' listed floors.
  template <bool kNearestFirst, typename Node, typename OnHit>
  void traverse(const std::vector<Node>& nodes, const Vec3f& orig, const Vec3f& dir, bool listed,
                float& limit, OnHit on_hit) const;
  // traverse over the tree's nodes, eight wide or four; traverse_avx2 is
  // the same compiled for AVX2, which nodes eight wide need and nodes four
  // wide take where the processor has it.
  template <bool kNearestFirst, typename OnHit>
  void traverse_widest(const Vec3f& orig, const Vec3f& dir, bool listed, float& limit,
                       OnHit on_hit) const;
#ifdef LUMIVEX_SIMD_AVX2
  template <bool kNearestFirst, typename Node, typename OnHit>
  LUMIVEX_AVX2 void traverse_avx2(const std::vector<Node>& nodes, const Vec3f& orig,
                                  const Vec3f& dir, bool listed, float& limit, OnHit on_hit) const;
#endif
  // The rays of packet in rays through the tree together, each with its own
  // limit, as traverse does for one; on_hit(ray, index, distance) returns
  // true when that ray is done.
  template <bool kNearestFirst, typename Node, typename OnHit>
  void traverse(const std::vector<Node>& nodes, const RayPacket& packet, simd::LaneBits rays,
                simd::LaneBits listed, float* limits, OnHit on_hit) const;
  template <bool kNearestFirst, typename OnHit>
  void traverse_widest(const RayPacket& packet, simd::LaneBits rays, simd::LaneBits listed,
                       float* limits, OnHit on_hit) const;
#ifdef LUMIVEX_SIMD_AVX2
  template <bool kNearestFirst, typename Node, typename OnHit>
  LUMIVEX_AVX2 void traverse_avx2(const std::vector<Node>& nodes, const RayPacket& packet,
                                  simd::LaneBits rays, simd::LaneBits listed, float* limits,
                                  OnHit on_hit) const;
#endif
  // The rays of packet in rays test the grazing members nearly parallel to
  // them, from an anchor's list or found by one lookup when their
  // directions lie close together; on_hit(ray, index, distance) returns true
  // when that ray is done, and the rays still going on are returned.
  template <typename OnHit>
  simd::LaneBits test_grazing(const RayPacket& packet, simd::LaneBits rays,
                              const GrazingIndex::AnchoredList* camera, OnHit on_hit,
                              simd::LaneBits& listed) const;
  // The rays of packet the tree can answer; the others are answered by
  // search_without_tree through on_hit(ray, index, distance).
  template <typename OnHit>
  simd::LaneBits rays_for_tree(const RayPacket& packet, OnHit on_hit) const;

  // Whether some shape is in the tree, of either width.
  bool has_tree() const { return !wide_nodes.empty() || !eight_lane_nodes.empty(); }

  // The tree, the root first: four wide, or eight wide instead.
  std::vector<WideNode> wide_nodes;
  std::vector<WideNode8> eight_lane_nodes;
  std::optional<bool> eight_lanes_wanted;  // unset: the faster width
  bool avx2_wanted = true;
  bool avx2 = false;                  // whether nodes four wide take the AVX2 traversal
  std::vector<Primitive> primitives;  // in leaf order
  std::vector<LooseShape> loose;      // outside the tree, in list order
  GrazingIndex grazing;
  FanIndex fans;
  // The fans, filed by their normals as wholes; every ray looks them up.
  GrazingIndex grazing_fans;
  std::vector<std::uint32_t> spheres;  // positions in primitives
  const std::vector<std::unique_ptr<Shape>>* shape_list = nullptr;
  bool is_built = false;
};

}  // namespace lumivex
