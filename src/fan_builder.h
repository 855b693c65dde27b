#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "error_bounds.h"
#include "shapes.h"
#include "tree_builder.h"
#include "vector_math.h"

namespace lumivex {

// A fan's ref in the tree carries its number under this mark.
constexpr std::uint32_t kFanRef = 0x80000000u;

// A fan formed from thin triangles: its apex, box and error bound, and its
// members with the corner each shares.
struct FanPlan {
  Vec3f apex;
  TreeRef ref;
  ErrorBound error;
  float band;  // |dir . axis| below which a ray looks the fan up by its normal
  std::vector<std::pair<std::uint32_t, int>> members;
};

// A thin triangle's box in the tree, by its position in the shape list.
using MemberBox = std::function<const TreeRef&(std::uint32_t shape)>;
// A thin triangle's error bound as a member of a fan whose box is given.
using MemberError = std::function<ErrorBound(std::uint32_t shape, const TreeRef& fan_box)>;

// Groups the thin triangles (positions in shapes, each a Triangle) that
// share a corner with enough others into fans, numbered in the order
// returned; a triangle in no fan returned stays where it was placed.
std::vector<FanPlan> build_fans(const std::vector<std::unique_ptr<Shape>>& shapes,
                                const std::vector<std::uint32_t>& thin, const MemberBox& box_of,
                                const MemberError& error_of);

}  // namespace lumivex
