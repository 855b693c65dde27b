#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "no_child.h"
#include "vector_math.h"

namespace lumivex {

// Finds the planes that a ray direction comes close to grazing: every member
// whose |dir . normal| is below its band, for unit directions. Members are
// filed by their normals in a tree of cones, so a lookup visits only the
// cones that come near the thin band of normals perpendicular to the direction,
// and the index takes memory in proportion to its members, however many.
//
// A ray can have a hit reported by a grazing member only if it runs almost
// in the member's plane. Rays that pass through one point, as camera rays
// and shadow rays do, are therefore served by anchors: for each anchor point
// the members whose planes pass close enough to it, in the order of how far
// along a ray from it they can matter, so that such a ray tests a short list
// instead of looking up the tree.
class GrazingIndex {
 public:
  struct Member {
    std::array<double, 3> normal;  // unit length; its sign does not matter
    double band;                   // |dir . normal| below this is grazing
    std::uint32_t primitive;
    // Where the member's plane lies: a corner, the length of its two edges
    // from that corner and its determinant's rounding per unit of normal,
    // both rounded up.
    std::array<float, 3> corner;
    float edge_sum;
    float det_slack;
    // Filed only for the anchors rays start from (most_along 0), not looked
    // up.
    bool listed_only;
    // The band those anchors list it with, at least band.
    double listed_band;
  };

  // A point that the rays it serves pass within spread of, at most
  // most_along from their origins along them. An anchor of most_along 0, which rays start
  // from, also lists the members filed only for such anchors.
  struct Anchor {
    Vec3f point;
    float spread;
    float most_along;
  };
  // Anchors beyond this many, or for more members than kMostAnchoredMembers,
  // are not kept: each costs about 20 bytes a member.
  static constexpr std::size_t kMostAnchors = 4;
  static constexpr std::size_t kMostAnchoredMembers = std::size_t{1} << 22;

  // Four members, a lane each; unused lanes hold NaN normals, which no
  // direction grazes.
  struct alignas(16) Block {
    float normal[3][4];
    float band[4];
    std::uint32_t primitive[4];
  };

  // An anchor's members, in blocks, the members whose planes pass nearer to
  // it first; first_along[b] is where along a ray block b starts to matter.
  struct AnchoredList {
    Anchor anchor;
    std::vector<Block> blocks;
    std::vector<float> first_along;
  };

  // keep_members keeps a copy of the members, so that lists for anchors
  // known only later, such as a camera's, can be made.
  void build(std::vector<Member> members, const std::vector<Anchor>& anchors = {},
             bool keep_members = false);
  // The list of an anchor rays start from, at point, made as build makes
  // the lists of its anchors; one that serves no ray unless the members
  // were kept.
  AnchoredList list_from(const Vec3f& point) const;
  void clear();
  bool empty() const { return blocks.empty() && anchored.empty(); }

  // Calls visit(primitive) for every member, possibly more than once for a
  // rectangle's two halves, whose band holds dir (and for a few members
  // close to it); stops and returns true as soon as visit does.
  template <typename Visit>
  bool visit(const Vec3f& dir, Visit visit) const {
    return visit_near(
        dir, 0.0f, [&](std::uint32_t primitive, const float*, float) { return visit(primitive); });
  }

  // Calls visit(primitive, normal, band) for every member whose band holds
  // some unit direction within widen of center (and for a few more), with the
  // member's normal (three floats, a lane apart) and band as a lookup
  // compares them; stops and returns true as soon as visit does.
  template <typename Visit>
  bool visit_near(const Vec3f& center, float widen, Visit visit) const;

  // For a unit direction, the first anchor that the ray from orig along dir
  // passes within its spread of, within its most_along; its number, and its
  // distance along the ray in along; -1 when none serves the ray.
  int anchor_of(const Vec3f& orig, const Vec3f& dir, float& along) const;
  // The list that serves the ray from orig along dir: extra's, when given
  // and the ray starts at its point, or an anchor's as anchor_of finds it,
  // with its distance along the ray in along; null when none serves it.
  const AnchoredList* list_of(const Vec3f& orig, const Vec3f& dir, const AnchoredList* extra,
                              float& along) const;
  // Whether list lists the members filed only for anchors rays start from.
  static bool lists_all(const AnchoredList& list) { return list.anchor.most_along == 0.0f; }
  // Whether anchor lists the members filed only for anchors rays start from.
  bool lists_all(int anchor) const {
    return anchored[static_cast<std::size_t>(anchor)].anchor.most_along == 0.0f;
  }

  // Calls visit(primitive) for every member whose band holds dir and which
  // can have a hit reported for a ray that anchor serves with along (and
  // for a few more); stops and returns true as soon as visit does. Sets
  // served to false, and visits nothing, when that list is longer than a
  // lookup by direction: the caller then makes one.
  template <typename Visit>
  bool visit_anchored(int anchor, float along, const Vec3f& dir, bool& served, Visit visit) const;
  // The same for list, of an anchor or from list_from.
  template <typename Visit>
  bool visit_list(const AnchoredList& list, float along, const Vec3f& dir, bool& served,
                  Visit visit) const;

 private:
  // Four cones of normals, a lane each: every member below a lane lies
  // within the lane's cone, and a direction comes into a member's band only
  // where |dir . axis| <= axis_band.
  struct alignas(16) Node {
    float axis[3][4];
    float axis_band[4];
    std::uint32_t child[4];  // interior: node; leaf: first block; kNoChild: empty
    std::uint32_t count[4];  // blocks in a leaf, 0 for an interior child
  };
  // Nodes and blocks as they are built, the root first.
  struct Tree {
    std::vector<Node> nodes;
    std::vector<Block> blocks;
  };

  static bool serves_direction(const Vec3f& dir);
  static Block block_of(const Member* const* lanes, std::size_t count, bool listed);
  static std::size_t budget_for(std::size_t tree_blocks);
  // The anchor's list, up to most_blocks blocks.
  static AnchoredList anchored_list(const std::vector<Member>& members, const Anchor& anchor,
                                    std::size_t most_blocks);
  static int split_in_four(std::vector<Member>& members, std::size_t begin, std::size_t end,
                           std::size_t (&bounds)[5]);
  static Node node_over(const std::vector<Member>& members, const std::size_t (&bounds)[5],
                        int groups);
  static void build_lane(Tree& tree, std::vector<Member>& members, std::size_t first,
                         std::size_t last, Node& node, int k);
  static void build_node(Tree& tree, std::vector<Member>& members, std::size_t begin,
                         std::size_t end, std::uint32_t position);
  static void fill_blocks(Tree& tree, const std::vector<Member>& members, std::size_t begin,
                          std::size_t end);
  void build_tree(std::vector<Member>& members);

  std::vector<Node> nodes;  // the root first
  std::vector<Block> blocks;
  std::vector<AnchoredList> anchored;
  // The members, when build keeps them, and the most blocks a list holds.
  std::vector<Member> kept_members;
  std::size_t most_listed_blocks = 0;
  // The most blocks an anchored list may have a ray test.
  std::size_t anchored_budget = 0;
};

}  // namespace lumivex

#include "simd.h"

namespace lumivex {

template <typename Visit>
bool GrazingIndex::visit_near(const Vec3f& center, float widen, Visit visit) const {
  using simd::Float4;
  if (blocks.empty()) return false;
  const Float4 d[3] = {Float4(center.x()), Float4(center.y()), Float4(center.z())};
  const Float4 spread(widen);
  const auto along = [&](const float(*axis)[4]) {
    return abs(d[0] * Float4::load(axis[0]) + d[1] * Float4::load(axis[1]) +
               d[2] * Float4::load(axis[2]));
  };
  // The tree halves its members twice a level, so it is at most 16 levels
  // deep, and each node leaves at most four children on the stack.
  std::uint32_t stack[4 * 17];
  int top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const Node& node = nodes[stack[--top]];
    // A NaN direction comes near no cone.
    for (simd::LaneBits mask = lane_bits(along(node.axis) <= Float4::load(node.axis_band) + spread);
         mask != 0; mask = simd::without_lowest_lane(mask)) {
      const int k = simd::lowest_lane(mask);
      if (node.count[k] == 0) {
        stack[top++] = node.child[k];
        continue;
      }
      for (std::uint32_t b = node.child[k], end = b + node.count[k]; b < end; ++b) {
        const Block& block = blocks[b];
        for (simd::LaneBits lanes =
                 lane_bits(along(block.normal) < Float4::load(block.band) + spread);
             lanes != 0; lanes = simd::without_lowest_lane(lanes)) {
          const int lane = simd::lowest_lane(lanes);
          if (visit(block.primitive[lane], &block.normal[0][lane], block.band[lane])) return true;
        }
      }
    }
  }
  return false;
}

template <typename Visit>
bool GrazingIndex::visit_anchored(int anchor, float along, const Vec3f& dir, bool& served,
                                  Visit visit) const {
  return visit_list(anchored[static_cast<std::size_t>(anchor)], along, dir, served, visit);
}

template <typename Visit>
bool GrazingIndex::visit_list(const AnchoredList& list, float along, const Vec3f& dir, bool& served,
                              Visit visit) const {
  using simd::Float4;
  const auto count = static_cast<std::size_t>(
      std::upper_bound(list.first_along.begin(), list.first_along.end(), along) -
      list.first_along.begin());
  served = count <= anchored_budget;
  if (!served) return false;
  const Float4 d[3] = {Float4(dir.x()), Float4(dir.y()), Float4(dir.z())};
  for (std::size_t b = 0; b < count; ++b) {
    const Block& block = list.blocks[b];
    const Float4 dot_normal =
        abs(d[0] * Float4::load(block.normal[0]) + d[1] * Float4::load(block.normal[1]) +
            d[2] * Float4::load(block.normal[2]));
    for (simd::LaneBits lanes = lane_bits(dot_normal < Float4::load(block.band)); lanes != 0;
         lanes = simd::without_lowest_lane(lanes))
      if (visit(block.primitive[simd::lowest_lane(lanes)])) return true;
  }
  return false;
}

}  // namespace lumivex
