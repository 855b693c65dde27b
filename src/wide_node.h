#pragma once

// The layout of the tree's nodes as a ray reads them. The builder
// (tree_builder.h) writes them, the padded ray test (padded_ray.h) and the
// traversal (bvh.cpp) read them.

#include <cstdint>

#include "no_child.h"

namespace lumivex {

// Up to kLanes children of the tree that is traversed, each with its box and
// the error data of the primitives below it (see ErrorBound), laid out a
// lane per child so that one ray tests them all at once: four lanes
// (WideNode) everywhere, eight (WideNode8) for processors that test eight
// at once. A lane is made the same way at either width, so that a ray's
// test of it gives the same floats. The error data are short floats (see
// from_short_float), rounded to the safe side, so that a node takes four
// cache lines at four lanes.
template <int Lanes>
struct alignas(64) WideNodeOf {
  static constexpr int kLanes = Lanes;
  float bounds[2][3][kLanes];  // [lower, upper][axis][child]
  float axis[3][kLanes];       // every triangle normal lies within the spread of this axis
  // Interior: the wide node. Leaf: the first primitive, with the number of
  // primitives in the top kLeafSizeBits. Empty: kNoChild.
  std::uint32_t child[kLanes];

  static constexpr int kLeafSizeBits = 3;
  static constexpr int kIndexBits = 32 - kLeafSizeBits;
  static constexpr std::uint32_t kIndexMask = (std::uint32_t{1} << kIndexBits) - 1;
  // The most primitives, and wide nodes, a tree can number.
  static constexpr std::uint32_t kMostIndices = kIndexMask;

  std::uint32_t index(int k) const { return child[k] & kIndexMask; }
  // 0 for an interior child.
  std::uint32_t leaf_size(int k) const { return child[k] >> kIndexBits; }
  void set_leaf(int k, std::uint32_t first, std::uint32_t size) {
    child[k] = first | size << kIndexBits;
  }

  std::uint16_t floor_scale[kLanes];         // triangle error at the smallest accepted determinant
  std::uint16_t listed_floor_scale[kLanes];  // the same for rays an anchor listing every filed
                                             // triangle serves
  std::uint16_t angle_scale[kLanes];         // triangle error per unit of 1 / |dir . normal|
  std::uint16_t det_slack[kLanes];           // rounding of the determinant, in units of |normal|
  std::uint16_t edge_term[kLanes];           // added to half the box's reach: just over a quarter
                                             // of the largest |e1| + |e2|
  std::uint16_t cos_spread[kLanes];          // rounded down
  std::uint16_t sin_spread[kLanes];
  std::uint16_t growth_share[kLanes];  // of the growth the box itself takes; the shift takes
                                       // the whole
};
using WideNode = WideNodeOf<4>;
using WideNode8 = WideNodeOf<8>;

// No tree is deeper than this, so the traversal stack can have a fixed size.
constexpr int kMaxTreeDepth = 128;

}  // namespace lumivex
