#include "grazing_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace lumivex {
namespace {

std::array<double, 3> random_unit(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  for (;;) {
    const std::array<double, 3> v{{normal(rng), normal(rng), normal(rng)}};
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len > 1e-3) return {{v[0] / len, v[1] / len, v[2] / len}};
  }
}

// A unit direction at |dir . normal| = along from the plane of normal.
Vec3f direction_near(const std::array<double, 3>& normal, double along, std::mt19937& rng) {
  const std::array<double, 3> other = random_unit(rng);
  const double d = other[0] * normal[0] + other[1] * normal[1] + other[2] * normal[2];
  std::array<double, 3> in_plane{
      {other[0] - d * normal[0], other[1] - d * normal[1], other[2] - d * normal[2]}};
  const double len =
      std::sqrt(in_plane[0] * in_plane[0] + in_plane[1] * in_plane[1] + in_plane[2] * in_plane[2]);
  const double across = std::sqrt(1.0 - along * along);
  Vec3f dir;
  for (int a = 0; a < 3; ++a)
    dir[a] = static_cast<float>(across * in_plane[a] / len + along * normal[a]);
  return dir;
}

// Members clustered around a few normals and scattered, of either sign,
// with bands from narrow to wide: every unit direction within a member's
// band finds it, whatever the size of the index, and whether its tree was
// built on one thread or in parts side by side.
TEST(GrazingIndex, EveryDirectionWithinABandFindsItsMember) {
  for (const std::size_t count :
       {std::size_t{1}, std::size_t{3}, std::size_t{17}, std::size_t{2000}, std::size_t{20000}}) {
    SCOPED_TRACE(std::to_string(count) + " members");
    std::mt19937 rng(static_cast<unsigned>(count));
    std::uniform_real_distribution<double> band(1e-6, 0.05), unit(0.0, 1.0);
    std::vector<GrazingIndex::Member> members;
    const std::array<double, 3> cluster = random_unit(rng);
    for (std::size_t i = 0; i < count; ++i) {
      std::array<double, 3> n = random_unit(rng);
      if (i % 2 == 0) {
        for (int a = 0; a < 3; ++a) n[a] = cluster[a] + 0.01 * n[a];
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (double& c : n) c /= (i % 4 == 0 ? len : -len);
      }
      const double b = band(rng);
      members.push_back(GrazingIndex::Member{
          n, b, static_cast<std::uint32_t>(i), {{0.0, 0.0, 0.0}}, 1.0, 0.0, false, b});
    }
    GrazingIndex index;
    index.build(members);
    ASSERT_FALSE(index.empty());
    int missed = 0;
    for (int i = 0; i < 20000; ++i) {
      const GrazingIndex::Member& target = members[static_cast<std::size_t>(i) % count];
      // Anywhere in the band, up to just inside its edge, on either side.
      const double along =
          (i % 2 ? 1.0 : -1.0) * target.band * (i % 5 == 0 ? 1.0 - 1e-6 : unit(rng));
      const Vec3f dir = direction_near(target.normal, along, rng);
      bool found = false;
      index.visit(dir, [&](std::uint32_t primitive) {
        found = found || primitive == target.primitive;
        return false;
      });
      if (!found && ++missed <= 5)
        ADD_FAILURE() << "direction " << dir.transpose() << " within the band of member "
                      << target.primitive;
    }
    EXPECT_EQ(missed, 0);
  }
}

// A lookup stops as soon as visit asks, and a NaN direction finds nothing.
TEST(GrazingIndex, LookupStopsWhenAskedAndNaNFindsNothing) {
  std::vector<GrazingIndex::Member> members;
  for (std::uint32_t i = 0; i < 100; ++i)
    members.push_back(
        GrazingIndex::Member{{{0.0, 0.0, 1.0}}, 0.01, i, {{0.0, 0.0, 0.0}}, 1.0, 0.0, false, 0.01});
  GrazingIndex index;
  index.build(members);
  const Vec3f flat(1.0f, 0.0f, 0.0f);
  int visits = 0;
  EXPECT_TRUE(index.visit(flat, [&](std::uint32_t) { return ++visits == 3; }));
  EXPECT_EQ(visits, 3);
  visits = 0;
  EXPECT_FALSE(index.visit(flat, [&](std::uint32_t) { return ++visits < 0; }));
  EXPECT_EQ(visits, 100);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(index.visit(Vec3f(nan, 0.0f, 0.0f), [](std::uint32_t) { return true; }));
  // Steep directions, far outside every band, find nothing either.
  EXPECT_FALSE(index.visit(Vec3f(0.0f, 0.0f, 1.0f), [](std::uint32_t) { return true; }));
  index.clear();
  EXPECT_TRUE(index.empty());
}

// An anchor serves a unit direction only when the ray passes within its
// spread of it, and no farther along than its reach; the camera's, of reach
// 0, only rays from the camera itself. Its list holds the members whose
// planes pass near it, and leaves out one whose plane passes far away.
TEST(GrazingIndex, AnchorsServeOnlyRaysThatPassNearThem) {
  const auto member = [](float height, std::uint32_t primitive) {
    return GrazingIndex::Member{
        {{0.0, 0.0, 1.0}}, 0.01, primitive, {{0.0f, 0.0f, height}}, 1.0f, 0.0f, false, 0.01};
  };
  GrazingIndex index;
  // A block holds four members: those in z = 0 fill the first.
  index.build(
      {member(0.0f, 7), member(3.0f, 8), member(0.0f, 9), member(0.0f, 10), member(0.0f, 11)},
      {{Vec3f(0.0f, 0.0f, 5.0f), 0.0f, 0.0f},
       {Vec3f(10.0f, 0.0f, 0.0f), 0.1f, std::numeric_limits<float>::infinity()},
       {Vec3f(-10.0f, 3.0f, 0.0f), 0.1f, 5.0f}});
  const Vec3f x(1.0f, 0.0f, 0.0f);
  struct Case {
    Vec3f orig;
    Vec3f dir;
    int anchor;
    float along;
  };
  const Case cases[] = {
      {Vec3f(0.0f, 0.0f, 5.0f), x, 0, 0.0f},      // from the camera
      {Vec3f(0.0f, 0.0f, 5.01f), x, -1, 0.0f},    // beside it, far from the rest
      {Vec3f(0.0f, 0.0f, 0.05f), x, 1, 10.0f},    // within the light's spread
      {Vec3f(20.0f, 0.0f, 0.05f), -x, 1, 10.0f},  // towards it from beyond
      {Vec3f(0.0f, 0.0f, 0.5f), x, -1, 0.0f},     // beyond its spread
      {Vec3f(-8.0f, 3.0f, 0.0f), -x, 2, 2.0f},    // within the third's reach
      {Vec3f(0.0f, 3.0f, 0.0f), -x, -1, 0.0f},    // beyond it
      {Vec3f(0.0f, 0.0f, 0.05f), Vec3f(2.0f, 0.0f, 0.0f), -1, 0.0f},  // not a unit direction
  };
  for (const Case& c : cases) {
    float along = -1.0f;
    const int anchor = index.anchor_of(c.orig, c.dir, along);
    EXPECT_EQ(anchor, c.anchor) << "from " << c.orig.transpose() << " along " << c.dir.transpose();
    if (anchor >= 0 && anchor == c.anchor) {
      EXPECT_GE(along, c.along);
      EXPECT_NEAR(along, c.along, 1e-3f);
    }
  }
  // Along the plane z = 0 towards the light: the members in that plane are
  // listed, the one in z = 3 is not.
  float along;
  ASSERT_EQ(index.anchor_of(Vec3f(0.0f, 0.0f, 0.05f), x, along), 1);
  std::vector<std::uint32_t> visited;
  bool served = false;
  index.visit_anchored(1, along, x, served, [&](std::uint32_t primitive) {
    visited.push_back(primitive);
    return false;
  });
  EXPECT_TRUE(served);
  EXPECT_EQ(visited, (std::vector<std::uint32_t>{7, 9, 10, 11}));
}

}  // namespace
}  // namespace lumivex
