#include "fan_index.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace lumivex {

namespace {

// Room for the rounding of the doubles the bound is worked out in: far
// above their unit roundoff, far below anything the bound adds up to.
constexpr double kDoubleRoom = 1e-12;

Vec3d minus(const Vec3d& a, const Vec3d& b) { return {{a[0] - b[0], a[1] - b[1], a[2] - b[2]}}; }

Vec3d plus(const Vec3d& a, const Vec3d& b) { return {{a[0] + b[0], a[1] + b[1], a[2] + b[2]}}; }

Vec3d cross3(const Vec3d& a, const Vec3d& b) {
  return {{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}};
}

// Each member's angle about axis, seen from the apex towards the middle of
// its other two corners.
std::vector<double> angles_about(const Vec3d& axis, const std::vector<Vec3d>& middles) {
  const Vec3d helper = std::fabs(axis[0]) < 0.6 ? Vec3d{{1.0, 0.0, 0.0}} : Vec3d{{0.0, 1.0, 0.0}};
  Vec3d first = cross3(axis, helper);
  const double length = length3(first);
  for (double& c : first) c /= length;
  const Vec3d second = cross3(axis, first);
  std::vector<double> angles;
  angles.reserve(middles.size());
  for (const Vec3d& m : middles) angles.push_back(std::atan2(dot3(m, second), dot3(m, first)));
  return angles;
}

}  // namespace

void FanIndex::clear() {
  fans.clear();
  nodes.clear();
}

// Step 17: each member's terms, from its float corner and edges. The tree
// runs over the members in their order about the apex, starting after the
// widest gap between them, so that each node holds neighbours and the
// members on either side of the apex part at the root.
std::uint32_t FanIndex::add(const Fan& fan) {
  Filed filed;
  filed.apex = to_double(fan.apex);
  filed.slip = 0.0;
  filed.magnitude = std::fabs(filed.apex[0]) + std::fabs(filed.apex[1]) + std::fabs(filed.apex[2]);
  for (int a = 0; a < 3; ++a) {
    filed.lower[a] = fan.lower[a];
    filed.upper[a] = fan.upper[a];
    filed.magnitude += std::max(std::fabs(double{fan.lower[a]}), std::fabs(double{fan.upper[a]}));
  }
  std::vector<Node> leaves;
  std::vector<Vec3d> middles;
  leaves.reserve(fan.members.size());
  middles.reserve(fan.members.size());
  // The members' normals, each turned to the side of those before it.
  Vec3d side{{0.0, 0.0, 0.0}};
  for (const Member& m : fan.members) {
    const Vec3d p0 = to_double(m.p0), e1 = to_double(m.e1), e2 = to_double(m.e2);
    const Vec3d corners[3] = {p0, plus(p0, e1), plus(p0, e2)};
    const int apex = m.apex_corner;
    // The apex of a member measured from another corner lies where its float
    // edge ends, a rounding away from the shared vertex.
    const double slip = length3(minus(corners[apex], filed.apex));
    filed.slip = std::max(filed.slip, slip * kRoundUp);
    Node leaf;
    Vec3d normal = unit_normal(m.e1, m.e2);
    if (dot3(normal, side) < 0.0)
      for (double& c : normal) c = -c;
    side = plus(side, normal);
    leaf.normal_low = leaf.normal_high = normal;
    leaf.det_slack = m.error.det_slack;
    leaf.low = minus(corners[(apex + 1) % 3], filed.apex);
    leaf.high = minus(corners[(apex + 2) % 3], filed.apex);
    leaf.floor_scale = m.error.floor_scale;
    leaf.listed_floor_scale = m.error.listed_floor_scale;
    leaf.angle_scale = m.error.angle_scale;
    // Measured from its apex, a member's reported hits stray along its
    // length but hardly across it; measured from another corner, they stay
    // close to the whole triangle.
    const double length1 = length3(e1), length2 = length3(e2);
    const double across = length3(minus(e1, e2));
    const double spread = apex == 0 ? 2.0 * across : length1 + length2;
    leaf.spread = spread * kRoundUp;
    leaf.spread_rel = (apex == 0 ? spread / std::min(length1, length2) : 2.0) * kRoundUp;
    leaf.length = std::max({length3(leaf.low), length3(leaf.high), slip}) * kRoundUp;
    leaf.spread_rel_length = leaf.spread_rel * leaf.length * kRoundUp;
    leaf.spread_length = leaf.spread * leaf.length * kRoundUp;
    leaf.second = kLeaf;
    leaf.primitive = m.primitive;
    leaves.push_back(leaf);
    middles.push_back({{0.5 * (leaf.low[0] + leaf.high[0]), 0.5 * (leaf.low[1] + leaf.high[1]),
                        0.5 * (leaf.low[2] + leaf.high[2])}});
  }
  const double side_length = length3(side);
  const Vec3d axis =
      side_length > 0.0
          ? Vec3d{{side[0] / side_length, side[1] / side_length, side[2] / side_length}}
          : Vec3d{{0.0, 0.0, 1.0}};
  const std::vector<double> angles = angles_about(axis, middles);
  std::vector<std::size_t> order(leaves.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return angles[a] < angles[b]; });
  std::size_t start = 0;
  double widest = angles[order.front()] + 2.0 * 3.141592653589793 - angles[order.back()];
  for (std::size_t i = 1; i < order.size(); ++i)
    if (angles[order[i]] - angles[order[i - 1]] > widest) {
      widest = angles[order[i]] - angles[order[i - 1]];
      start = i;
    }
  std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(start), order.end());
  std::vector<Node> ordered;
  ordered.reserve(order.size());
  for (const std::size_t i : order) ordered.push_back(leaves[i]);
  filed.root = build_node(ordered, 0, ordered.size());
  fans.push_back(filed);
  return static_cast<std::uint32_t>(fans.size() - 1);
}

std::uint32_t FanIndex::build_node(const std::vector<Node>& leaves, std::size_t begin,
                                   std::size_t end) {
  const auto position = static_cast<std::uint32_t>(nodes.size());
  if (end - begin == 1) {
    nodes.push_back(leaves[begin]);
    return position;
  }
  nodes.emplace_back();
  const std::size_t middle = begin + (end - begin) / 2;
  build_node(leaves, begin, middle);
  const std::uint32_t second = build_node(leaves, middle, end);
  Node node{};
  Box box, normals;
  for (const std::uint32_t child : {position + 1, second}) {
    const Node& c = nodes[child];
    box.add(c.low);
    box.add(c.high);
    normals.add(c.normal_low);
    normals.add(c.normal_high);
    node.det_slack = std::max(node.det_slack, c.det_slack);
    node.floor_scale = std::max(node.floor_scale, c.floor_scale);
    node.listed_floor_scale = std::max(node.listed_floor_scale, c.listed_floor_scale);
    node.angle_scale = std::max(node.angle_scale, c.angle_scale);
    node.spread_rel = std::max(node.spread_rel, c.spread_rel);
    node.spread = std::max(node.spread, c.spread);
    node.length = std::max(node.length, c.length);
    node.spread_rel_length = std::max(node.spread_rel_length, c.spread_rel_length);
    node.spread_length = std::max(node.spread_length, c.spread_length);
  }
  node.low = box.lower;
  node.high = box.upper;
  node.normal_low = normals.lower;
  node.normal_high = normals.upper;
  node.second = second;
  nodes[position] = node;
  return position;
}

// Step 17 for one ray: the plane through the apex and the ray, and what
// the bound of how far a member's reported hit strays takes from the ray.
FanIndex::Query FanIndex::query(const Filed& fan, const Vec3f& orig, const Vec3f& dir,
                                bool listed) const {
  Query q{};
  const Vec3d o = to_double(orig), d = to_double(dir);
  const Vec3d from_apex = minus(o, fan.apex);
  const Vec3d across = cross3(from_apex, d);
  const double across_length = length3(across);
  const double dir_length = length3(d);
  const double from_apex_length = length3(from_apex);
  // R bounds |O - p0| for every member, whose corners the box holds.
  double reach2 = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double far = std::max(std::fabs(o[a] - fan.lower[a]), std::fabs(o[a] - fan.upper[a]));
    reach2 += far * far;
  }
  q.reach = std::sqrt(reach2) * (1.0 + 1e-6);
  q.dir = d;
  q.listed = listed;
  // The computed normal is off by a few units of roundoff of |O - A| |D|.
  const double normal_error = 1e-14 * from_apex_length * dir_length;
  q.apex_distance = (across_length - normal_error) / dir_length * (1.0 - kDoubleRoom);
  for (int a = 0; a < 3; ++a) q.normal[a] = across[a] / across_length;
  q.tilt_margin = kDoubleRoom * (1.0 + from_apex_length * dir_length / across_length);
  // The test measures from O' = p0 + fl(O - p0), within u R of O.
  q.corner_room = kDoubleRoom * fan.magnitude;
  q.off_plane = roundoff(1.0001) * q.reach + fan.slip + q.corner_room;
  q.prune = q.apex_distance > 0.0 && std::isfinite(q.tilt_margin) && std::isfinite(q.reach);
  return q;
}

}  // namespace lumivex
