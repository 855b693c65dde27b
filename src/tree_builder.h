#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "error_bounds.h"
#include "wide_node.h"

namespace lumivex {

// A box the tree is built over: a primitive's, or a piece of one. The
// builder places it by its centroid, 0.5 lower + 0.5 upper, which it works
// out again where it needs it rather than hold it.
struct TreeRef {
  float lower[3];
  float upper[3];
  std::uint32_t primitive;
};

// Gathers, in leaf order, what the leaf over refs[begin, end) needs and
// returns the error bound of its primitives. Leaves are gathered from
// several threads at once, each over its own range.
using LeafGather = std::function<ErrorBound(std::uint32_t begin, std::uint32_t end)>;
// Asks for the memory that gathering the leaf over refs[begin, end) reads:
// the leaves of a wide node are all asked for before the first of them is
// gathered, so that their reads overlap.
using LeafPrefetch = std::function<void(std::uint32_t begin, std::uint32_t end)>;

// Builds a binary tree over refs by the binned surface-area heuristic,
// summarising the error bounds bottom up, on up to the hardware's threads,
// collapsed into wide nodes (WideNode or WideNode8) as it is split: no
// binary node is stored. The root comes first, and each subtree that one
// thread builds is depth first. refs ends up in leaf order; a wide node's
// leaf child counts from its first primitive position in that order. refs
// must not be empty.
template <typename Node>
std::vector<Node> build_wide_tree(std::vector<TreeRef>& refs, const LeafGather& gather_leaf,
                                  const LeafPrefetch& prefetch_leaf = nullptr);

}  // namespace lumivex
