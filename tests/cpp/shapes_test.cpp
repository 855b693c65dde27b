/*
 * Fires single rays at spheres, triangles and rectangles and checks hit, distance and normal, then
 * checks the casts between shape kinds and the alignment of shapes on the heap. Ray tests list
 * their inputs as RayCase tables and pass them through expect_ray, which works on the Shape base
 * and so calls the intersection virtually or not just as a renderer holding a Shape would. The
 * coordinates are chosen so that the expected numbers can be worked out by hand. Each test builds
 * its own shapes and shares only the two constant vectors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "shapes.h"

namespace lumivex {
namespace {

// kForward has length 1 and runs along negative z, so the distance of a hit is simply the start's
// z minus the hit's z.
const Vec3f kOrigin(0, 0, 0);
const Vec3f kForward(0, 0, -1);

struct RayCase {
  const char* what;
  Vec3f orig;
  Vec3f dir;
  bool hit;
  float distance;  // checked on a hit only
};

// A wrong hit result ends this helper only, not the calling test, so the remaining cases of a
// table still run. The trace adds the case's name to any failure message.
void expect_ray(const Shape& shape, const RayCase& c) {
  SCOPED_TRACE(c.what);
  float distance = -1.0f;
  ASSERT_EQ(shape.ray_intersect(c.orig, c.dir, distance), c.hit);
  if (c.hit) {
    EXPECT_FLOAT_EQ(distance, c.distance);
  }
}

TEST(Sphere, RayIntersect) {
  // The sphere cuts the z axis at -8 and -12. From the origin the nearer cut is 8 away; from the
  // centre the cuts lie at -2 and 2, and the negative one is behind the start, so 2 is expected.
  // At x = 2 the ray only touches the sphere, level with its centre, at distance 10.
  const Sphere sphere(Vec3f(0, 0, -10), ivory, 2.0f);
  const RayCase cases[] = {
      {"near side", kOrigin, kForward, true, 8.0f},
      {"from the centre hits the far side", Vec3f(0, 0, -10), kForward, true, 2.0f},
      {"from the surface at distance 0", Vec3f(0, 0, -8), kForward, true, 0.0f},
      {"grazing", Vec3f(2, 0, 0), kForward, true, 10.0f},
      {"just past the edge", Vec3f(2.01f, 0, 0), kForward, false, 0},
      {"pointing away", kOrigin, Vec3f(0, 0, 1), false, 0},
  };
  for (const RayCase& c : cases) expect_ray(sphere, c);

  // Both cuts lie behind the start, at distances -12 and -8, so neither may be reported.
  const Sphere behind(Vec3f(0, 0, 10), ivory, 2.0f);
  expect_ray(behind, {"sphere behind the origin", kOrigin, kForward, false, 0});
}

TEST(Sphere, NormalPointsOutward) {
  const Sphere sphere(Vec3f(0, 0, -10), ivory, 2.0f);
  EXPECT_EQ(sphere.normal_at(Vec3f(0, 0, -8)), Vec3f(0, 0, 1));
  EXPECT_EQ(sphere.normal_at(Vec3f(0, 0, -12)), Vec3f(0, 0, -1));
  EXPECT_EQ(sphere.position, Vec3f(0, 0, -10));
  EXPECT_EQ(sphere.radius, 2.0f);
}

TEST(Triangle, RayIntersect) {
  // Right triangle in the plane z = -5 with legs of length 2 along x and y.
  const Triangle triangle(Vec3f(0, 0, -5), Vec3f(2, 0, -5), Vec3f(0, 2, -5), ivory);
  // Edges and corners belong to the triangle, and both faces can be hit. The slanted edge is x + y
  // = 2: the point (1, 1) lies on it and counts, while (1.01, 1) is just outside. A ray parallel
  // to the plane misses even when it runs within it.
  const RayCase cases[] = {
      {"inside", Vec3f(0.5f, 0.5f, 0), kForward, true, 5.0f},
      {"from behind", Vec3f(0.5f, 0.5f, -10), Vec3f(0, 0, 1), true, 5.0f},
      {"vertex p0", Vec3f(0, 0, 0), kForward, true, 5.0f},
      {"vertex p1", Vec3f(2, 0, 0), kForward, true, 5.0f},
      {"vertex p2", Vec3f(0, 2, 0), kForward, true, 5.0f},
      {"edge p0-p1", Vec3f(1, 0, 0), kForward, true, 5.0f},
      {"edge p1-p2", Vec3f(1, 1, 0), kForward, true, 5.0f},
      {"outside edge p1-p2", Vec3f(1.01f, 1, 0), kForward, false, 0},
      {"outside edge p0-p2", Vec3f(-0.01f, 1, 0), kForward, false, 0},
      {"pointing away", Vec3f(0.5f, 0.5f, 0), Vec3f(0, 0, 1), false, 0},
      {"parallel above the plane", Vec3f(-1, 0.5f, 0), Vec3f(1, 0, 0), false, 0},
      {"parallel within the plane", Vec3f(-1, 0.5f, -5), Vec3f(1, 0, 0), false, 0},
  };
  for (const RayCase& c : cases) expect_ray(triangle, c);
}

TEST(Triangle, HitsCloserThanMinimumDistanceAreIgnored) {
  // The z axis passes through the inside of this triangle at any depth, at a quarter of the way
  // along both sides from p0, so only the distance decides the outcome.
  auto at_depth = [](float z) {
    return Triangle(Vec3f(-1, -1, -z), Vec3f(3, -1, -z), Vec3f(-1, 3, -z), ivory);
  };
  expect_ray(at_depth(5e-8f), {"closer than 1e-7", kOrigin, kForward, false, 0});
  expect_ray(at_depth(0.0f), {"at the origin", kOrigin, kForward, false, 0});
  expect_ray(at_depth(1e-6f), {"beyond 1e-7", kOrigin, kForward, true, 1e-6f});
}

TEST(Triangle, DegenerateIsNeverHitAndHasZeroNormal) {
  // The sides from p0 are (1, 0, 0) and (2, 0, 0), whose cross product is zero: there is no area
  // and no direction to normalise. The ray is aimed straight at p1, so it misses for lack of area
  // and not for being off target.
  const Triangle line(Vec3f(0, 0, -5), Vec3f(1, 0, -5), Vec3f(2, 0, -5), ivory);
  expect_ray(line, {"collinear", Vec3f(1, 0, 0), kForward, false, 0});
  EXPECT_EQ(line.normal_at(Vec3f(1, 0, -5)), Vec3f(0, 0, 0));
}

TEST(Triangle, NormalHasNonNegativeZOnly) {
  struct Case {
    Vec3f p0, p1, p2, normal;
  };
  const Case cases[] = {
      {Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(0, 1, 0), Vec3f(0, 0, 1)},
      // Cross product (0, 0, -1): z flips.
      {Vec3f(0, 0, 0), Vec3f(0, 1, 0), Vec3f(1, 0, 0), Vec3f(0, 0, 1)},
      // Cross product normalises to (0.6, 0, -0.8): only z flips, x keeps its sign.
      {Vec3f(0, 0, 0), Vec3f(0, 1, 0), Vec3f(0.8f, 0, 0.6f), Vec3f(0.6f, 0, 0.8f)},
      // Winding decides the sign of x and y.
      {Vec3f(0, 0, 0), Vec3f(0, 0, 1), Vec3f(0, 1, 0), Vec3f(-1, 0, 0)},
      {Vec3f(0, 0, 0), Vec3f(0, 1, 0), Vec3f(0, 0, 1), Vec3f(1, 0, 0)},
  };
  for (const Case& c : cases) {
    const Triangle triangle(c.p0, c.p1, c.p2, ivory);
    const Vec3f n = triangle.normal_at(c.p0);
    // Components are compared one by one with a few units of rounding allowed, since 0.6 and 0.8
    // have no exact float form.
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(n[i], c.normal[i]) << "(" << n.transpose() << ")";
  }
}

TEST(Rectangle, IsTwoTrianglesSharingTheDiagonal) {
  // The shared diagonal runs from p0 to p2. triangle_b takes its corners as p0, p3, p2, the
  // opposite way round to triangle_a.
  const Rectangle square(Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(1, 1, 0), Vec3f(0, 1, 0), glass);
  EXPECT_EQ(square.position, Vec3f(0, 0, 0));
  EXPECT_EQ(square.triangle_a.p1, Vec3f(1, 0, 0));
  EXPECT_EQ(square.triangle_a.p2, Vec3f(1, 1, 0));
  EXPECT_EQ(square.triangle_b.p0, Vec3f(0, 0, 0));
  EXPECT_EQ(square.triangle_b.p1, Vec3f(0, 1, 0));
  EXPECT_EQ(square.triangle_b.p2, Vec3f(1, 1, 0));
  EXPECT_TRUE(square.triangle_b.material == glass);
  // One point from each side of the diagonal. The sides of triangle_b give the cross product (0,
  // 0, -1), so both halves agree on (0, 0, 1) only because normals are turned to a non-negative z.
  EXPECT_EQ(square.normal_at(Vec3f(0.75f, 0.25f, 0)), Vec3f(0, 0, 1));
  EXPECT_EQ(square.normal_at(Vec3f(0.25f, 0.75f, 0)), Vec3f(0, 0, 1));

  const RayCase cases[] = {
      {"triangle_a half", Vec3f(0.75f, 0.25f, 5), kForward, true, 5.0f},
      {"triangle_b half", Vec3f(0.25f, 0.75f, 5), kForward, true, 5.0f},
      {"diagonal", Vec3f(0.5f, 0.5f, 5), kForward, true, 5.0f},
      {"outside", Vec3f(1.5f, 0.5f, 5), kForward, false, 0},
  };
  for (const RayCase& c : cases) expect_ray(square, c);
}

TEST(Rectangle, TriangleAWinsEvenWhenTriangleBIsNearer) {
  // Not planar: triangle_b (p0, p3, p2) folds over triangle_a towards the viewer.
  const Rectangle folded(Vec3f(0, 0, -5), Vec3f(2, 0, -5), Vec3f(2, 2, -5), Vec3f(3, -1, -2),
                         ivory);
  // Below this start triangle_a lies at z = -5. In triangle_b the point is p0 + 0.25 (p3 - p0) +
  // 0.375 (p2 - p0), which gives z = -5 + 0.25 * 3 = -4.25. The distances are thus 5 and 4.25, and
  // the rectangle has to report 5.
  const Vec3f orig(1.5f, 0.5f, 0);
  float a = 0;
  float b = 0;
  // The halves are tested on their own first: unless both are hit and triangle_b is nearer, the
  // final check would say nothing about which one wins.
  ASSERT_TRUE(folded.triangle_a.ray_intersect(orig, kForward, a));
  ASSERT_TRUE(folded.triangle_b.ray_intersect(orig, kForward, b));
  ASSERT_LT(b, a);
  expect_ray(folded, {"both halves hit", orig, kForward, true, a});
}

TEST(Shapes, EachShapeTellsItsKindAndCastsOnlyToIt) {
  const Sphere sphere(kOrigin, ivory, 1.0f);
  const Triangle triangle(kOrigin, Vec3f(1, 0, 0), Vec3f(0, 1, 0), ivory);
  const Rectangle rectangle(kOrigin, Vec3f(1, 0, 0), Vec3f(1, 1, 0), Vec3f(0, 1, 0), ivory);
  const struct {
    const Shape* shape;
    ShapeKind kind;
  } cases[] = {{&sphere, ShapeKind::kSphere},
               {&triangle, ShapeKind::kTriangle},
               {&rectangle, ShapeKind::kRectangle}};
  // Each shape is cast to all three types, so a cast must succeed for its own kind and also give
  // null for the two others.
  for (const auto& c : cases) {
    EXPECT_EQ(c.shape->kind(), c.kind);
    EXPECT_EQ(shape_as<Sphere>(*c.shape) != nullptr, c.kind == ShapeKind::kSphere);
    EXPECT_EQ(shape_as<Triangle>(*c.shape) != nullptr, c.kind == ShapeKind::kTriangle);
    EXPECT_EQ(shape_as<Rectangle>(*c.shape) != nullptr, c.kind == ShapeKind::kRectangle);
  }
  // The cast hands back the very same object, not a copy.
  EXPECT_EQ(shape_as<Triangle>(triangle), &triangle);
}

bool aligned16(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

TEST(Shapes, HeapAllocationsKeepTheMaterialAligned) {
  const Vec3f p1(1, 0, 0);
  const Vec3f p2(1, 1, 0);
  const Vec3f p3(0, 1, 0);
  // Several rounds so that a lucky allocator does not hide a misalignment.
  for (int round = 0; round < 8; ++round) {
    const std::unique_ptr<Shape> shapes[] = {
        std::make_unique<Sphere>(kOrigin, glass, 1.0f),
        std::make_unique<Triangle>(kOrigin, p1, p2, glass),
        std::make_unique<Rectangle>(kOrigin, p1, p2, p3, glass),
    };
    for (const auto& shape : shapes) {
      EXPECT_TRUE(aligned16(shape.get()));
      EXPECT_TRUE(aligned16(&shape->material.albedo));
    }
    // Sizes run from 3 to 10 triangles and from 1 to 8 rectangles. Elements sit back to back, so
    // checking each one also shows that the size of the type keeps later elements on a 16-byte
    // boundary.
    std::vector<Triangle> triangles(3 + round, Triangle(kOrigin, p1, p2, glass));
    std::vector<Rectangle> rectangles(1 + round, Rectangle(kOrigin, p1, p2, p3, glass));
    for (const Triangle& t : triangles) EXPECT_TRUE(aligned16(&t.material.albedo));
    for (const Rectangle& r : rectangles) {
      EXPECT_TRUE(aligned16(&r.material.albedo));
      // A rectangle holds whole triangles with materials of their own, so the alignment must hold
      // for these nested members as well.
      EXPECT_TRUE(aligned16(&r.triangle_b.material.albedo));
    }
  }
}

}  // namespace
}  // namespace lumivex
