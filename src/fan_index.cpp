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

// Each member's place in the turn about axis, seen from the apex towards
// the middle of its other two corners: a number in [0, 4) that grows with
// the angle, as the angle would but without its cost.
std::vector<double> turns_about(const Vec3d& axis, const std::vector<Vec3d>& middles) {
  const Vec3d helper = std::fabs(axis[0]) < 0.6 ? Vec3d{{1.0, 0.0, 0.0}} : Vec3d{{0.0, 1.0, 0.0}};
  Vec3d first = cross3(axis, helper);
  const double length = length3(first);
  for (double& c : first) c /= length;
  const Vec3d second = cross3(axis, first);
  std::vector<double> turns;
  turns.reserve(middles.size());
  for (const Vec3d& m : middles) {
    const double x = dot3(m, first), y = dot3(m, second);
    const double sum = std::fabs(x) + std::fabs(y);
    if (!(sum > 0.0)) {
      turns.push_back(0.0);
    } else if (y >= 0.0) {
      turns.push_back(x >= 0.0 ? y / sum : 1.0 - x / sum);
    } else {
      turns.push_back(x < 0.0 ? 2.0 - y / sum : 3.0 + x / sum);
    }
  }
  return turns;
}

Vec3d unit_of(const Vec3d& v) {
  const double length = length3(v);
  return {{v[0] / length, v[1] / length, v[2] / length}};
}

}  // namespace

// The cone of directions around the mean of two cones' axes that holds
// both, worked out from the cosine of the sum of the angles without
// computing them: the cosine is rounded down, and the sine taken from it
// is then at least the true one. A cone as wide as a right angle bounds
// nothing.
void FanIndex::set_cone(Node& node, const std::array<Cone, 2>& cones) {
  node.axis = unit_of(plus(cones[0].axis, cones[1].axis));
  double cos_spread = 1.0;
  for (const Cone& c : cones) {
    const double cos_between = dot3(node.axis, c.axis);
    const double sin_between = length3(cross3(node.axis, c.axis));
    cos_spread = std::min(cos_spread, cos_between * c.cos_spread - sin_between * c.sin_spread);
  }
  node.cos_spread = cos_spread - kDoubleRoom;
  const bool has_axis = std::isfinite(node.axis[0] + node.axis[1] + node.axis[2]);
  if (!(has_axis && node.cos_spread > 0.0)) {
    node.cos_spread = -1.0;
    node.sin_spread = 1.0;
    return;
  }
  node.sin_spread = std::sqrt(1.0 - node.cos_spread * node.cos_spread) + kDoubleRoom;
}

FanIndex::Cone FanIndex::cone_of(const Node& node) {
  return Cone{node.axis, node.cos_spread, node.sin_spread};
}

void FanIndex::clear() {
  fans.clear();
  nodes.clear();
  members.clear();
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
  std::vector<Node> terms;
  std::vector<Corners> corners;
  std::vector<Vec3d> middles;
  terms.reserve(fan.members.size());
  corners.reserve(fan.members.size());
  middles.reserve(fan.members.size());
  // The members' normals, each turned to the side of those before it.
  Vec3d side{{0.0, 0.0, 0.0}};
  for (const Member& m : fan.members) {
    const Vec3d p0 = to_double(m.p0), e1 = to_double(m.e1), e2 = to_double(m.e2);
    const Vec3d at[3] = {p0, plus(p0, e1), plus(p0, e2)};
    const int apex = m.apex_corner;
    // The apex of a member measured from another corner lies where its float
    // edge ends, a rounding away from the shared vertex.
    const double slip = length3(minus(at[apex], filed.apex));
    filed.slip = std::max(filed.slip, slip * kRoundUp);
    Corners c;
    c.offsets[0] = minus(at[(apex + 1) % 3], filed.apex);
    c.offsets[1] = minus(at[(apex + 2) % 3], filed.apex);
    c.primitive = m.primitive;
    Node t{};
    set_cone(t, {{Cone{unit_of(c.offsets[0]), 1.0, 0.0}, Cone{unit_of(c.offsets[1]), 1.0, 0.0}}});
    t.nearest = std::min(length3(c.offsets[0]), length3(c.offsets[1])) * (1.0 - 1e-12);
    Vec3d normal = unit_normal(m.e1, m.e2);
    if (dot3(normal, side) < 0.0)
      for (double& n : normal) n = -n;
    side = plus(side, normal);
    t.normal_low = t.normal_high = normal;
    t.floor_scale = m.error.floor_scale;
    t.listed_floor_scale = m.error.listed_floor_scale;
    t.angle_scale = m.error.angle_scale;
    t.det_slack = m.error.det_slack;
    // Measured from its apex, a member's reported hits stray along its
    // length but hardly across it; measured from another corner, they stay
    // close to the whole triangle.
    const double length1 = length3(e1), length2 = length3(e2);
    const double across = length3(minus(e1, e2));
    const double spread = apex == 0 ? 2.0 * across : length1 + length2;
    t.spread = spread * kRoundUp;
    t.spread_rel = (apex == 0 ? spread / std::min(length1, length2) : 2.0) * kRoundUp;
    t.length = std::max({length3(c.offsets[0]), length3(c.offsets[1]), slip}) * kRoundUp;
    t.spread_rel_length = t.spread_rel * t.length * kRoundUp;
    t.spread_length = t.spread * t.length * kRoundUp;
    terms.push_back(t);
    corners.push_back(c);
    middles.push_back(plus(c.offsets[0], c.offsets[1]));
  }
  const double side_length = length3(side);
  const Vec3d axis =
      side_length > 0.0
          ? Vec3d{{side[0] / side_length, side[1] / side_length, side[2] / side_length}}
          : Vec3d{{0.0, 0.0, 1.0}};
  const std::vector<double> turns = turns_about(axis, middles);
  std::vector<std::size_t> order(terms.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return turns[a] < turns[b]; });
  std::size_t start = 0;
  double widest = turns[order.front()] + 4.0 - turns[order.back()];
  for (std::size_t i = 1; i < order.size(); ++i)
    if (turns[order[i]] - turns[order[i - 1]] > widest) {
      widest = turns[order[i]] - turns[order[i - 1]];
      start = i;
    }
  std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(start), order.end());
  std::vector<Node> ordered_terms;
  std::vector<Corners> ordered_corners;
  ordered_terms.reserve(order.size());
  ordered_corners.reserve(order.size());
  for (const std::size_t i : order) {
    ordered_terms.push_back(terms[i]);
    ordered_corners.push_back(corners[i]);
  }
  filed.root = build_node(ordered_terms, ordered_corners, 0, ordered_terms.size());
  fans.push_back(filed);
  return static_cast<std::uint32_t>(fans.size() - 1);
}

void FanIndex::merge_terms(Node& into, const Node& from) {
  into.nearest = std::min(into.nearest, from.nearest);
  for (int a = 0; a < 3; ++a) {
    into.normal_low[a] = std::min(into.normal_low[a], from.normal_low[a]);
    into.normal_high[a] = std::max(into.normal_high[a], from.normal_high[a]);
  }
  into.floor_scale = std::max(into.floor_scale, from.floor_scale);
  into.listed_floor_scale = std::max(into.listed_floor_scale, from.listed_floor_scale);
  into.angle_scale = std::max(into.angle_scale, from.angle_scale);
  into.det_slack = std::max(into.det_slack, from.det_slack);
  into.spread_rel = std::max(into.spread_rel, from.spread_rel);
  into.spread = std::max(into.spread, from.spread);
  into.length = std::max(into.length, from.length);
  into.spread_rel_length = std::max(into.spread_rel_length, from.spread_rel_length);
  into.spread_length = std::max(into.spread_length, from.spread_length);
}

std::uint32_t FanIndex::build_node(const std::vector<Node>& terms,
                                   const std::vector<Corners>& corners, std::size_t begin,
                                   std::size_t end) {
  const auto position = static_cast<std::uint32_t>(nodes.size());
  nodes.emplace_back();
  Node node;
  if (end - begin <= kLeafMembers) {
    node = terms[begin];
    for (std::size_t i = begin + 1; i < end; ++i) {
      merge_terms(node, terms[i]);
      set_cone(node, {{cone_of(node), cone_of(terms[i])}});
    }
    node.child = static_cast<std::uint32_t>(members.size());
    node.count = static_cast<std::uint32_t>(end - begin);
    members.insert(members.end(), corners.begin() + static_cast<std::ptrdiff_t>(begin),
                   corners.begin() + static_cast<std::ptrdiff_t>(end));
  } else {
    const std::size_t middle = begin + (end - begin) / 2;
    build_node(terms, corners, begin, middle);
    const std::uint32_t second = build_node(terms, corners, middle, end);
    const Node& first_child = nodes[position + 1];
    const Node& second_child = nodes[second];
    node = first_child;
    merge_terms(node, second_child);
    set_cone(node, {{cone_of(first_child), cone_of(second_child)}});
    node.child = second;
    node.count = 0;
  }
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
