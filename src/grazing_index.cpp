#include "grazing_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "directed_rounding.h"
#include "error_bounds.h"
#include "thread_pool.h"

namespace lumivex {

namespace {

// A leaf's blocks lie together and are read in one run, which costs less
// than the levels of nodes that smaller leaves would add above them.
constexpr std::size_t kLeafMembers = 64;
// Covers the rounding of the float normals and axes and of the float dot
// products a lookup takes, for directions of length up to 1 + 1e-6
// (docs/hierarchy-bounds.md, step 9).
constexpr double kLookupSlack = 1e-5;
// Step 15: the float band's dot product rounds by less than this.
constexpr double kBandDotSlack = 1e-6;
// Step 15: the plane offset's factor 1.01 and the along's 1.0111, each with
// room for the rounding of the bound and for directions of unit length
// within kAnchoredLengthSlack.
constexpr double kOffsetFactor = 1.01;
constexpr double kAlongFactor = 1.0111;
// Step 15: only directions whose squared length lies this close to 1 are
// served by an anchor.
constexpr double kAnchoredLengthSlack = 1e-4;

}  // namespace

namespace {

// The cone of the normals of members[begin, end): normals of either sign
// are the same plane, so each is summed on the side of the first, and the
// widest angle from the axis is taken once from the smallest cosine.
NormalCone cone_of_normals(const std::vector<GrazingIndex::Member>& members, std::size_t begin,
                           std::size_t end) {
  Vec3d sum{{0.0, 0.0, 0.0}};
  for (std::size_t i = begin; i < end; ++i) {
    const double sign = dot3(members[i].normal, members[begin].normal) < 0.0 ? -1.0 : 1.0;
    for (int a = 0; a < 3; ++a) sum[a] += sign * members[i].normal[a];
  }
  const double length = std::sqrt(dot3(sum, sum));
  NormalCone cone;
  cone.axis = members[begin].normal;
  if (length > 0.0)
    for (int a = 0; a < 3; ++a) cone.axis[a] = sum[a] / length;
  double least_cosine = 1.0;
  for (std::size_t i = begin; i < end; ++i)
    least_cosine = std::min(least_cosine, std::fabs(dot3(cone.axis, members[i].normal)));
  cone.cos_spread = least_cosine;
  cone.sin_spread = std::sqrt(std::max(0.0, 1.0 - least_cosine * least_cosine));
  return cone;
}

// The largest |dir . axis| at which a direction comes into the band of some
// member of members[begin, end), whose normals lie in cone: a member is
// come into where dir lies within its band of the plane perpendicular to it,
// and so within spread + asin(band) of the plane perpendicular to the axis.
float axis_band_of(const NormalCone& cone, const std::vector<GrazingIndex::Member>& members,
                   std::size_t begin, std::size_t end) {
  double widest_band = 0.0;
  for (std::size_t i = begin; i < end; ++i) widest_band = std::max(widest_band, members[i].band);
  const double angle = std::acos(cone.cos_spread) +
                       std::asin(std::min(1.0, widest_band + kLookupSlack)) + kLookupSlack;
  return angle < kHalfPi ? round_up(std::sin(angle) + kLookupSlack) : 2.0f;
}

}  // namespace

void GrazingIndex::clear() {
  nodes.clear();
  blocks.clear();
  anchored.clear();
  kept_members.clear();
  most_listed_blocks = 0;
  anchored_budget = 0;
}

void GrazingIndex::build(std::vector<Member> members, const std::vector<Anchor>& anchors,
                         bool keep_members) {
  clear();
  if (members.empty()) return;
  // A list is read no further than its first block past the budget, and
  // the tree will have no more blocks than members to look up.
  const auto looked_up = static_cast<std::size_t>(std::count_if(
      members.begin(), members.end(), [](const Member& m) { return !m.listed_only; }));
  most_listed_blocks = budget_for(looked_up) + 1;
  if (keep_members && members.size() <= kMostAnchoredMembers) kept_members = members;
  // The lists are made one after the other: made side by side, what each
  // thread frees in making them stays with that thread's memory, and a
  // large index would peak higher.
  if (members.size() <= kMostAnchoredMembers)
    for (std::size_t k = 0; k < anchors.size() && k < kMostAnchors; ++k)
      anchored.push_back(anchored_list(members, anchors[k], most_listed_blocks));
  // The median splits read the normals turned to the positive side of their
  // largest coordinate, so that both signs of a plane sort together.
  for (Member& m : members) {
    int largest = 0;
    for (int a = 1; a < 3; ++a)
      if (std::fabs(m.normal[a]) > std::fabs(m.normal[largest])) largest = a;
    if (m.normal[largest] < 0.0)
      for (double& c : m.normal) c = -c;
  }
  // Only the members filed for every ray are looked up.
  members.erase(
      std::remove_if(members.begin(), members.end(), [](const Member& m) { return m.listed_only; }),
      members.end());
  if (!members.empty()) build_tree(members);
  anchored_budget = budget_for(blocks.size());
}

// A lookup visits about as many blocks as the square root of their count
// times a few, and a steeper bound for the listed members saves about a few
// dozen; an anchored list longer than that is not worth it.
std::size_t GrazingIndex::budget_for(std::size_t tree_blocks) {
  return 48 + static_cast<std::size_t>(4.0 * std::sqrt(static_cast<double>(tree_blocks)));
}

// Up to four members as the lanes of a block, with their listed bands or
// the bands they are looked up with.
GrazingIndex::Block GrazingIndex::block_of(const Member* const* lanes, std::size_t count,
                                           bool listed) {
  Block block;
  for (std::size_t lane = 0; lane < 4; ++lane) {
    const bool used = lane < count;
    for (int a = 0; a < 3; ++a)
      block.normal[a][lane] = used ? static_cast<float>(lanes[lane]->normal[a])
                                   : std::numeric_limits<float>::quiet_NaN();
    block.band[lane] =
        used ? round_up((listed ? lanes[lane]->listed_band : lanes[lane]->band) + kLookupSlack)
             : 0.0f;
    block.primitive[lane] = used ? lanes[lane]->primitive : 0;
  }
  return block;
}

void GrazingIndex::fill_blocks(Tree& tree, const std::vector<Member>& members, std::size_t begin,
                               std::size_t end) {
  for (std::size_t first = begin; first < end; first += 4) {
    const Member* lanes[4];
    const std::size_t count = std::min<std::size_t>(4, end - first);
    for (std::size_t lane = 0; lane < count; ++lane) lanes[lane] = &members[first + lane];
    tree.blocks.push_back(block_of(lanes, count, false));
  }
}

// A member's test can report a hit only for a ray that runs almost in its
// plane (docs/hierarchy-bounds.md, step 15): for a ray that passes within
// spread of the anchor A, along from its origin, only if
//   |n.(A - p0)| - 1.01 (L + |A - p0|) w - spread (1 + 1.01 w) <= along (1.0111 w + band),
// with w = band + det_slack + 2u. Each member is listed from the along at
// which it starts to matter, and left out beyond the anchor's most_along.
GrazingIndex::AnchoredList GrazingIndex::anchored_list(const std::vector<Member>& members,
                                                       const Anchor& anchor,
                                                       std::size_t most_blocks) {
  const Vec3d point = to_double(anchor.point);
  const double spread = anchor.spread;
  std::vector<std::pair<float, std::uint32_t>> order;
  const bool rays_start_here = anchor.most_along == 0.0f;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    if (m.listed_only && !rays_start_here) continue;
    const Vec3d corner{{m.corner[0], m.corner[1], m.corner[2]}};
    Vec3d offset;
    for (int a = 0; a < 3; ++a) offset[a] = point[a] - corner[a];
    const double distance = length3(offset);
    // The float band a lookup compares with, and the rounding of its dot
    // product.
    const double band =
        static_cast<double>(round_up((rays_start_here ? m.listed_band : m.band) + kLookupSlack)) +
        kBandDotSlack;
    const double w = band + m.det_slack + roundoff(2);
    const double excess = std::fabs(dot3(m.normal, offset)) -
                          kOffsetFactor * (static_cast<double>(m.edge_sum) + distance) * w -
                          spread * (1.0 + kOffsetFactor * w) -
                          kDoubleRoom * (distance + length3(point) + length3(corner));
    const double start = excess > 0.0 ? excess / (kAlongFactor * w + band) : 0.0;
    // A NaN start keeps the member from the first along on.
    if (!(start > static_cast<double>(anchor.most_along)))
      order.emplace_back(std::isnan(start) ? 0.0f : round_down(start),
                         static_cast<std::uint32_t>(i));
  }
  // Only the members nearest the front of the order are kept, as they would
  // be in the whole order sorted.
  if (order.size() > 4 * most_blocks) {
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(4 * most_blocks),
                     order.end());
    order.resize(4 * most_blocks);
  }
  std::sort(order.begin(), order.end());
  AnchoredList list{anchor, {}, {}};
  list.blocks.reserve((order.size() + 3) / 4);
  list.first_along.reserve((order.size() + 3) / 4);
  for (std::size_t first = 0; first < order.size(); first += 4) {
    const Member* lanes[4];
    const std::size_t count = std::min<std::size_t>(4, order.size() - first);
    for (std::size_t lane = 0; lane < count; ++lane)
      lanes[lane] = &members[order[first + lane].second];
    list.blocks.push_back(block_of(lanes, count, rays_start_here));
    list.first_along.push_back(order[first].first);
  }
  return list;
}

// Only directions of unit length within kAnchoredLengthSlack are served.
bool GrazingIndex::serves_direction(const Vec3f& dir) {
  const Vec3d d = to_double(dir);
  const double length2 = dot3(d, d);
  return length2 >= 1.0 - kAnchoredLengthSlack && length2 <= 1.0 + kAnchoredLengthSlack;
}

GrazingIndex::AnchoredList GrazingIndex::list_from(const Vec3f& point) const {
  return anchored_list(kept_members, Anchor{point, 0.0f, 0.0f}, most_listed_blocks);
}

const GrazingIndex::AnchoredList* GrazingIndex::list_of(const Vec3f& orig, const Vec3f& dir,
                                                        const AnchoredList* extra,
                                                        float& along) const {
  if (extra != nullptr && orig == extra->anchor.point && serves_direction(dir)) {
    along = 0.0f;
    return extra;
  }
  const int anchor = anchor_of(orig, dir, along);
  return anchor < 0 ? nullptr : &anchored[static_cast<std::size_t>(anchor)];
}

// The ray passes the anchor A at its closest at along = (A - O).D / D.D,
// within |A - O - D along| of it; both are taken in double, with room for
// its rounding.
int GrazingIndex::anchor_of(const Vec3f& orig, const Vec3f& dir, float& along) const {
  if (anchored.empty() || !serves_direction(dir)) return -1;
  const Vec3d d = to_double(dir);
  const double length2 = dot3(d, d);
  for (std::size_t k = 0; k < anchored.size(); ++k) {
    const Anchor& anchor = anchored[k].anchor;
    if (orig == anchor.point) {
      along = 0.0f;
      return static_cast<int>(k);
    }
    // Any room for rounding exceeds a most_along of 0: only rays from the
    // point.
    if (anchor.most_along == 0.0f) continue;
    Vec3d offset;
    for (int a = 0; a < 3; ++a) offset[a] = static_cast<double>(anchor.point[a]) - orig[a];
    const double t = dot3(offset, d) / length2;
    Vec3d miss;
    for (int a = 0; a < 3; ++a) miss[a] = offset[a] - d[a] * t;
    const double room = kDoubleRoom * (length3(offset) + 1.0);
    const double farthest = std::fabs(t) + room;
    if (length3(miss) + room <= static_cast<double>(anchor.spread) &&
        farthest <= static_cast<double>(anchor.most_along)) {
      along = round_up(farthest);
      return static_cast<int>(k);
    }
  }
  return -1;
}

// Splits members[begin, end) into up to four groups, halving twice at the
// median of the widest coordinate of their normals; bounds[k] and
// bounds[k + 1] delimit group k. Returns the number of groups.
int GrazingIndex::split_in_four(std::vector<Member>& members, std::size_t begin, std::size_t end,
                                std::size_t (&bounds)[5]) {
  const auto halve = [&](std::size_t first, std::size_t last) {
    std::array<double, 3> lower{{2.0, 2.0, 2.0}}, upper{{-2.0, -2.0, -2.0}};
    for (std::size_t i = first; i < last; ++i)
      for (int a = 0; a < 3; ++a) {
        lower[a] = std::min(lower[a], members[i].normal[a]);
        upper[a] = std::max(upper[a], members[i].normal[a]);
      }
    int widest = 0;
    for (int a = 1; a < 3; ++a)
      if (upper[a] - lower[a] > upper[widest] - lower[widest]) widest = a;
    const std::size_t middle = first + (last - first) / 2;
    std::nth_element(
        members.begin() + static_cast<std::ptrdiff_t>(first),
        members.begin() + static_cast<std::ptrdiff_t>(middle),
        members.begin() + static_cast<std::ptrdiff_t>(last),
        [widest](const Member& a, const Member& b) { return a.normal[widest] < b.normal[widest]; });
    return middle;
  };
  bounds[0] = begin;
  if (end - begin <= kLeafMembers) {
    bounds[1] = end;
    return 1;
  }
  bounds[2] = halve(begin, end);
  bounds[1] = halve(begin, bounds[2]);
  bounds[3] = halve(bounds[2], end);
  bounds[4] = end;
  return 4;
}

// The node over members[begin, end): the cones of its groups, with no
// children yet.
GrazingIndex::Node GrazingIndex::node_over(const std::vector<Member>& members,
                                           const std::size_t (&bounds)[5], int groups) {
  Node node;
  for (int k = 0; k < 4; ++k) {
    for (int a = 0; a < 3; ++a) node.axis[a][k] = 0.0f;
    node.axis_band[k] = -1.0f;
    node.child[k] = kNoChild;
    node.count[k] = 0;
  }
  for (int k = 0; k < groups; ++k) {
    if (bounds[k] == bounds[k + 1]) continue;
    const NormalCone cone = cone_of_normals(members, bounds[k], bounds[k + 1]);
    for (int a = 0; a < 3; ++a) node.axis[a][k] = static_cast<float>(cone.axis[a]);
    node.axis_band[k] = axis_band_of(cone, members, bounds[k], bounds[k + 1]);
  }
  return node;
}

// Builds the subtree of members[first, last) below lane k of node: its
// blocks, or a child node and what lies below it.
void GrazingIndex::build_lane(Tree& tree, std::vector<Member>& members, std::size_t first,
                              std::size_t last, Node& node, int k) {
  if (last - first <= kLeafMembers) {
    node.child[k] = static_cast<std::uint32_t>(tree.blocks.size());
    fill_blocks(tree, members, first, last);
    node.count[k] = static_cast<std::uint32_t>(tree.blocks.size()) - node.child[k];
  } else {
    node.child[k] = static_cast<std::uint32_t>(tree.nodes.size());
    tree.nodes.emplace_back();
    build_node(tree, members, first, last, node.child[k]);
  }
}

// Writes the node over members[begin, end) as tree.nodes[position], with
// the subtrees of its lanes after it.
void GrazingIndex::build_node(Tree& tree, std::vector<Member>& members, std::size_t begin,
                              std::size_t end, std::uint32_t position) {
  std::size_t bounds[5];
  const int groups = split_in_four(members, begin, end, bounds);
  Node node = node_over(members, bounds, groups);
  for (int k = 0; k < groups; ++k)
    if (bounds[k] != bounds[k + 1]) build_lane(tree, members, bounds[k], bounds[k + 1], node, k);
  tree.nodes[position] = node;
}

// The root's lanes take disjoint ranges of the members, so many members
// build their subtrees side by side, each into a tree of its own, which are
// then laid out one after the other, as one thread would lay them out.
// Takes the members' memory.
void GrazingIndex::build_tree(std::vector<Member>& members) {
  Tree whole;
  whole.nodes.emplace_back();
  if (members.size() < kMinPartItems) {
    build_node(whole, members, 0, members.size(), 0);
  } else {
    std::size_t bounds[5];
    const int groups = split_in_four(members, 0, members.size(), bounds);
    Node root = node_over(members, bounds, groups);
    std::array<Tree, 4> parts;
    // Each lane's subtree is numbered within its own part, from 0.
    std::array<Node, 4> lanes;
    lanes.fill(root);
    run_in_parallel(static_cast<std::size_t>(groups), [&](std::size_t k) {
      if (bounds[k] == bounds[k + 1]) return;
      // A leaf split from a larger group holds over a quarter of a leaf's
      // most members, and leaves at most three lanes of its blocks empty.
      const std::size_t count = bounds[k + 1] - bounds[k];
      parts[k].blocks.reserve(count / 4 + 3 * count / (kLeafMembers / 4) / 4 + 1);
      build_lane(parts[k], members, bounds[k], bounds[k + 1], lanes[k], static_cast<int>(k));
    });
    // The members go before the parts are laid out, which copies them.
    std::vector<Member>().swap(members);
    std::size_t node_count = whole.nodes.size(), block_count = 0;
    for (const Tree& part : parts) {
      node_count += part.nodes.size();
      block_count += part.blocks.size();
    }
    whole.nodes.reserve(node_count);
    whole.blocks.reserve(block_count);
    for (int k = 0; k < groups; ++k) {
      if (bounds[k] == bounds[k + 1]) continue;
      const auto node_offset = static_cast<std::uint32_t>(whole.nodes.size());
      const auto block_offset = static_cast<std::uint32_t>(whole.blocks.size());
      const bool leaf = lanes[k].count[k] != 0;
      root.child[k] = lanes[k].child[k] + (leaf ? block_offset : node_offset);
      root.count[k] = lanes[k].count[k];
      for (Node& node : parts[k].nodes)
        for (int lane = 0; lane < 4; ++lane)
          if (node.child[lane] != kNoChild)
            node.child[lane] += node.count[lane] != 0 ? block_offset : node_offset;
      whole.nodes.insert(whole.nodes.end(), parts[k].nodes.begin(), parts[k].nodes.end());
      whole.blocks.insert(whole.blocks.end(), parts[k].blocks.begin(), parts[k].blocks.end());
      parts[k] = Tree{};
    }
    whole.nodes[0] = root;
  }
  nodes = std::move(whole.nodes);
  blocks = std::move(whole.blocks);
}

}  // namespace lumivex
