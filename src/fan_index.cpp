#include "fan_index.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace lumivex {

namespace {

// Step 17: the rounding of (O - A) x D in double, per unit of |O - A| |D|:
// a few units of double's roundoff, with room.
constexpr double kCrossRoom = 1e-14;
// Step 17: O' lies within u R of O; with room for the rounding of R.
constexpr double kOriginRounding = roundoff(1.0001);

Vec3d minus(const Vec3d& a, const Vec3d& b) { return {{a[0] - b[0], a[1] - b[1], a[2] - b[2]}}; }

Vec3d plus(const Vec3d& a, const Vec3d& b) { return {{a[0] + b[0], a[1] + b[1], a[2] + b[2]}}; }

// Each member's place in the turn about axis, seen from the apex towards
// the middle of its other two corners: a number in [0, 4) that grows with
// the angle, as the angle would but without its cost.
std::vector<double> turns_about(const Vec3d& axis, const std::vector<FanIndex::Member>& members,
                                const Vec3d& apex) {
  const Vec3d helper = std::fabs(axis[0]) < 0.6 ? Vec3d{{1.0, 0.0, 0.0}} : Vec3d{{0.0, 1.0, 0.0}};
  Vec3d first = cross3(axis, helper);
  const double length = length3(first);
  for (double& c : first) c /= length;
  const Vec3d second = cross3(axis, first);
  std::vector<double> turns;
  turns.reserve(members.size());
  for (const FanIndex::Member& m : members) {
    const Vec3d p0 = to_double(m.p0), e1 = to_double(m.e1), e2 = to_double(m.e2);
    // Twice the middle, from the apex; the sum of the three corners less
    // the apex's own corner.
    Vec3d middle;
    const Vec3d& own = m.apex_corner == 0 ? Vec3d{{0.0, 0.0, 0.0}} : m.apex_corner == 1 ? e1 : e2;
    for (int a = 0; a < 3; ++a) middle[a] = 2.0 * (p0[a] - apex[a]) + e1[a] + e2[a] - own[a];
    const double x = dot3(middle, first), y = dot3(middle, second);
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
void FanIndex::set_cone(Node& node, const std::array<DirectionCone, 2>& cones) {
  node.axis = unit_of(plus(cones[0].axis, cones[1].axis));
  double cos_spread = 1.0;
  for (const DirectionCone& c : cones) {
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

FanIndex::DirectionCone FanIndex::cone_of(const Node& node) {
  return DirectionCone{node.axis, node.cos_spread, node.sin_spread};
}

void FanIndex::clear() {
  fans.clear();
  nodes.clear();
  members.clear();
}

// Step 17: each member's terms, from its float corner and edges. A member
// is not filed by its normal on its own, so its scales are its triangle's.
FanIndex::Node FanIndex::terms_of(const Member& m, const Filed& fan) {
  Vec3d offsets[2];
  offsets_of(m, fan.apex, offsets);
  Node t{};
  set_cone(t, {{DirectionCone{unit_of(offsets[0]), 1.0, 0.0},
                DirectionCone{unit_of(offsets[1]), 1.0, 0.0}}});
  t.nearest = std::min(length3(offsets[0]), length3(offsets[1])) * (1.0 - kDoubleRoom);
  Vec3d normal = unit_normal(m.e1, m.e2);
  if (dot3(normal, fan.axis) < 0.0)
    for (double& n : normal) n = -n;
  t.normal_low = t.normal_high = normal;
  const ErrorBound error = ErrorBound::of_triangle(m.e1, m.e2);
  t.floor_scale = error.floor_scale;
  t.angle_scale = error.angle_scale;
  t.det_slack = error.det_slack;
  // Measured from its apex, a member's reported hits stray along its
  // length but hardly across it; measured from another corner, they stay
  // close to the whole triangle.
  const Vec3d e1 = to_double(m.e1), e2 = to_double(m.e2);
  const double length1 = length3(e1), length2 = length3(e2);
  const double across = length3(minus(e1, e2));
  const bool at_first = m.apex_corner == 0;
  const double spread = at_first ? 2.0 * across : length1 + length2;
  t.spread = spread * kRoundUp;
  t.spread_rel = (at_first ? spread / std::min(length1, length2) : 2.0) * kRoundUp;
  t.length = std::max({length3(offsets[0]), length3(offsets[1]), slip_of(m, fan.apex)}) * kRoundUp;
  t.spread_rel_length = t.spread_rel * t.length * kRoundUp;
  t.spread_length = t.spread * t.length * kRoundUp;
  return t;
}

// The apex of a member measured from another corner lies where its float
// edge ends, a rounding away from the shared vertex.
double FanIndex::slip_of(const Member& m, const Vec3d& apex) {
  if (m.apex_corner == 0) return length3(minus(to_double(m.p0), apex));
  const Vec3f& edge = m.apex_corner == 1 ? m.e1 : m.e2;
  return length3(minus(plus(to_double(m.p0), to_double(edge)), apex));
}

// The tree runs over the members in their order about the apex, starting
// after the widest gap between them, so that each node holds neighbours and
// the members on either side of the apex part at the root. Only what orders
// them is held for all at once; each member's terms are worked out as its
// leaf is made.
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
  filed.axis = fan.axis;
  for (const Member& m : fan.members)
    filed.slip = std::max(filed.slip, slip_of(m, filed.apex) * kRoundUp);
  std::vector<double> turns = turns_about(filed.axis, fan.members, filed.apex);
  std::vector<std::uint32_t> order(fan.members.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return turns[a] < turns[b]; });
  std::size_t start = 0;
  double widest = turns[order.front()] + 4.0 - turns[order.back()];
  for (std::size_t i = 1; i < order.size(); ++i)
    if (turns[order[i]] - turns[order[i - 1]] > widest) {
      widest = turns[order[i]] - turns[order[i - 1]];
      start = i;
    }
  std::vector<double>().swap(turns);
  std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(start), order.end());
  // Grown once: a copy while growing would double their peak.
  members.reserve(members.size() + order.size());
  nodes.reserve(nodes.size() + 2 * (order.size() / kLeafMembers + 1));
  filed.root = build_node(fan, filed, order, 0, order.size());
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
  into.angle_scale = std::max(into.angle_scale, from.angle_scale);
  into.det_slack = std::max(into.det_slack, from.det_slack);
  into.spread_rel = std::max(into.spread_rel, from.spread_rel);
  into.spread = std::max(into.spread, from.spread);
  into.length = std::max(into.length, from.length);
  into.spread_rel_length = std::max(into.spread_rel_length, from.spread_rel_length);
  into.spread_length = std::max(into.spread_length, from.spread_length);
}

std::uint32_t FanIndex::build_node(const Fan& fan, const Filed& filed,
                                   const std::vector<std::uint32_t>& order, std::size_t begin,
                                   std::size_t end) {
  const auto position = static_cast<std::uint32_t>(nodes.size());
  nodes.emplace_back();
  Node node;
  if (end - begin <= kLeafMembers) {
    for (std::size_t i = begin; i < end; ++i) {
      const Member& m = fan.members[order[i]];
      const Node t = terms_of(m, filed);
      members.push_back(m);
      if (i == begin) {
        node = t;
        continue;
      }
      merge_terms(node, t);
      set_cone(node, {{cone_of(node), cone_of(t)}});
    }
    node.child = static_cast<std::uint32_t>(members.size() - (end - begin));
    node.count = static_cast<std::uint32_t>(end - begin);
  } else {
    const std::size_t middle = begin + (end - begin) / 2;
    build_node(fan, filed, order, begin, middle);
    const std::uint32_t second = build_node(fan, filed, order, middle, end);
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
FanIndex::Query FanIndex::query(const Filed& fan, const Vec3f& orig, const Vec3f& dir) const {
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
  q.reach = std::sqrt(reach2) * kLongestUnitLength;
  q.dir = d;
  // The computed normal is off by a few units of roundoff of |O - A| |D|.
  const double normal_error = kCrossRoom * from_apex_length * dir_length;
  q.apex_distance = (across_length - normal_error) / dir_length * (1.0 - kDoubleRoom);
  for (int a = 0; a < 3; ++a) q.normal[a] = across[a] / across_length;
  q.tilt_margin = kDoubleRoom * (1.0 + from_apex_length * dir_length / across_length);
  // The test measures from O' = p0 + fl(O - p0), within u R of O.
  q.corner_room = kDoubleRoom * fan.magnitude;
  q.off_plane = kOriginRounding * q.reach + fan.slip + q.corner_room;
  q.prune = q.apex_distance > 0.0 && std::isfinite(q.tilt_margin) && std::isfinite(q.reach);
  return q;
}

}  // namespace lumivex
