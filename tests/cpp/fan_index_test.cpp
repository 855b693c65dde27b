#include "fan_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "directed_rounding.h"
#include "error_bounds.h"
#include "shapes.h"
#include "vector_math.h"

namespace lumivex {
namespace {

using Corners = std::array<Vec3f, 3>;

// The fan of triangles, each with its shared corner at apex_corner, as the
// hierarchy files it, with a box around every corner.
FanIndex::Fan fan_of(const std::vector<Corners>& triangles, int apex_corner) {
  FanIndex::Fan fan;
  fan.apex = triangles.front()[static_cast<std::size_t>(apex_corner)];
  Box box;
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const Corners& t = triangles[i];
    fan.members.push_back(
        FanIndex::Member{static_cast<int>(i), t[0], t[1] - t[0], t[2] - t[0], apex_corner});
    for (const Vec3f& corner : t) box.add(corner);
  }
  const Corners& middle = triangles[triangles.size() / 2];
  fan.axis = unit_normal(middle[1] - middle[0], middle[2] - middle[0]);
  for (int a = 0; a < 3; ++a) {
    fan.lower[a] = round_down(box.lower[a]);
    fan.upper[a] = round_up(box.upper[a]);
  }
  return fan;
}

// A polygon face of count vertices on rim(k), split around its first
// vertex, each triangle listed from corner first.
std::vector<Corners> polygon_fan(int count, int first, const std::function<Vec3f(int)>& rim) {
  std::vector<Corners> triangles;
  for (int k = 1; k + 1 < count; ++k) {
    const Vec3f c[3] = {rim(0), rim(k), rim(k + 1)};
    triangles.push_back(Corners{c[first], c[(first + 1) % 3], c[(first + 2) % 3]});
  }
  return triangles;
}

Vec3f tilted_disc(int k, int count, float scale, const Vec3f& at, float wave) {
  const float a = 2.0f * 3.14159265f * static_cast<float>(k) / static_cast<float>(count);
  return at + scale * Vec3f(2.0f * std::cos(a), 1.6f * std::sin(a),
                            1.2f * std::sin(a) + wave * std::sin(7.0f * a));
}

// The members whose own test reports a hit for the ray and that visit does
// not reach.
int missed_members(const FanIndex& index, const std::vector<Corners>& triangles, const Vec3f& orig,
                   const Vec3f& dir) {
  std::vector<bool> visited(triangles.size(), false);
  index.visit(0, orig, dir, [&](const FanIndex::Member& m) {
    visited[static_cast<std::size_t>(m.index)] = true;
    return false;
  });
  int missed = 0;
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const Corners& t = triangles[i];
    float distance;
    if (triangle_intersect(t[0], t[1], t[2], orig, dir, distance) && !visited[i]) ++missed;
  }
  return missed;
}

struct FanCase {
  std::string name;
  std::vector<Corners> triangles;
  int apex_corner;
};

std::vector<FanCase> fan_cases() {
  const Vec3f here(0.0f, 0.0f, -6.0f);
  const auto disc = [&](int count, float scale, const Vec3f& at, float wave) {
    return [=](int k) { return tilted_disc(k, count, scale, at, wave); };
  };
  std::vector<FanCase> cases;
  cases.push_back({"disc from its apex", polygon_fan(2000, 0, disc(2000, 1.0f, here, 0.0f)), 0});
  cases.push_back(
      {"disc from the next corner", polygon_fan(2000, 1, disc(2000, 1.0f, here, 0.0f)), 2});
  cases.push_back(
      {"disc from the last corner", polygon_fan(2000, 2, disc(2000, 1.0f, here, 0.0f)), 1});
  cases.push_back({"wavy disc, small and far off",
                   polygon_fan(600, 0, disc(600, 1e-3f, Vec3f(300.0f, 20.0f, -600.0f), 0.3f)), 0});
  cases.push_back({"wavy disc, large, from the next corner",
                   polygon_fan(600, 1, disc(600, 1e3f, Vec3f(0.0f, 0.0f, -6e3f), 0.3f)), 2});
  // A cone around its tip, closed all the way round, listed shuffled.
  std::vector<Corners> cone;
  const Vec3f tip(0.3f, 0.2f, -4.0f);
  for (int k = 0; k < 200; ++k) {
    const auto rim = [&](int j) -> Vec3f {
      const float a = 2.0f * 3.14159265f * static_cast<float>(j) / 200.0f;
      return tip + Vec3f(0.8f * std::cos(a), 0.8f * std::sin(a), -1.0f);
    };
    cone.push_back(Corners{tip, rim(k), rim(k + 1)});
  }
  std::shuffle(cone.begin(), cone.end(), std::mt19937(5));
  cases.push_back({"cone around its tip, shuffled", cone, 0});
  return cases;
}

// Rays from all around, aimed inside members, at their shared edges, at the
// rim, just beyond it and at the apex, some nearly in a member's plane and
// some starting on a member as shadow rays do.
TEST(FanIndex, EveryMemberWhoseTestReportsAHitIsVisited) {
  for (const FanCase& c : fan_cases()) {
    SCOPED_TRACE(c.name);
    FanIndex index;
    index.add(fan_of(c.triangles, c.apex_corner));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> normal;
    const Vec3f apex = c.triangles.front()[static_cast<std::size_t>(c.apex_corner)];
    const float size = (c.triangles[c.triangles.size() / 2][1] - apex).norm() +
                       (c.triangles[c.triangles.size() / 2][2] - apex).norm();
    int missed = 0, hits = 0;
    for (int i = 0; i < 4000; ++i) {
      const Corners& t = c.triangles[rng() % c.triangles.size()];
      const float u = unit(rng), v = unit(rng) * (1.0f - u);
      Vec3f target;
      switch (i % 5) {
        case 0: target = t[0] + u * (t[1] - t[0]) + v * (t[2] - t[0]); break;
        case 1: target = t[1] + u * (t[2] - t[1]); break;
        case 2: target = t[0] + u * (t[1] - t[0]); break;
        case 3: target = t[1] + (1e-5f * u) * (t[1] - apex); break;
        default: target = apex + (1e-5f * (u - 0.5f)) * (t[1] + t[2] - 2.0f * apex); break;
      }
      const Vec3f normal_of_t = cross(Vec3f(t[1] - t[0]), Vec3f(t[2] - t[0])).normalized();
      Vec3f orig;
      if (i % 7 == 0) {
        // On the triangle, leaving it.
        orig = t[0] + 0.3f * (t[1] - t[0]) + 0.3f * (t[2] - t[0]) + 1e-3f * size * normal_of_t;
        target = orig + size * Vec3f(normal(rng), normal(rng), normal(rng));
      } else if (i % 7 == 1) {
        // Nearly in the triangle's plane.
        const Vec3f along = (t[1] - t[0]).normalized();
        orig = target - 2.0f * size * along + 1e-3f * size * normal(rng) * normal_of_t;
      } else {
        orig = target + 2.0f * size * Vec3f(normal(rng), normal(rng), normal(rng));
      }
      const Vec3f dir = (target - orig).normalized();
      const int m = missed_members(index, c.triangles, orig, dir);
      missed += m;
      float distance;
      for (const Corners& each : c.triangles)
        hits += triangle_intersect(each[0], each[1], each[2], orig, dir, distance) ? 1 : 0;
    }
    EXPECT_EQ(missed, 0);
    EXPECT_GT(hits, 1000);
  }
}

// The lookup's purpose: a ray that meets the face away from the shared
// corner tests a handful of its 20,000 triangles, whichever corner they are
// listed from.
TEST(FanIndex, RaysAwayFromTheApexVisitAHandfulOfMembers) {
  for (const int first : {0, 1}) {
    SCOPED_TRACE(first);
    const auto rim = [](int k) { return tilted_disc(k, 20000, 1.0f, Vec3f(0, 0, -6), 0.0f); };
    const std::vector<Corners> triangles = polygon_fan(20000, first, rim);
    FanIndex index;
    index.add(fan_of(triangles, first == 0 ? 0 : 2));
    int most = 0;
    long total = 0;
    int rays = 0;
    for (float x = -1.5f; x <= 1.5f; x += 0.1f)
      for (float y = -1.0f; y <= 1.0f; y += 0.1f) {
        const Vec3f target(x, y, -6.0f + 0.75f * y);
        if ((target - rim(0)).norm() < 0.5f) continue;
        int visited = 0;
        index.visit(0, Vec3f(0, 0, 0), target.normalized(), [&](const FanIndex::Member&) {
          ++visited;
          return false;
        });
        most = std::max(most, visited);
        total += visited;
        ++rays;
      }
    EXPECT_LE(most, 8);
    EXPECT_LE(total, 3 * rays);
  }
}

TEST(FanIndex, VisitStopsWhenTheTestAsks) {
  const auto rim = [](int k) { return tilted_disc(k, 100, 1.0f, Vec3f(0, 0, -6), 0.0f); };
  const std::vector<Corners> triangles = polygon_fan(100, 0, rim);
  FanIndex index;
  index.add(fan_of(triangles, 0));
  int calls = 0;
  // A ray along the fan's own plane takes no bound, so visits every member
  // until told to stop.
  const Vec3f along = (rim(50) - rim(0)).normalized();
  const bool stopped = index.visit(0, Vec3f(rim(0) - along), along,
                                   [&](const FanIndex::Member&) { return ++calls == 3; });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace lumivex
