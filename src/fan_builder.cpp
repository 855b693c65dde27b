#include "fan_builder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "directed_rounding.h"

namespace lumivex {

namespace {

// Step 17: a corner shared by at least this many thin triangles in the tree
// makes them a fan.
constexpr std::size_t kLeastFanMembers = 512;
// Step 17: how far a member's normal may lie from the fan's mean.
constexpr double kFanNormalSpread = 0.05;
// Step 17: the steep bound a fan's band may be widened for, past step 9's;
// the rounding of the fan's steep bound; and the float lookup's rounding of
// the fan's band.
constexpr double kWidestFanSteepScale = 0.5;
constexpr double kFanSteepRounding = 1.0001;
constexpr double kFanLookupSlack = 1e-6;

// A corner by its float bits, so that only corners at the same point match.
using CornerKey = std::array<std::uint32_t, 3>;

struct CornerHash {
  std::size_t operator()(const CornerKey& key) const {
    return (std::size_t{key[0]} * 0x9E3779B1u) ^ (std::size_t{key[1]} * 0x85EBCA77u) ^
           (std::size_t{key[2]} * 0xC2B2AE3Du);
  }
};

CornerKey key_of(const Vec3f& corner) {
  CornerKey key;
  std::memcpy(key.data(), corner.data(), sizeof key);
  return key;
}

// A fan's box is tested by the bound of its members together, which is
// tight only where their normals lie close together: the few whose float
// corners leave their normal anywhere, as the tiny triangles next to the
// apex of a polygon of many vertices do, keep to the tree. Returns the cone
// of the normals of those kept.
NormalCone keep_flat_members(const std::vector<std::unique_ptr<Shape>>& shapes, FanPlan& fan) {
  std::vector<Vec3d> normals;
  normals.reserve(fan.members.size());
  Vec3d side{{0.0, 0.0, 0.0}};
  for (const auto& member : fan.members) {
    const auto& triangle = static_cast<const Triangle&>(*shapes[member.first]);
    Vec3d normal = unit_normal(triangle.p1 - triangle.p0, triangle.p2 - triangle.p0);
    if (dot3(normal, side) < 0.0)
      for (double& c : normal) c = -c;
    for (int a = 0; a < 3; ++a) side[a] += normal[a];
    normals.push_back(normal);
  }
  const double length = length3(side);
  NormalCone cone;
  if (!(length > 0.0)) {
    fan.members.clear();
    return cone;
  }
  cone.axis = {{side[0] / length, side[1] / length, side[2] / length}};
  // Compared by cosine, with room for its rounding; the widest kept sets the
  // cone, with the slack every cone takes.
  const double least_cos = std::cos(kFanNormalSpread);
  std::size_t kept = 0, widest = 0;
  double widest_cos = 1.0;
  for (std::size_t i = 0; i < fan.members.size(); ++i) {
    const double c = std::fabs(dot3(normals[i], cone.axis));
    if (!(c >= least_cos)) continue;
    if (c <= widest_cos) {
      widest_cos = c;
      widest = kept;
    }
    normals[kept] = normals[i];
    fan.members[kept++] = fan.members[i];
  }
  fan.members.resize(kept);
  if (kept > 0) cone = NormalCone::reaching(cone.axis, normals[widest]).widened().widened();
  return cone;
}

}  // namespace

// Step 17: each thin or wide triangle joins the fan of its corner that the
// most such triangles share, if enough do; fans left with too few members
// give them back. A fan's box holds its members' boxes, so it holds every
// corner, and its error bound is theirs as that box takes it.
std::vector<FanPlan> build_fans(const std::vector<std::unique_ptr<Shape>>& shapes,
                                const std::vector<std::uint32_t>& thin, const MemberBox& box_of,
                                const MemberError& error_of) {
  std::vector<FanPlan> fans;
  if (thin.size() < kLeastFanMembers) return fans;
  std::unordered_map<CornerKey, std::uint32_t, CornerHash> sharing;
  sharing.reserve(3 * thin.size());
  for (const std::uint32_t k : thin) {
    const auto& triangle = static_cast<const Triangle&>(*shapes[k]);
    for (const Vec3f* corner : {&triangle.p0, &triangle.p1, &triangle.p2})
      ++sharing[key_of(*corner)];
  }
  std::unordered_map<CornerKey, std::size_t, CornerHash> group_of;
  group_of.reserve(thin.size() / kLeastFanMembers + 1);
  std::vector<FanPlan> groups;
  for (const std::uint32_t k : thin) {
    const auto& triangle = static_cast<const Triangle&>(*shapes[k]);
    const Vec3f* corners[3] = {&triangle.p0, &triangle.p1, &triangle.p2};
    int apex = 0;
    std::uint32_t most = 0;
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t count = sharing[key_of(*corners[c])];
      if (count > most) {
        most = count;
        apex = c;
      }
    }
    if (most < kLeastFanMembers) continue;
    const auto found = group_of.emplace(key_of(*corners[apex]), groups.size());
    if (found.second) groups.push_back(FanPlan{*corners[apex], TreeRef{}, ErrorBound{}, 0.0f, {}});
    groups[found.first->second].members.emplace_back(k, apex);
  }
  for (FanPlan& fan : groups) {
    if (fan.members.size() < kLeastFanMembers) continue;
    const NormalCone cone = keep_flat_members(shapes, fan);
    if (fan.members.size() < kLeastFanMembers) continue;
    TreeRef& ref = fan.ref;
    ref = box_of(fan.members.front().first);
    for (const auto& member : fan.members) {
      const TreeRef& box = box_of(member.first);
      for (int a = 0; a < 3; ++a) {
        ref.lower[a] = std::min(ref.lower[a], box.lower[a]);
        ref.upper[a] = std::max(ref.upper[a], box.upper[a]);
      }
    }
    ref.primitive = kFanRef | static_cast<std::uint32_t>(fans.size());
    bool first = true;
    for (const auto& member : fan.members) {
      ErrorBound error = error_of(member.first, ref);
      // The cone is set once for all below.
      error.cone = NormalCone{};
      if (first) {
        fan.error = error;
      } else {
        fan.error.merge(error);
      }
      first = false;
    }
    fan.error.cone = cone;
    // Rays outside the fan's band take at most steep for every member;
    // those inside look the fan up by its normal. |D.n| >= |D.axis| -
    // 2 sin(spread) for a normal n within the spread of the axis. A fan
    // whose steep bound would be too loose for the tree gives its members
    // back.
    const double tilt = 2.0 * (cone.bounds_nothing() ? 1.0 : cone.sin_spread);
    const ErrorBound& e = fan.error;
    // As wide as step 9 would make it, or as a steep bound of a half asks
    // where that is wider, up to kWidestFanBand.
    const double widest =
        std::min(std::max(kWidestBand, e.det_slack + e.angle_scale / kWidestFanSteepScale + tilt),
                 kWidestFanBand);
    const double band = std::min(e.det_slack + e.angle_scale / kSteepScale + tilt, widest);
    const double steep = e.angle_scale / (band - e.det_slack - tilt) * kFanSteepRounding;
    if (!(band - e.det_slack - tilt > 0.0 && steep <= kLooseFloorScale)) continue;
    // Room for a direction up to kLongestUnitLength long and for the float
    // lookup.
    fan.band = round_up(band * kLongestUnitLength + kFanLookupSlack);
    fan.error.floor_scale = std::min(fan.error.floor_scale, steep);
    fan.error.listed_floor_scale = std::min(fan.error.listed_floor_scale, steep);
    fans.push_back(std::move(fan));
  }
  return fans;
}

}  // namespace lumivex
