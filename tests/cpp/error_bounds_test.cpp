#include "error_bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "directed_rounding.h"
#include "material.h"
#include "ray_slack.h"
#include "shape_candidates.h"
#include "shapes.h"
#include "vector_math.h"

namespace lumivex {
namespace {

// The angle between the lines along unit vectors a and b, in [0, pi/2], by
// other means than the cones' own: exact to rounding for small angles too,
// where acos of the dot product is not.
double angle_between_lines(const Vec3d& a, const Vec3d& b) {
  return std::atan2(length3(cross3(a, b)), std::fabs(dot3(a, b)));
}

Vec3d random_unit(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  for (;;) {
    const Vec3d v{{normal(rng), normal(rng), normal(rng)}};
    const double len = length3(v);
    if (len > 1e-3) return {{v[0] / len, v[1] / len, v[2] / len}};
  }
}

// A cone around a random axis, from a point to nearly a hemisphere wide.
NormalCone random_cone(std::mt19937& rng) {
  std::uniform_real_distribution<double> spread(0.0, 1.5);
  NormalCone cone = NormalCone::around(random_unit(rng));
  const double wide = spread(rng);
  const double angle = wide * wide * wide / (1.5 * 1.5);
  cone.cos_spread = std::cos(angle);
  cone.sin_spread = std::sin(angle);
  return cone;
}

// A line just inside the cone's rim: its axis turned by nearly its spread.
Vec3d rim_line(const NormalCone& cone, std::mt19937& rng) {
  const Vec3d other = random_unit(rng);
  const double along = dot3(other, cone.axis);
  Vec3d across{{other[0] - along * cone.axis[0], other[1] - along * cone.axis[1],
                other[2] - along * cone.axis[2]}};
  const double len = length3(across);
  const double angle = cone.spread() * (1.0 - 1e-9);
  const double c = std::cos(angle), s = std::sin(angle);
  Vec3d rim;
  for (int k = 0; k < 3; ++k) rim[k] = c * cone.axis[k] + s * across[k] / len;
  return rim;
}

TEST(NormalCone, MergedConeContainsBothInputsAndTheirRims) {
  std::mt19937 rng(3);
  int bounded = 0;
  for (int i = 0; i < 20000; ++i) {
    NormalCone a = random_cone(rng), b = random_cone(rng);
    // Half the pairs close together, where the merged cone stays narrow.
    if (i % 2) {
      for (int k = 0; k < 3; ++k) b.axis[k] = a.axis[k] + 0.05 * b.axis[k];
      const double len = length3(b.axis);
      for (double& c : b.axis) c /= len;
    }
    // A normal's sign does not matter: half the pairs point apart.
    if (i % 4 >= 2)
      for (double& c : b.axis) c = -c;
    const NormalCone merged = NormalCone::merge(a, b);
    ASSERT_TRUE(merged.contains(a)) << "pair " << i;
    ASSERT_TRUE(merged.contains(b)) << "pair " << i;
    if (merged.bounds_nothing()) continue;
    ++bounded;
    for (const NormalCone* input : {&a, &b}) {
      const Vec3d rim = rim_line(*input, rng);
      EXPECT_LE(angle_between_lines(merged.axis, rim), merged.spread()) << "pair " << i;
    }
  }
  EXPECT_GT(bounded, 1000);
}

TEST(NormalCone, ConesThatBoundNothingSpreadToTheirMerge) {
  const NormalCone point = NormalCone::around({{0.0, 0.0, 2.0}});
  EXPECT_FALSE(point.bounds_nothing());
  EXPECT_TRUE(NormalCone::around({{0.0, 0.0, 0.0}}).bounds_nothing());
  EXPECT_TRUE(NormalCone::merge(point, NormalCone{}).bounds_nothing());
  EXPECT_TRUE(NormalCone::merge(NormalCone{}, point).bounds_nothing());
  // Perpendicular normals need a cone of half-angle pi/4 and more.
  const NormalCone right_angle = NormalCone::merge(point, NormalCone::around({{1.0, 0.0, 0.0}}));
  EXPECT_GE(right_angle.spread(), 0.25 * 3.141592653589793);
}

// Normals merged one by one, as a leaf's are, and in pairs up a balanced
// tree, as a node's are: the cone holds each of them with room to spare,
// and the bound of |D.n| the traversal takes from its cosine and sine holds
// for every direction.
TEST(NormalCone, MergedConesHoldEveryMemberNormal) {
  std::mt19937 rng(11);
  std::normal_distribution<double> jitter;
  const auto turned = [&](const Vec3d& from, double by) {
    Vec3d v;
    for (int k = 0; k < 3; ++k) v[k] = from[k] + by * jitter(rng);
    const double len = length3(v);
    for (double& c : v) c /= len;
    return v;
  };
  const Vec3d axis = random_unit(rng);
  struct Case {
    const char* name;
    std::function<Vec3d(int)> normal;
  };
  const std::vector<Case> cases = {
      {"anywhere", [&](int) { return random_unit(rng); }},
      {"clustered", [&](int) { return turned(axis, 0.1); }},
      {"near-opposite",
       [&](int i) {
         const Vec3d n = turned(axis, 1e-7);
         return i % 2 ? Vec3d{{-n[0], -n[1], -n[2]}} : n;
       }},
      {"one line",
       [&](int i) {
         return i % 3 ? axis : Vec3d{{-axis[0], -axis[1], -axis[2]}};
       }},
      {"a hair apart", [&](int) { return turned(axis, 1e-10); }},
      {"along an arc",
       [&](int i) {
         const Vec3d other = random_unit(rng);
         const double angle = 1.4 * std::sin(0.37 * i);
         Vec3d across = cross3(axis, other);
         const double len = length3(across);
         Vec3d n;
         for (int k = 0; k < 3; ++k)
           n[k] = std::cos(angle) * axis[k] + std::sin(angle) * across[k] / len;
         return n;
       }},
  };
  constexpr int kMembers = 64;
  int bounded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Vec3d> normals;
    for (int i = 0; i < kMembers; ++i) normals.push_back(c.normal(i));
    std::vector<NormalCone> level;
    for (const Vec3d& n : normals) level.push_back(NormalCone::around(n));
    NormalCone one_by_one = level.front();
    for (std::size_t i = 1; i < level.size(); ++i)
      one_by_one = NormalCone::merge(one_by_one, level[i]);
    while (level.size() > 1) {
      std::vector<NormalCone> up;
      for (std::size_t i = 0; i < level.size(); i += 2)
        up.push_back(NormalCone::merge(level[i], level[i + 1]));
      level = up;
    }
    for (const NormalCone& cone : {one_by_one, level.front()}) {
      if (cone.bounds_nothing()) continue;
      ++bounded;
      for (const Vec3d& n : normals) {
        ASSERT_LE(angle_between_lines(cone.axis, n), cone.spread() - 0.5 * kSpreadSlack);
        for (int d = 0; d < 16; ++d) {
          const Vec3d dir = d == 0 ? n : random_unit(rng);
          const double along = std::fabs(dot3(dir, cone.axis));
          const double across = std::sqrt(std::max(0.0, 1.0 - along * along));
          ASSERT_GE(std::fabs(dot3(dir, n)),
                    along * cone.cos_spread - across * cone.sin_spread - 1e-12);
        }
      }
    }
  }
  // Only the normals anywhere spread too far for a cone.
  EXPECT_EQ(bounded, 2 * static_cast<int>(cases.size() - 1));
}

// Two lines at an angle merge into the cone halfway between them, kSpreadSlack
// wider than each input's, to rounding: small angles are not lost to the
// cancellation of a cosine near 1.
TEST(NormalCone, TwoLinesMergeIntoTheConeHalfwayBetween) {
  const Vec3d x{{1.0, 0.0, 0.0}}, y{{0.0, 1.0, 0.0}};
  for (const double angle : {0.0, 1e-12, 1e-9, 1e-6, 1e-3, 0.5, 1.5}) {
    SCOPED_TRACE(angle);
    const Vec3d line{{std::cos(angle), std::sin(angle), 0.0}};
    const NormalCone merged = NormalCone::merge(NormalCone::around(x), NormalCone::around(line));
    // Equal inputs hold each other and come back as they are.
    const double expected = angle == 0.0 ? kSpreadSlack : 0.5 * angle + 2.0 * kSpreadSlack;
    EXPECT_NEAR(merged.spread(), expected, 1e-14);
    EXPECT_NEAR(angle_between_lines(merged.axis, x), 0.5 * angle, 1e-14);
    EXPECT_NEAR(angle_between_lines(merged.axis, y), kHalfPi - 0.5 * angle, 1e-14);
    EXPECT_NEAR(merged.cos_spread * merged.cos_spread + merged.sin_spread * merged.sin_spread, 1.0,
                1e-15);
  }
}

TEST(Rounding, RoundedFloatsBoundTheirArgumentAndAreNeighbours) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-160, 130);
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.1,
                                -0.1,
                                1e-45,
                                -1e-45,
                                1e-300,
                                static_cast<double>(std::numeric_limits<float>::max()),
                                -static_cast<double>(std::numeric_limits<float>::max())};
  for (int i = 0; i < 100000; ++i) values.push_back(std::ldexp(mantissa(rng), exponent(rng)));
  for (const double x : values) {
    SCOPED_TRACE(std::to_string(x));
    const float down = round_down(x), up = round_up(x);
    ASSERT_LE(static_cast<double>(down), x);
    ASSERT_GE(static_cast<double>(up), x);
    // Nothing lies between them: they are x itself or the floats around it.
    if (down != up) {
      ASSERT_EQ(next_float(down, false), up);
      ASSERT_EQ(next_float(up, true), down);
    }
  }
  EXPECT_EQ(round_up(1e39), std::numeric_limits<float>::infinity());
  EXPECT_EQ(round_down(1e39), std::numeric_limits<float>::max());
}

TEST(Rounding, NextFloatStepsOneFloatEitherWay) {
  const float cases[] = {0.0f,
                         -0.0f,
                         1.0f,
                         -1.0f,
                         3.5e-42f,
                         -3.5e-42f,
                         1e30f,
                         -1e30f,
                         std::numeric_limits<float>::min(),
                         std::numeric_limits<float>::denorm_min()};
  for (const float f : cases) {
    SCOPED_TRACE(std::to_string(f));
    EXPECT_EQ(next_float(f, true), std::nextafter(f, -std::numeric_limits<float>::infinity()));
    EXPECT_EQ(next_float(f, false), std::nextafter(f, std::numeric_limits<float>::infinity()));
  }
}

// The growth of a box for one ray (steps 6 and 9 of the derivation), in
// double: half the farthest distance from the origin to the box plus the
// edge reach, times the error scale for the ray's angle to the normal.
double growth(const ErrorBound& e, const Box& box, const Vec3d& orig, const Vec3d& dir,
              const Vec3d& normal) {
  double reach2 = 0.0;
  for (int a = 0; a < 3; ++a) {
    const double far =
        std::max(std::fabs(box.lower[a] - orig[a]), std::fabs(box.upper[a] - orig[a]));
    reach2 += far * far;
  }
  const double half_reach = 0.5 * std::sqrt(reach2) + e.edge_term;
  const double clearance = std::fabs(dot3(dir, normal)) - e.det_slack;
  const double by_angle =
      clearance > 0.0 ? std::min(e.angle_scale / clearance, e.floor_scale) : e.floor_scale;
  return half_reach * (e.fixed_scale + by_angle);
}

// Whether orig + dir t lies in box grown by pad.
bool inside(const Box& box, double pad, const Vec3d& orig, const Vec3d& dir, double t) {
  for (int a = 0; a < 3; ++a) {
    const double p = orig[a] + dir[a] * t;
    if (!(p >= box.lower[a] - pad && p <= box.upper[a] + pad)) return false;
  }
  return true;
}

struct HitCounts {
  int hits = 0;
  int near_cut_off = 0;  // triangle hits by rays within 1e-3 of the plane
};

// Triangles of every shape, from well formed to thin, hit by rays aimed at
// them and by rays almost in their plane, with determinants down to the
// test's cut-off: every hit the triangle test reports, moved by the distance
// error the traversal allows for (step 7), lies in the triangle's padded box
// grown for that ray.
TEST(ErrorBound, TriangleHitsLieInTheBoxGrownForTheRay) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> coord(-4.0f, 4.0f), unit(0.0f, 1.0f),
      symmetric(-1.0f, 1.0f);
  std::uniform_real_distribution<float> log_size(-4.0f, 1.0f);
  HitCounts counts;
  for (int i = 0; i < 200000; ++i) {
    const Vec3f centre(coord(rng), coord(rng), coord(rng));
    const float size = std::pow(10.0f, log_size(rng));
    const float thin = i % 3 == 0 ? std::pow(10.0f, -3.0f * unit(rng)) : 1.0f;
    const Vec3f long_side = Vec3f(symmetric(rng), symmetric(rng), symmetric(rng)) * size;
    const Vec3f p0 = centre;
    const Vec3f p1 = centre + long_side;
    const Vec3f p2 = centre + long_side * unit(rng) +
                     Vec3f(symmetric(rng), symmetric(rng), symmetric(rng)) * (size * thin);
    const Vec3f e1 = p1 - p0, e2 = p2 - p0;
    if (!can_pass_determinant(e1, e2)) continue;
    const Vec3f n = normalized(cross(e1, e2));
    const Vec3f aim = p0 + e1 * (0.5f * unit(rng)) + e2 * (0.5f * unit(rng));
    Vec3f orig(coord(rng), coord(rng), coord(rng));
    Vec3f dir = normalized(Vec3f(aim - orig));
    const bool grazing = i % 2 == 0;
    if (grazing) {
      // Along the plane, tilted just enough for a determinant near 1e-7.
      const Vec3f along =
          normalized(Vec3f(cross(n, Vec3f(symmetric(rng), symmetric(rng), symmetric(rng)))));
      const float tilt = (1.0f + symmetric(rng)) * 1e-7f / length(cross(e1, e2));
      dir = normalized(Vec3f(along + n * tilt));
      orig = aim + along * (size * symmetric(rng)) - dir * (size * 4.0f * unit(rng) + 1.0f);
    }
    float t;
    if (!triangle_intersect_edges(p0, e1, e2, orig, dir, t)) continue;
    ++counts.hits;
    const ErrorBound e = ErrorBound::of_triangle(e1, e2);
    Box box;
    for (const Vec3f& p : {p0, p1, p2}) box.add(p);
    box.pad(triangle_static_pad(box, e1, e2));
    const Vec3d o = to_double(orig), d = to_double(dir);
    const double g = growth(e, box, o, d, unit_normal(e1, e2));
    counts.near_cut_off += std::fabs(dot3(d, unit_normal(e1, e2))) < 1e-3;
    ASSERT_TRUE(
        inside(box, g + static_cast<double>(kDistanceShift) * g, o, d, static_cast<double>(t)))
        << "triangle " << i << (grazing ? " (grazing)" : "") << " hit at " << t << ", growth " << g;
  }
  EXPECT_GT(counts.hits, 50000);
  EXPECT_GT(counts.near_cut_off, 2000);
}

// Long thin triangles, thin at their first corner or at another, are cut
// into pieces; rays start near the point they aim at, often far from the
// first corner, aimed
// at the triangle or running almost in its plane. For every hit the test
// reports, the point where the ray meets the plane lies in the box of one of
// the pieces grown by that piece's share of its bound for the ray, and the
// reported distance is off by no more than the shift the traversal allows.
TEST(ErrorBound, ThinTriangleHitsLieInTheGrownBoxOfOneOfItsPieces) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> coord(-4.0f, 4.0f), unit(0.0f, 1.0f),
      symmetric(-1.0f, 1.0f), log_size(-2.0f, 2.0f), log_thin(-4.0f, -1.5f);
  int pieced = 0, hits = 0, shared = 0;
  for (int i = 0; i < 3000; ++i) {
    const float size = std::pow(10.0f, log_size(rng));
    const Vec3f apex(coord(rng), coord(rng), coord(rng));
    const Vec3f along = normalized(Vec3f(symmetric(rng), symmetric(rng), symmetric(rng)));
    const Vec3f across =
        normalized(Vec3f(cross(along, Vec3f(symmetric(rng), symmetric(rng), symmetric(rng)))));
    const float width = size * std::pow(10.0f, log_thin(rng));
    const Vec3f far_a = apex + along * size, far_b = far_a + across * width;
    // The thin corner first, or the same triangle listed from a far corner.
    const bool thin_first = i % 2 == 0;
    const Vec3f p0 = thin_first ? apex : far_a, p1 = thin_first ? far_a : far_b,
                p2 = thin_first ? far_b : apex;
    std::vector<std::unique_ptr<Shape>> shapes;
    shapes.push_back(std::make_unique<Triangle>(p0, p1, p2, Material()));
    ShapeCandidates candidates(shapes);
    const std::vector<TreeRef> refs = candidates.place();
    if (refs.size() < 2) continue;
    ++pieced;
    std::vector<Primitive> primitives(refs.size());
    std::vector<std::uint8_t> by_normal(refs.size());
    std::vector<ErrorBound> bounds;
    for (std::uint32_t k = 0; k < refs.size(); ++k)
      bounds.push_back(candidates.gather_leaf(refs, k, k + 1, primitives, by_normal));
    for (const ErrorBound& b : bounds) shared += b.growth_share < 0.1;
    const Vec3f e1 = p1 - p0, e2 = p2 - p0;
    const Vec3d normal = unit_normal(e1, e2);
    for (int r = 0; r < 200; ++r) {
      // A third at each end, on either side of it, where rounding can
      // report hits beyond the triangle, and a third anywhere.
      const float end = 1e-2f * symmetric(rng);
      const float from_far = r % 3 == 0 ? end : r % 3 == 1 ? 1.0f - end : unit(rng);
      const Vec3f aim = far_a + (apex - far_a) * from_far + across * (width * unit(rng));
      Vec3f orig = aim + Vec3f(symmetric(rng), symmetric(rng), symmetric(rng)) * (0.2f * size);
      Vec3f dir = normalized(Vec3f(aim - orig));
      if (r % 2 == 0) {
        // Almost in the plane, as steep as a triangle filed by its normal
        // is still found by its boxes.
        const float tilt = 0.06f + 0.1f * unit(rng);
        dir = normalized(Vec3f(along * symmetric(rng) + across * symmetric(rng) +
                               Vec3f(static_cast<float>(normal[0]), static_cast<float>(normal[1]),
                                     static_cast<float>(normal[2])) *
                                   tilt));
        orig = aim - dir * (0.2f * size * unit(rng));
      }
      float t;
      if (!triangle_intersect_edges(p0, e1, e2, orig, dir, t)) continue;
      const Vec3d o = to_double(orig), d = to_double(dir);
      if (by_normal[0] && std::fabs(dot3(d, normal)) < 1.01 * kWidestBand) continue;
      ++hits;
      // Where the ray meets the plane, in double: from the origin the test
      // works from, p0 + fl(orig - p0).
      const Vec3d offset = to_double(Vec3f(orig - p0)), plane = cross_in_double(e1, e2);
      const double exact_t = -dot3(plane, offset) / dot3(plane, d);
      Vec3d exact_hit;
      for (int a = 0; a < 3; ++a)
        exact_hit[a] = static_cast<double>(p0[a]) + offset[a] + d[a] * exact_t;
      bool found = false;
      for (std::size_t k = 0; k < refs.size() && !found; ++k) {
        Box box;
        for (int a = 0; a < 3; ++a) {
          box.lower[a] = refs[k].lower[a];
          box.upper[a] = refs[k].upper[a];
        }
        const double g = growth(bounds[k], box, o, d, normal);
        found =
            inside(box, g * bounds[k].growth_share, exact_hit, d, 0.0) &&
            std::fabs(static_cast<double>(t) - exact_t) <= static_cast<double>(kDistanceShift) * g;
      }
      ASSERT_TRUE(found) << "triangle " << i << ", ray " << r << " hit at " << t;
    }
  }
  EXPECT_GT(pieced, 2000);
  EXPECT_GT(shared, 5000);
  EXPECT_GT(hits, 100000);
}

// Spheres from tiny to large, hit from outside, from inside and at grazing
// angles: each reported hit lies in the padded box grown by the sphere's
// error for the ray.
TEST(ErrorBound, SphereHitsLieInTheBoxGrownForTheRay) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> coord(-50.0f, 50.0f), symmetric(-1.0f, 1.0f),
      log_radius(-3.0f, 2.0f);
  const ErrorBound e = ErrorBound::of_sphere();
  int hits = 0;
  for (int i = 0; i < 200000; ++i) {
    const Vec3f centre(coord(rng), coord(rng), coord(rng));
    const float radius = std::pow(10.0f, log_radius(rng));
    const Vec3f orig = i % 4 == 0
                           ? Vec3f(centre + Vec3f(symmetric(rng), symmetric(rng), symmetric(rng)) *
                                                (0.5f * radius))
                           : Vec3f(coord(rng), coord(rng), coord(rng));
    // Aimed at the rim, give or take a little, so many rays graze.
    const Vec3f rim = centre + normalized(Vec3f(symmetric(rng), symmetric(rng), symmetric(rng))) *
                                   (radius * (1.0f + 0.01f * symmetric(rng)));
    const Vec3f dir = normalized(Vec3f(rim - orig));
    float t;
    if (!sphere_intersect(centre, radius, orig, dir, t)) continue;
    ++hits;
    Box box;
    box.add(centre);
    box.pad(sphere_static_pad(box, static_cast<double>(radius)));
    const Vec3d o = to_double(orig), d = to_double(dir);
    const double g = growth(e, box, o, d, {{0.0, 0.0, 1.0}});
    ASSERT_TRUE(inside(box, g, o, d, static_cast<double>(t))) << "sphere " << i << " hit at " << t;
  }
  EXPECT_GT(hits, 50000);
}

// No unit direction makes the test of a triangle too small for the
// determinant's cut-off report a hit; a triangle just large enough does.
TEST(ErrorBound, OnlyTrianglesThatCanPassTheDeterminantCutOffAreKept) {
  const Vec3f e1(1e-4f, 0.0f, 0.0f);
  EXPECT_FALSE(can_pass_determinant(e1, Vec3f(0.0f, 5e-4f, 0.0f)));
  EXPECT_TRUE(can_pass_determinant(e1, Vec3f(0.0f, 2e-3f, 0.0f)));
  EXPECT_FALSE(can_pass_determinant(e1, Vec3f(0.0f, std::nanf(""), 0.0f)));
  EXPECT_FALSE(can_pass_determinant(e1, e1 * 3.0f));
  // The hit the kept one reports along its normal.
  float t;
  EXPECT_TRUE(triangle_intersect_edges(Vec3f(0.0f, 0.0f, 0.0f), e1, Vec3f(0.0f, 2e-3f, 0.0f),
                                       Vec3f(2e-5f, 2e-4f, 1.0f), Vec3f(0.0f, 0.0f, -1.0f), t));
}

// Triangles dropped because their determinant is never a finite number
// above the cut-off: a corner that is not finite, or edges whose every
// determinant term is an exact zero. No ray reports a hit on them, from
// origins around them and along directions aimed at their corners, along
// the axes, with zero and tiny components, and not finite; the same rays
// do hit a triangle of the same size that is kept.
TEST(ErrorBound, DroppedTrianglesReportNoHitForAnyRay) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Vec3f p0, p1, p2;
  };
  const Case dropped[] = {
      {"infinite first corner", Vec3f(inf, 0.0f, -5.0f), Vec3f(1.0f, 0.0f, -5.0f),
       Vec3f(0.0f, 1.0f, -5.0f)},
      {"infinite second corner", Vec3f(0.0f, 0.0f, -5.0f), Vec3f(1.0f, -inf, -5.0f),
       Vec3f(0.0f, 1.0f, -5.0f)},
      {"infinite third corner", Vec3f(0.0f, 0.0f, -5.0f), Vec3f(1.0f, 0.0f, -5.0f),
       Vec3f(0.0f, 1.0f, inf)},
      {"two infinite corners", Vec3f(inf, 0.0f, -5.0f), Vec3f(inf, 0.0f, -5.0f),
       Vec3f(0.0f, 1.0f, -5.0f)},
      {"NaN corner", Vec3f(0.0f, 0.0f, -5.0f), Vec3f(1.0f, nan, -5.0f), Vec3f(0.0f, 1.0f, -5.0f)},
      {"long edges along x", Vec3f(-3.0f, 0.5f, -5.0f), Vec3f(4.0f, 0.5f, -5.0f),
       Vec3f(1.0f, 0.5f, -5.0f)},
      {"long edges along z", Vec3f(0.2f, 0.1f, -9.0f), Vec3f(0.2f, 0.1f, -1.0f),
       Vec3f(0.2f, 0.1f, -4.0f)},
      {"a long edge of zero length", Vec3f(0.0f, 0.0f, -5.0f), Vec3f(0.0f, 0.0f, -5.0f),
       Vec3f(3.0f, 2.0f, -6.0f)},
  };
  // Kept: as long, but the corners apart by a float in y or off one axis.
  const Case kept[] = {
      {"corners apart in y", Vec3f(-3.0f, 0.5f, -5.0f), Vec3f(4.0f, 0.5f, -5.0f),
       Vec3f(1.0f, 0.5f + 1e-3f, -5.0f)},
      {"a finite triangle", Vec3f(-1.0f, 0.0f, -5.0f), Vec3f(1.0f, 0.0f, -5.0f),
       Vec3f(0.0f, 1.0f, -5.0f)},
  };
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> symmetric(-1.0f, 1.0f);
  const auto hits = [&](const Case& c) {
    int count = 0;
    const Vec3f targets[] = {c.p0, c.p1, c.p2, Vec3f(0.0f, 0.5f, -5.0f), Vec3f(1.0f, 0.5f, -5.0f)};
    const Vec3f fixed_dirs[] = {Vec3f(0.0f, 0.0f, -1.0f), Vec3f(0.0f, -1.0f, 0.0f),
                                Vec3f(1.0f, 0.0f, 0.0f),  Vec3f(0.0f, 0.0f, 0.0f),
                                Vec3f(0.0f, 0.0f, -inf),  Vec3f(1e-30f, 0.0f, -1.0f)};
    for (int i = 0; i < 20000; ++i) {
      const Vec3f orig = Vec3f(symmetric(rng), symmetric(rng), symmetric(rng)) * 4.0f +
                         Vec3f(0.0f, 0.5f, i % 2 ? 0.0f : -5.0f);
      const Vec3f& target = targets[i % 5];
      Vec3f dir = i % 7 == 0 ? fixed_dirs[i / 7 % 6] : normalized(Vec3f(target - orig));
      if (!std::isfinite(target.x() + target.y() + target.z()))
        dir = normalized(Vec3f(symmetric(rng), symmetric(rng), symmetric(rng)));
      float t;
      count += triangle_intersect(c.p0, c.p1, c.p2, orig, dir, t);
    }
    return count;
  };
  for (const Case& c : dropped) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(can_pass_determinant(c.p1 - c.p0, c.p2 - c.p0));
    EXPECT_EQ(hits(c), 0);
  }
  for (const Case& c : kept) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(can_pass_determinant(c.p1 - c.p0, c.p2 - c.p0));
    EXPECT_GT(hits(c), 100);
  }
}

TEST(ErrorBound, MergedBoundTakesTheLargerOfEachTerm) {
  const ErrorBound thin =
      ErrorBound::of_triangle(Vec3f(1.0f, 0.0f, 0.0f), Vec3f(1.0f, 0.01f, 0.0f));
  const ErrorBound broad =
      ErrorBound::of_triangle(Vec3f(3.0f, 0.0f, 0.0f), Vec3f(0.0f, 0.0f, 3.0f));
  ErrorBound merged = thin;
  merged.merge(broad);
  EXPECT_EQ(merged.angle_scale, thin.angle_scale);
  EXPECT_EQ(merged.det_slack, thin.det_slack);
  EXPECT_EQ(merged.floor_scale, broad.floor_scale);
  EXPECT_EQ(merged.edge_term, broad.edge_term);
  EXPECT_TRUE(merged.cone.contains(thin.cone));
  EXPECT_TRUE(merged.cone.contains(broad.cone));
  // A sphere has no normal: merged with it, the cone bounds nothing.
  merged.merge(ErrorBound::of_sphere());
  EXPECT_TRUE(merged.cone.bounds_nothing());
  EXPECT_GT(merged.fixed_scale, thin.fixed_scale);
}

}  // namespace
}  // namespace lumivex
