#pragma once

// The slack of the float arithmetic a ray does per node: the padded ray test
// (padded_ray.h) takes these, and the builder rounds the nodes' cones with
// kConeSlack so that they hold against it (docs/hierarchy-bounds.md).

#include "roundoff.h"

namespace lumivex {

// Step 7: float rounding of the slab distances and of the hit distance.
constexpr float kDistanceSlack = 1.0f + static_cast<float>(roundoff(32));
// Step 6: rounding of the per-ray reach and growth.
constexpr float kReachSlack = 1.0f + 1e-5f;
// Step 7: how far the ray's distance to a hit may be off, per unit of growth
// (1.25, with slack).
constexpr float kDistanceShift = 1.2501f;
// Step 12: directions whose computed squared length exceeds this are not
// unit vectors within rounding; the tree's bounds do not hold for them.
constexpr float kLongestUnitDirection2 = 1.0f + static_cast<float>(roundoff(16));
// Step 9: float rounding of the per-ray bound of |D.n| from a cone.
constexpr float kConeSlack = 1e-5f;
// Step 9: added inside the square root so that the bound of D's component
// across the cone axis stays above the true one despite cancellation.
constexpr float kAcrossSlack = 1e-6f;

}  // namespace lumivex
