#include "grazing_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error_bounds.h"

namespace lumivex {

namespace {

constexpr std::size_t kLeafMembers = 16;
// Covers the rounding of the float normals and axes and of the float dot
// products a lookup takes, for directions of length up to 1 + 1e-6
// (docs/hierarchy-bounds.md, step 9).
constexpr double kLookupSlack = 1e-5;

}  // namespace

// The axis of the members below a lane and how close to perpendicular to it
// a direction must come to reach one of their bands.
struct GrazingIndex::Cone {
  std::array<double, 3> axis;
  float reach;

  static Cone around(const std::vector<Member>& members, std::size_t begin, std::size_t end) {
    // Normals of either sign are the same plane: each is summed on the side
    // of the first.
    std::array<double, 3> sum{{0.0, 0.0, 0.0}};
    double widest_band = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      const double sign = dot3(members[i].normal, members[begin].normal) < 0.0 ? -1.0 : 1.0;
      for (int a = 0; a < 3; ++a) sum[a] += sign * members[i].normal[a];
      widest_band = std::max(widest_band, members[i].band);
    }
    const double length = std::sqrt(dot3(sum, sum));
    Cone cone{members[begin].normal, 1.0f};
    if (length > 0.0)
      for (int a = 0; a < 3; ++a) cone.axis[a] = sum[a] / length;
    double spread = 0.0;
    for (std::size_t i = begin; i < end; ++i)
      spread =
          std::max(spread, std::acos(std::min(1.0, std::fabs(dot3(cone.axis, members[i].normal)))));
    // A member is reached where dir lies within its band of the plane
    // perpendicular to it, and so within spread + asin(band) of the plane
    // perpendicular to the axis.
    const double angle =
        spread + std::asin(std::min(1.0, widest_band + kLookupSlack)) + kLookupSlack;
    cone.reach = angle < kHalfPi ? round_up(std::sin(angle) + kLookupSlack) : 2.0f;
    return cone;
  }
};

void GrazingIndex::clear() {
  nodes.clear();
  blocks.clear();
}

void GrazingIndex::build(std::vector<Member> members) {
  clear();
  if (members.empty()) return;
  // The median splits read the normals turned to the positive side of their
  // largest coordinate, so that both signs of a plane sort together.
  for (Member& m : members) {
    int largest = 0;
    for (int a = 1; a < 3; ++a)
      if (std::fabs(m.normal[a]) > std::fabs(m.normal[largest])) largest = a;
    if (m.normal[largest] < 0.0)
      for (double& c : m.normal) c = -c;
  }
  nodes.emplace_back();
  build_node(members, 0, members.size(), 0);
}

void GrazingIndex::fill_blocks(const std::vector<Member>& members, std::size_t begin,
                               std::size_t end) {
  for (std::size_t first = begin; first < end; first += 4) {
    Block block;
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const bool used = first + lane < end;
      for (int a = 0; a < 3; ++a)
        block.normal[a][lane] = used ? static_cast<float>(members[first + lane].normal[a])
                                     : std::numeric_limits<float>::quiet_NaN();
      block.band[lane] = used ? round_up(members[first + lane].band + kLookupSlack) : 0.0f;
      block.primitive[lane] = used ? members[first + lane].primitive : 0;
    }
    blocks.push_back(block);
  }
}

// Splits members[begin, end) into up to four groups, halving twice at the
// median of the widest coordinate of their normals, and writes them as the
// lanes of nodes[position].
void GrazingIndex::build_node(std::vector<Member>& members, std::size_t begin, std::size_t end,
                              std::uint32_t position) {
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
  std::size_t bounds[5] = {begin, 0, 0, 0, end};
  int groups = 1;
  if (end - begin > kLeafMembers) {
    bounds[2] = halve(begin, end);
    bounds[1] = halve(begin, bounds[2]);
    bounds[3] = halve(bounds[2], end);
    groups = 4;
  } else {
    bounds[1] = end;
  }
  Node node;
  for (int k = 0; k < 4; ++k) {
    for (int a = 0; a < 3; ++a) node.axis[a][k] = 0.0f;
    node.reach[k] = -1.0f;
    node.child[k] = kNoChild;
    node.count[k] = 0;
  }
  for (int k = 0; k < groups; ++k) {
    const std::size_t first = bounds[k];
    const std::size_t last = groups == 1 ? end : bounds[k + 1];
    if (first == last) continue;
    const Cone cone = Cone::around(members, first, last);
    for (int a = 0; a < 3; ++a) node.axis[a][k] = static_cast<float>(cone.axis[a]);
    node.reach[k] = cone.reach;
    if (last - first <= kLeafMembers) {
      node.child[k] = static_cast<std::uint32_t>(blocks.size());
      fill_blocks(members, first, last);
      node.count[k] = static_cast<std::uint32_t>(blocks.size()) - node.child[k];
    } else {
      node.child[k] = static_cast<std::uint32_t>(nodes.size());
      nodes.emplace_back();
      build_node(members, first, last, node.child[k]);
    }
  }
  nodes[position] = node;
}

}  // namespace lumivex
