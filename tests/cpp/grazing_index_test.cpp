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
// band finds it, whatever the size of the index.
TEST(GrazingIndex, EveryDirectionWithinABandFindsItsMember) {
  for (const std::size_t count :
       {std::size_t{1}, std::size_t{3}, std::size_t{17}, std::size_t{2000}}) {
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

}  // namespace
}  // namespace lumivex
