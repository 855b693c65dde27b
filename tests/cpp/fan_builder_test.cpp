#include "fan_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "error_bounds.h"
#include "material.h"
#include "shapes.h"
#include "tree_builder.h"
#include "vector_math.h"

namespace lumivex {
namespace {

using ShapeList = std::vector<std::unique_ptr<Shape>>;

const Vec3f kApex(0.25f, -0.5f, -5.0f);

// A disc of count triangles in the plane z = -5, each with its first corner
// at the apex; lift raises the last triangle's third corner out of the plane.
ShapeList disc(int count, float lift = 0.0f) {
  ShapeList shapes;
  const auto rim = [](int k, int count) {
    const double angle = 2.0 * M_PI * k / count;
    return Vec3f(kApex.x() + static_cast<float>(std::cos(angle)),
                 kApex.y() + static_cast<float>(std::sin(angle)), kApex.z());
  };
  for (int k = 0; k < count; ++k) {
    Vec3f third = rim(k + 1, count);
    if (k == count - 1) third.z() += lift;
    shapes.push_back(std::make_unique<Triangle>(kApex, rim(k, count), third, ivory));
  }
  return shapes;
}

std::vector<FanPlan> fans_of(const ShapeList& shapes) {
  std::vector<std::uint32_t> thin(shapes.size());
  std::vector<TreeRef> boxes(shapes.size());
  for (std::uint32_t k = 0; k < shapes.size(); ++k) {
    thin[k] = k;
    const auto& t = static_cast<const Triangle&>(*shapes[k]);
    for (int a = 0; a < 3; ++a) {
      boxes[k].lower[a] = std::min({t.p0[a], t.p1[a], t.p2[a]});
      boxes[k].upper[a] = std::max({t.p0[a], t.p1[a], t.p2[a]});
    }
    boxes[k].primitive = k;
  }
  return build_fans(
      shapes, thin, [&boxes](std::uint32_t k) -> const TreeRef& { return boxes[k]; },
      [&shapes](std::uint32_t k, const TreeRef&) {
        const auto& t = static_cast<const Triangle&>(*shapes[k]);
        return ErrorBound::of_triangle(t.p1 - t.p0, t.p2 - t.p0);
      });
}

TEST(FanBuilder, TrianglesSharingACornerWithEnoughOthersFormOneFanAboutIt) {
  const ShapeList shapes = disc(600);
  const std::vector<FanPlan> fans = fans_of(shapes);
  ASSERT_EQ(fans.size(), 1u);
  const FanPlan& fan = fans.front();
  EXPECT_EQ(fan.apex, kApex);
  ASSERT_EQ(fan.members.size(), shapes.size());
  for (const auto& member : fan.members) EXPECT_EQ(member.second, 0);
  // The fan's box holds every member's corners, and its ref says it is a fan.
  EXPECT_EQ(fan.ref.primitive, kFanRef);
  for (const auto& shape : shapes) {
    const auto& t = static_cast<const Triangle&>(*shape);
    for (const Vec3f* corner : {&t.p0, &t.p1, &t.p2})
      for (int a = 0; a < 3; ++a) {
        EXPECT_LE(fan.ref.lower[a], (*corner)[a]);
        EXPECT_GE(fan.ref.upper[a], (*corner)[a]);
      }
  }
}

TEST(FanBuilder, TooFewMembersOrANormalFarFromTheRestStayOutOfFans) {
  EXPECT_TRUE(fans_of(disc(500)).empty());
  // Tilted by about 0.2 radians, well past the spread a fan's members keep to.
  const ShapeList shapes = disc(600, 0.2f);
  const std::vector<FanPlan> fans = fans_of(shapes);
  ASSERT_EQ(fans.size(), 1u);
  ASSERT_EQ(fans.front().members.size(), shapes.size() - 1);
  for (const auto& member : fans.front().members) EXPECT_NE(member.first, shapes.size() - 1);
}

}  // namespace
}  // namespace lumivex
