#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vector_math.h"

namespace lumivex {

// Finds the planes that a ray direction comes close to grazing: every member
// whose |dir . normal| is below its band, for unit directions. Members are
// filed by their normals in a tree of cones, so a lookup visits only the
// cones that reach the thin band of normals perpendicular to the direction,
// and the index takes memory in proportion to its members, however many.
class GrazingIndex {
 public:
  struct Member {
    std::array<double, 3> normal;  // unit length; its sign does not matter
    double band;                   // |dir . normal| below this is grazing
    std::uint32_t primitive;
  };

  void build(std::vector<Member> members);
  void clear();
  bool empty() const { return blocks.empty(); }

  // Calls visit(primitive) for every member, possibly more than once for a
  // rectangle's two halves, whose band holds dir (and for a few members
  // close to it); stops and returns true as soon as visit does.
  template <typename Visit>
  bool visit(const Vec3f& dir, Visit visit) const;

 private:
  // Four cones of normals, a lane each: every member below a lane lies
  // within the lane's cone, and a direction reaches a member's band only
  // where |dir . axis| <= reach.
  struct alignas(16) Node {
    float axis[3][4];
    float reach[4];
    std::uint32_t child[4];  // interior: node; leaf: first block; kNoChild: empty
    std::uint32_t count[4];  // blocks in a leaf, 0 for an interior child
  };
  // Four members, a lane each; unused lanes hold NaN normals, which no
  // direction grazes.
  struct alignas(16) Block {
    float normal[3][4];
    float band[4];
    std::uint32_t primitive[4];
  };
  static constexpr std::uint32_t kNoChild = 0xffffffffu;

  struct Cone;
  void build_node(std::vector<Member>& members, std::size_t begin, std::size_t end, std::uint32_t position);
  void fill_blocks(const std::vector<Member>& members, std::size_t begin, std::size_t end);

  std::vector<Node> nodes;  // the root first
  std::vector<Block> blocks;
};

}  // namespace lumivex

#include <emmintrin.h>

namespace lumivex {

template <typename Visit>
bool GrazingIndex::visit(const Vec3f& dir, Visit visit) const {
  if (blocks.empty()) return false;
  const __m128 d[3] = {_mm_set1_ps(dir.x()), _mm_set1_ps(dir.y()), _mm_set1_ps(dir.z())};
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const auto along = [&](const float (*axis)[4]) {
    return _mm_and_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(d[0], _mm_load_ps(axis[0])), _mm_mul_ps(d[1], _mm_load_ps(axis[1]))),
                                 _mm_mul_ps(d[2], _mm_load_ps(axis[2]))),
                      magnitude);
  };
  // The tree halves its members twice a level, so it is at most 16 levels
  // deep, and each node leaves at most four children on the stack.
  std::uint32_t stack[4 * 17];
  int top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const Node& node = nodes[stack[--top]];
    // A NaN direction reaches no cone.
    int mask = _mm_movemask_ps(_mm_cmple_ps(along(node.axis), _mm_load_ps(node.reach)));
    for (; mask != 0; mask &= mask - 1) {
      const int k = __builtin_ctz(static_cast<unsigned>(mask));
      if (node.count[k] == 0) {
        stack[top++] = node.child[k];
        continue;
      }
      for (std::uint32_t b = node.child[k], end = b + node.count[k]; b < end; ++b) {
        const Block& block = blocks[b];
        int lanes = _mm_movemask_ps(_mm_cmplt_ps(along(block.normal), _mm_load_ps(block.band)));
        for (; lanes != 0; lanes &= lanes - 1)
          if (visit(block.primitive[__builtin_ctz(static_cast<unsigned>(lanes))])) return true;
      }
    }
  }
  return false;
}

}  // namespace lumivex
