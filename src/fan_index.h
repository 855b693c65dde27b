#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "error_bounds.h"
#include "vector_math.h"

namespace lumivex {

// Triangles that share a corner, as the triangles of a polygon face split
// around one of its vertices do. Near the shared corner, the apex, they all
// meet, so boxes around them overlap without end however finely they are cut.
// The plane through the apex and a ray can only meet the triangles whose
// other two corners it separates, give or take what rounding lets a
// triangle's own test report beside it (docs/hierarchy-bounds.md, step 17).
// Each fan files its triangles by the directions of their other corners
// from the apex, in a tree of cones, so a ray looks up the few that plane
// comes near.
class FanIndex {
 public:
  // A triangle of a fan: its position in the shape list, its corner and
  // edges as its test takes them, and which corner is the apex.
  struct Member {
    int index;
    Vec3f p0, e1, e2;
    int apex_corner;
  };

  // The apex, the box that holds every member, a unit axis about which the
  // members are ordered and to whose side their normals are turned (the
  // mean of their normals serves best), and the members.
  struct Fan {
    Vec3f apex;
    float lower[3];
    float upper[3];
    Vec3d axis;
    std::vector<Member> members;
  };

  // Files fan and returns its number; fan.members must not be empty.
  std::uint32_t add(const Fan& fan);
  void clear();

  // Calls test(member) for every member of fan whose test can report a hit
  // for the ray (and for a few more); stops and returns true as soon as test
  // does.
  template <typename Test>
  bool visit(std::uint32_t fan, const Vec3f& orig, const Vec3f& dir, Test test) const;

 private:
  // Up to this many members share a leaf, whose members are each tested
  // against the plane once the leaf is not left out as a whole.
  static constexpr std::uint32_t kLeafMembers = 16;
  // Rounds up what is worked out in double, with room to spare.
  static constexpr double kRoundUp = 1.0 + 1e-9;

  // Interior (count 0): the second child is at child and the first next.
  // Leaf: members [child, child + count). The offsets below lie within the
  // cone of directions around axis whose half angle has the cosine and
  // sine given, and at least nearest from the apex; every member's unit
  // normal, turned to the fan's side, lies in the box [normal_low,
  // normal_high]. The maxima below, per member: its error scales; spread,
  // how far a reported hit can stray from its wedge per unit of its
  // barycentric error, and spread_rel, per unit of R over that error;
  // length, its farthest corner from the apex; and the spreads times that
  // length, as each member's own spread and length are taken together.
  struct Node {
    Vec3d axis;
    double cos_spread, sin_spread, nearest;
    Vec3d normal_low, normal_high;
    double floor_scale, angle_scale, det_slack;
    double spread_rel, spread, length;
    double spread_rel_length, spread_length;
    std::uint32_t child;
    std::uint32_t count;
  };

  struct Filed {
    Vec3d apex;
    float lower[3];
    float upper[3];
    double slip;       // the farthest a member's own apex lies from the apex
    double magnitude;  // of the apex and the box, for the rounding of doubles
    Vec3d axis;        // normals are turned to its side
    std::uint32_t root;
  };

  // What the walk needs of one ray: the unit normal of the plane through
  // the apex and the ray, the ray's distance from the apex, and the terms of
  // the bound; prune is false when nothing can be left out.
  struct Query {
    Vec3d normal;
    Vec3d dir;
    double apex_distance;
    double reach;        // R, the farthest distance from the origin to the box
    double off_plane;    // how far a hit point on the ray lies off the plane
    double tilt_margin;  // rounding of the plane, per unit of distance from the apex
    double corner_room;  // rounding of a corner's distance from the plane
    bool prune;
  };
  // For the members below a node: a member whose corners lie on one side
  // of the plane, at least tau_room / room from it, is left out; usable is
  // false when none can be.
  struct Margin {
    double room;
    double tau_room;
    bool usable;
  };

  Query query(const Filed& fan, const Vec3f& orig, const Vec3f& dir) const;
  static Margin margin_of(const Node& node, const Query& q);
  // Whether every member below node can be left out.
  static bool leaves_out(const Node& node, const Query& q, const Margin& r);
  // Whether the member can be left out.
  static bool leaves_out(const Member& member, const Filed& fan, const Query& q, const Margin& r);
  // The member's two corners other than its apex, less the fan's apex.
  static void offsets_of(const Member& member, const Vec3d& apex, Vec3d offsets[2]);

  // A member's terms as a node of its own, and its corners as the walk
  // tests them.
  static Node terms_of(const Member& m, const Filed& fan);
  static double slip_of(const Member& m, const Vec3d& apex);
  // The tree over fan's members order[begin, end), in that order; returns
  // its root.
  std::uint32_t build_node(const Fan& fan, const Filed& filed,
                           const std::vector<std::uint32_t>& order, std::size_t begin,
                           std::size_t end);
  // Widens into to hold what from holds, the cone of directions apart.
  static void merge_terms(Node& into, const Node& from);
  // A cone of directions from the apex: a unit axis and its half angle's
  // cosine and sine, rounded to the safe side. Unlike a NormalCone, whose
  // lines are normals of either sign, a direction and its opposite differ.
  struct DirectionCone {
    Vec3d axis;
    double cos_spread, sin_spread;
  };
  static DirectionCone cone_of(const Node& node);
  static void set_cone(Node& node, const std::array<DirectionCone, 2>& cones);

  std::vector<Filed> fans;
  std::vector<Node> nodes;
  std::vector<Member> members;  // in leaf order
};

// Step 17: a member's reported hit lies within its spread of its wedge, or
// near the apex along the member; either way, at the ray's distance from
// the apex, the plane must come within tau of a corner or pass between
// them.
inline FanIndex::Margin FanIndex::margin_of(const Node& node, const Query& q) {
  // The error scale a node of the tree takes for this ray, less its fixed
  // term, bounds 4 k y / (1 - 2 k y); k y / (1 - k y) is at most a quarter
  // of it.
  double rest = node.floor_scale;
  double along_low = 0.0, along_high = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double a = q.dir[k] * node.normal_low[k], b = q.dir[k] * node.normal_high[k];
    along_low += std::min(a, b);
    along_high += std::max(a, b);
  }
  // Steps 5 and 9: |D.n| - det_slack is at least this for every member.
  const double clearance =
      std::max(along_low, -along_high) * (1.0 - kDoubleRoom) - kDoubleRoom - node.det_slack;
  if (clearance > 0.0) rest = std::min(rest, node.angle_scale / clearance);
  const double error_rate = 0.25 * rest * kRoundUp;
  const double unit = error_rate * q.reach;
  const double spread =
      unit * node.spread_rel + error_rate * node.spread + roundoff(3) * node.spread;
  const double off = q.off_plane + q.tilt_margin * (q.off_plane + 3.0 * node.length + spread);
  Margin r;
  r.room = q.apex_distance - off - spread;
  r.tau_room = unit * node.spread_rel_length + error_rate * node.spread_length +
               roundoff(3) * node.spread_length + off * node.length +
               (q.corner_room + q.tilt_margin * node.length) * r.room;
  r.usable = q.prune && r.room > 0.0;
  return r;
}

inline bool FanIndex::leaves_out(const Node& node, const Query& q, const Margin& r) {
  if (!(r.usable && node.cos_spread > 0.0)) return false;
  // Within a cone narrower than a right angle, the plane's normal meets a
  // direction at no less than the angle to the axis less the half angle,
  // nor more than their sum.
  const double along = dot3(q.normal, node.axis);
  const double across = std::sqrt(std::max(0.0, 1.0 - along * along));
  const double nearest_cos = along * node.cos_spread - across * node.sin_spread - kDoubleRoom;
  const double farthest_cos = along * node.cos_spread + across * node.sin_spread + kDoubleRoom;
  return (nearest_cos > 0.0 && node.nearest * nearest_cos * r.room > r.tau_room) ||
         (farthest_cos < 0.0 && node.nearest * farthest_cos * r.room < -r.tau_room);
}

inline void FanIndex::offsets_of(const Member& member, const Vec3d& apex, Vec3d offsets[2]) {
  const Vec3d p0 = to_double(member.p0);
  Vec3d corners[3];
  for (int a = 0; a < 3; ++a) {
    corners[0][a] = p0[a];
    corners[1][a] = p0[a] + static_cast<double>(member.e1[a]);
    corners[2][a] = p0[a] + static_cast<double>(member.e2[a]);
  }
  for (int i = 0; i < 2; ++i)
    for (int a = 0; a < 3; ++a)
      offsets[i][a] = corners[(member.apex_corner + 1 + i) % 3][a] - apex[a];
}

inline bool FanIndex::leaves_out(const Member& member, const Filed& fan, const Query& q,
                                 const Margin& r) {
  if (!r.usable) return false;
  Vec3d offsets[2];
  offsets_of(member, fan.apex, offsets);
  const double a = dot3(q.normal, offsets[0]), b = dot3(q.normal, offsets[1]);
  return std::min(a, b) * r.room > r.tau_room || std::max(a, b) * r.room < -r.tau_room;
}

template <typename Test>
bool FanIndex::visit(std::uint32_t fan, const Vec3f& orig, const Vec3f& dir, Test test) const {
  const Filed& filed = fans[fan];
  const Query q = query(filed, orig, dir);
  // Halving keeps the tree within 30 levels for any count.
  std::uint32_t stack[64];
  int top = 0;
  std::uint32_t current = filed.root;
  for (;;) {
    const Node& node = nodes[current];
    const Margin r = margin_of(node, q);
    if (!leaves_out(node, q, r)) {
      if (node.count == 0) {
        stack[top++] = node.child;
        ++current;
        continue;
      }
      for (std::uint32_t m = node.child; m < node.child + node.count; ++m)
        if (!leaves_out(members[m], filed, q, r) && test(members[m])) return true;
    }
    if (top == 0) return false;
    current = stack[--top];
  }
}

}  // namespace lumivex
