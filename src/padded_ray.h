#pragma once

// The one place where the derivation of the bounds meets the traversal:
// per ray, which children of a wide node the ray enters once their boxes
// are grown by the error of their primitives' own tests
// (docs/hierarchy-bounds.md, steps 6 to 9, 12, 15 and 16).

#include <cmath>
#include <cstdint>
#include <limits>

#include "ray_slack.h"
#include "simd.h"
#include "vector_math.h"
#include "wide_node.h"

namespace lumivex {

// The lanes a node's children are tested in.
template <typename Node>
struct LanesOf;
template <>
struct LanesOf<WideNode> {
  using type = simd::Float4;
};
#ifdef LUMIVEX_SIMD_AVX2
template <>
struct LanesOf<WideNode8> {
  using type = simd::Float8;
};
#endif

// What a ray's test of a node's children takes from the ray's origin and
// the signs of its direction alone: the near and far slab planes relative
// to the origin, and half the box's farthest distance from the origin plus
// its edge reach. Rays of a packet that share both, as the camera's do,
// take it once per node.
template <typename Node>
struct OriginPlanes {
  using Lanes = typename LanesOf<Node>::type;
  Lanes near_plane[3], far_plane[3];
  Lanes half_reach;  // before the ray's own reach slack
};

// One ray's constants for the padded slab test of a wide node's children,
// the same floats in each lane whatever the node's width.
template <typename Node>
class PaddedRay {
  using Lanes = typename LanesOf<Node>::type;

 public:
  // Unset; a packet's rays that leave the tree are never given one.
  PaddedRay() = default;
  // listed: whether an anchor that lists every filed triangle serves the
  // ray, which then takes the nodes' listed floors (step 15).
  PaddedRay(const Vec3f& orig, const Vec3f& dir, bool listed)
      : floor_scale(listed ? &Node::listed_floor_scale : &Node::floor_scale) {
    // Per axis, each in every lane: the origin, direction and inverse
    // direction; which side of a box is the near slab plane (the upper one
    // when the axis runs backwards), with the sign that turns growing the
    // box into moving that plane towards the origin.
    for (int a = 0; a < 3; ++a) {
      const float inverse = 1.0f / dir[a];
      o[a] = Lanes(orig[a]);
      d[a] = Lanes(dir[a]);
      inv[a] = Lanes(inverse);
      // Step 7: the far distances are rounded up by kDistanceSlack.
      inv_far[a] = Lanes(inverse * kDistanceSlack);
      near_side[a] = std::signbit(inverse) ? 1 : 0;
      toward[a] = Lanes(std::signbit(inverse) ? -0.0f : 0.0f);
    }
    const float length2 = dot(dir, dir);
    dir_length2 = Lanes(length2);
    // Step 12: the error bound holds for unit directions; a longer one
    // visits every box.
    reach_slack = Lanes(length2 > kLongestUnitDirection2 ? std::numeric_limits<float>::infinity()
                                                         : kReachSlack);
    // Step 7: the shift bounds a distance along the ray; in units of the
    // ray's parameter it grows for a shorter direction, without bound for a
    // zero one.
    distance_shift =
        Lanes(length2 >= 1.0f ? kDistanceShift : kDistanceShift / std::sqrt(length2) * kReachSlack);
  }

  // The children of node whose grown boxes the ray enters below limit, as
  // lane bits, and their entry distances. A box grows by half its farthest
  // distance from the origin, plus its edge reach, times its error scale,
  // which takes the angle bound where the child's normal cone keeps the ray
  // away from every triangle's plane (steps 6 and 9), times its growth share
  // (step 16); the distance the ray's test may be off, the whole growth,
  // widens the interval at both ends and lowers the entry (step 7). The
  // planes are taken relative to the origin before they move out, which
  // rounds them by at most u R more (step 8). A distance that is NaN (an
  // origin on a slab face with a zero direction component, or a NaN origin)
  // leaves the interval alone: max and min return their second operand then,
  // and the child is kept.
  [[gnu::always_inline]] simd::LaneBits enters(const Node& node, float limit,
                                               Lanes& t_enter) const {
    return enters(node, planes(node), limit, t_enter);
  }

  // The same, with node's planes as planes() gives them for this ray or for
  // one that starts where it does and shares_near_sides with it.
  [[gnu::always_inline]] simd::LaneBits enters(const Node& node, const OriginPlanes<Node>& planes,
                                               float limit, Lanes& t_enter) const {
    const Lanes zero(0.0f);
    const Lanes half_reach = planes.half_reach * reach_slack;

    // Children whose cones bound nothing take the floor; most nodes high in
    // the tree of a curved mesh have no cone at all.
    const Lanes floor = Lanes::load_short(node.*floor_scale);
    Lanes scale = floor;
    const Lanes cos_spread = Lanes::load_short(node.cos_spread);
    if (lane_bits(cos_spread > zero) != 0) {
      const Lanes along = abs(d[0] * Lanes::load(node.axis[0]) + d[1] * Lanes::load(node.axis[1]) +
                              d[2] * Lanes::load(node.axis[2]));
      const Lanes across = sqrt(max(dir_length2 - along * along, zero) + Lanes(kAcrossSlack));
      const Lanes clearance = along * cos_spread - across * Lanes::load_short(node.sin_spread) -
                              Lanes::load_short(node.det_slack);
      const Lanes by_angle = min(Lanes::load_short(node.angle_scale) / clearance, floor);
      scale = select(clearance > zero, by_angle, floor);
    }
    const Lanes whole = half_reach * scale;
    const Lanes grow = whole * Lanes::load_short(node.growth_share);

    // A NaN growth (zero reach times an unbounded scale) leaves the
    // interval [0, limit] and the entry alone.
    const Lanes shift = whole * distance_shift;
    const Lanes limits(limit);
    Lanes t_near = min(zero - shift, zero);
    Lanes t_far = max(limits + shift, limits);
    for (int a = 0; a < 3; ++a) {
      const Lanes outward = flip_signs(grow, toward[a]);
      t_near = max((planes.near_plane[a] - outward) * inv[a], t_near);
      t_far = min((planes.far_plane[a] + outward) * inv_far[a], t_far);
    }
    t_enter = min(t_near - shift, t_near);
    return lane_bits(and_not(t_near <= t_far, simd::lanes_equal(node.child, kNoChild)));
  }

  // node's planes as this ray sees them.
  [[gnu::always_inline]] OriginPlanes<Node> planes(const Node& node) const {
    OriginPlanes<Node> planes;
    Lanes reach2(0.0f);
    for (int a = 0; a < 3; ++a) {
      planes.near_plane[a] = Lanes::load(node.bounds[near_side[a]][a]) - o[a];
      planes.far_plane[a] = Lanes::load(node.bounds[1 - near_side[a]][a]) - o[a];
      const Lanes far = max(abs(planes.near_plane[a]), abs(planes.far_plane[a]));
      reach2 = a == 0 ? far * far : reach2 + far * far;
    }
    planes.half_reach = sqrt(reach2) * Lanes(0.5f) + Lanes::load_short(node.edge_term);
    return planes;
  }

  // Whether other takes the same sides of a box as its near slab planes;
  // from the same origin, bit for bit, its planes() of every node are then
  // this ray's.
  bool shares_near_sides(const PaddedRay& other) const {
    return near_side[0] == other.near_side[0] && near_side[1] == other.near_side[1] &&
           near_side[2] == other.near_side[2];
  }

 private:
  Lanes o[3], d[3], inv[3], inv_far[3], toward[3];
  int near_side[3];
  Lanes dir_length2, reach_slack, distance_shift;
  std::uint16_t (Node::*floor_scale)[Node::kLanes];
};

}  // namespace lumivex
