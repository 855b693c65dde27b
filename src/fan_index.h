#pragma once

#include <algorithm>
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
// Each fan files its triangles' other corners in a tree of boxes, so a ray
// looks up the few that plane comes near.
class FanIndex {
 public:
  // A triangle of a fan: where the hierarchy keeps it, its corner and edges
  // as its test takes them, which corner is the apex, and its error bound.
  struct Member {
    std::uint32_t primitive;
    Vec3f p0, e1, e2;
    int apex_corner;
    ErrorBound error;
  };

  // The apex, the box that holds every member, and the members.
  struct Fan {
    Vec3f apex;
    float lower[3];
    float upper[3];
    std::vector<Member> members;
  };

  // Files fan and returns its number; fan.members must not be empty.
  std::uint32_t add(const Fan& fan);
  void clear();

  // Calls test(primitive) for every member of fan whose test can report a
  // hit for the ray (and for a few more); stops and returns true as soon as
  // test does. listed: an anchor that lists every filed triangle serves the
  // ray, which then takes the listed floor (step 15).
  template <typename Test>
  bool visit(std::uint32_t fan, const Vec3f& orig, const Vec3f& dir, bool listed, Test test) const;

 private:
  // Interior: the box of the offsets from the apex of the members' other
  // corners below it, the second child at second and the first next. Leaf:
  // the member's two offsets, and second is kLeaf. The maxima below, per
  // member: its error scales; spread, how far a reported hit can stray from
  // its wedge per unit of its barycentric error, and spread_rel, per unit of
  // R over that error; length, its farthest corner from the apex; and the
  // spreads times that length, as the member's own spread and length are
  // taken together. Every member's unit normal below, turned to the fan's
  // side, lies in the box [normal_low, normal_high].
  struct Node {
    Vec3d low, high;
    Vec3d normal_low, normal_high;
    double floor_scale, listed_floor_scale, angle_scale, det_slack;
    double spread_rel, spread, length;
    double spread_rel_length, spread_length;
    std::uint32_t second;
    std::uint32_t primitive;
  };
  static constexpr std::uint32_t kLeaf = 0xffffffffu;
  // Rounds up what is worked out in double, with room to spare.
  static constexpr double kRoundUp = 1.0 + 1e-9;

  struct Filed {
    Vec3d apex;
    float lower[3];
    float upper[3];
    double slip;       // the farthest a member's own apex lies from the apex
    double magnitude;  // of the apex and the box, for the rounding of doubles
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
    bool listed;
    bool prune;
  };
  Query query(const Filed& fan, const Vec3f& orig, const Vec3f& dir, bool listed) const;
  // Whether the members below node can all be left out.
  static bool prunes(const Node& node, const Query& q);
  // The tree over leaves[begin, end), in their order; returns its root.
  std::uint32_t build_node(const std::vector<Node>& leaves, std::size_t begin, std::size_t end);

  std::vector<Filed> fans;
  std::vector<Node> nodes;
};

// Step 17: a member's reported hit lies within its spread of its wedge, or
// near the apex along the member; either way, at the ray's distance from
// the apex, the plane must come within tau of a corner or pass between
// them.
inline bool FanIndex::prunes(const Node& node, const Query& q) {
  // The error scale a node of the tree takes for this ray, less its fixed
  // term, bounds 4 k y / (1 - 2 k y); k y / (1 - k y) is at most a quarter
  // of it.
  double rest = q.listed ? node.listed_floor_scale : node.floor_scale;
  double along_low = 0.0, along_high = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double a = q.dir[k] * node.normal_low[k], b = q.dir[k] * node.normal_high[k];
    along_low += std::min(a, b);
    along_high += std::max(a, b);
  }
  // Steps 5 and 9: |D.n| - det_slack is at least this for every member.
  const double clearance =
      std::max(along_low, -along_high) * (1.0 - 1e-12) - 1e-12 - node.det_slack;
  if (clearance > 0.0) rest = std::min(rest, node.angle_scale / clearance);
  const double error_rate = 0.25 * rest * kRoundUp;
  const double unit = error_rate * q.reach;
  const double spread =
      unit * node.spread_rel + error_rate * node.spread + roundoff(3) * node.spread;
  const double off = q.off_plane + q.tilt_margin * (q.off_plane + 3.0 * node.length + spread);
  const double room = q.apex_distance - off - spread;
  if (!(room > 0.0)) return false;
  const double tau_room = unit * node.spread_rel_length + error_rate * node.spread_length +
                          roundoff(3) * node.spread_length + off * node.length +
                          q.corner_room * room;
  double lowest, highest;
  if (node.second == kLeaf) {
    const double a = dot3(q.normal, node.low), b = dot3(q.normal, node.high);
    lowest = std::min(a, b);
    highest = std::max(a, b);
  } else {
    lowest = highest = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double a = q.normal[k] * node.low[k], b = q.normal[k] * node.high[k];
      lowest += std::min(a, b);
      highest += std::max(a, b);
    }
  }
  return lowest * room > tau_room || highest * room < -tau_room;
}

template <typename Test>
bool FanIndex::visit(std::uint32_t fan, const Vec3f& orig, const Vec3f& dir, bool listed,
                     Test test) const {
  const Filed& filed = fans[fan];
  const Query q = query(filed, orig, dir, listed);
  // Halving keeps the tree within 33 levels for any count.
  std::uint32_t stack[64];
  int top = 0;
  std::uint32_t current = filed.root;
  for (;;) {
    const Node& node = nodes[current];
    if (q.prune && prunes(node, q)) {
      if (top == 0) return false;
      current = stack[--top];
    } else if (node.second == kLeaf) {
      if (test(node.primitive)) return true;
      if (top == 0) return false;
      current = stack[--top];
    } else {
      stack[top++] = node.second;
      ++current;
    }
  }
}

}  // namespace lumivex
