#include "tree_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "short_float.h"

namespace lumivex {
namespace {

// Boxes of random sizes scattered in clusters, some of them coinciding.
std::vector<TreeRef> random_refs(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> coord(-100.0f, 100.0f), size(0.0f, 2.0f), near(-3.0f, 3.0f);
  std::vector<TreeRef> refs;
  float cluster[3] = {0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 500 == 0)
      for (float& c : cluster) c = coord(rng);
    TreeRef r;
    for (int a = 0; a < 3; ++a) {
      r.lower[a] = i % 7 == 0 ? cluster[a] : cluster[a] + near(rng);
      r.upper[a] = r.lower[a] + (i % 7 == 0 ? 0.0f : size(rng));
    }
    r.primitive = static_cast<std::uint32_t>(i);
    refs.push_back(r);
  }
  return refs;
}

template <typename Node>
struct Walk {
  const std::vector<Node>& nodes;
  const std::vector<TreeRef>& refs;
  const std::vector<double>& reach_of;  // per primitive
  const std::vector<double>& share_of;  // per primitive
  std::vector<int> covered;             // per leaf position
  int deepest = 0;

  // Checks the wide node at index and everything below it.
  void visit(std::uint32_t index, int depth) {
    ASSERT_LT(index, nodes.size());
    deepest = std::max(deepest, depth);
    const Node& node = nodes[index];
    for (int k = 0; k < Node::kLanes; ++k) {
      if (node.child[k] == kNoChild) continue;
      std::vector<std::uint32_t> below;
      if (node.leaf_size(k) > 0) {
        for (std::uint32_t i = node.index(k); i < node.index(k) + node.leaf_size(k); ++i) {
          ASSERT_LT(i, refs.size());
          ++covered[i];
          below.push_back(i);
        }
      } else {
        visit(node.child[k], depth + 1);
        collect(node.child[k], below);
      }
      for (const std::uint32_t i : below) {
        for (int a = 0; a < 3; ++a) {
          ASSERT_LE(node.bounds[0][a][k], refs[i].lower[a]);
          ASSERT_GE(node.bounds[1][a][k], refs[i].upper[a]);
        }
        ASSERT_GE(static_cast<double>(from_short_float(node.edge_term[k])),
                  reach_of[refs[i].primitive]);
        ASSERT_GE(static_cast<double>(from_short_float(node.growth_share[k])),
                  share_of[refs[i].primitive]);
      }
    }
  }

  // The leaf positions below the wide node at index.
  void collect(std::uint32_t index, std::vector<std::uint32_t>& below) const {
    const Node& node = nodes[index];
    for (int k = 0; k < Node::kLanes; ++k) {
      if (node.child[k] == kNoChild) continue;
      if (node.leaf_size(k) > 0) {
        for (std::uint32_t i = node.index(k); i < node.index(k) + node.leaf_size(k); ++i)
          below.push_back(i);
      } else {
        collect(node.child[k], below);
      }
    }
  }
};

// Small trees, one leaf, and trees large enough to be built on several
// threads, the largest with its top nodes split on two threads at once, of
// nodes four and eight wide: every ref lies in the box of each node above
// it, every leaf position is gathered and reached exactly once, and each
// node's error data bounds that of every primitive below it.
template <typename Node>
void expect_every_ref_in_each_box_above_it_and_in_one_leaf() {
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{300},
                                  std::size_t{40000}, std::size_t{150000}}) {
    SCOPED_TRACE(std::to_string(count) + " refs, nodes " + std::to_string(Node::kLanes) + " wide");
    std::vector<TreeRef> refs = random_refs(count, static_cast<unsigned>(count));
    std::vector<double> reach_of(count), share_of(count);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> reach(0.0, 10.0), share(1e-3, 1.5);
    for (double& r : reach_of) r = reach(rng);
    for (double& s : share_of) s = share(rng);
    std::vector<int> gathered(count, 0);
    const std::vector<Node> nodes =
        build_wide_tree<Node>(refs, [&](std::uint32_t begin, std::uint32_t end) {
          ErrorBound bound;
          bound.growth_share = 0.0;
          for (std::uint32_t i = begin; i < end; ++i) {
            ++gathered[i];
            bound.edge_term = std::max(bound.edge_term, reach_of[refs[i].primitive]);
            bound.growth_share = std::max(bound.growth_share, share_of[refs[i].primitive]);
          }
          return bound;
        });
    EXPECT_EQ(std::count(gathered.begin(), gathered.end(), 1), static_cast<std::ptrdiff_t>(count));
    std::vector<std::uint32_t> primitives;
    for (const TreeRef& r : refs) primitives.push_back(r.primitive);
    std::sort(primitives.begin(), primitives.end());
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(primitives[i], i);

    Walk<Node> walk{nodes, refs, reach_of, share_of, std::vector<int>(count, 0)};
    walk.visit(0, 1);
    EXPECT_EQ(std::count(walk.covered.begin(), walk.covered.end(), 1),
              static_cast<std::ptrdiff_t>(count));
    EXPECT_LE(walk.deepest, kMaxTreeDepth);
  }
}

TEST(TreeBuilder, EveryRefLiesInEachBoxAboveItAndInOneLeaf) {
  expect_every_ref_in_each_box_above_it_and_in_one_leaf<WideNode>();
  expect_every_ref_in_each_box_above_it_and_in_one_leaf<WideNode8>();
}

// Eight lanes hold what two levels of four do, or nearly: a large tree of
// nodes eight wide has well under two thirds as many nodes.
TEST(TreeBuilder, NodesEightWideAreFewerThanFourWide) {
  const ErrorBound none;
  const LeafGather gather = [&](std::uint32_t, std::uint32_t) { return none; };
  std::vector<TreeRef> refs = random_refs(40000, 3);
  const std::size_t four = build_wide_tree<WideNode>(refs, gather).size();
  refs = random_refs(40000, 3);
  const std::size_t eight = build_wide_tree<WideNode8>(refs, gather).size();
  EXPECT_LT(eight * 3, four * 2);
}

}  // namespace
}  // namespace lumivex
