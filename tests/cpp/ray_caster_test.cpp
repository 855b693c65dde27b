#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "material.h"
#include "ray_caster.h"
#include "renderer.h"
#include "shapes.h"

namespace lumivex {
namespace {

const Vec3f kOrigin(0, 0, 0);
const Vec3f kForward(0, 0, -1);
const Vec3f kDown(0, -1, 0);

void expect_near(const Vec3f& actual, const Vec3f& expected, float tolerance = 1e-5f) {
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(actual[i], expected[i], tolerance)
        << "component " << i << " of (" << actual.transpose() << ")";
}

// A renderer whose one light adds nothing, so only ambient, reflection and
// refraction colour a surface, and whose background is easy to recognise.
class RayCaster : public testing::Test {
 protected:
  RayCaster() : render(1, 1, kOrigin, {Light{Vec3f(0, 0, 0), 0.0f}}) {
    render.background_color = Vec3f(0.2f, 0.4f, 0.6f);
  }
  void SetUp() override { saved_ambient = ambient_level; }
  void TearDown() override { ambient_level = saved_ambient; }

  template <typename S, typename... Args>
  void add(Args&&... args) {
    render.shapes.push_back(std::make_unique<S>(std::forward<Args>(args)...));
  }
  bool intersect(const Vec3f& orig, const Vec3f& dir) {
    return render.scene_intersect(orig, dir, hit, N, material);
  }

  Render render;
  Vec3f hit{0, 0, 0};
  Vec3f N{0, 0, 0};
  Material material;
  float saved_ambient = 0.0f;
};

TEST_F(RayCaster, EmptySceneAndMissesReturnTheBackground) {
  EXPECT_FALSE(intersect(kOrigin, kForward));
  for (size_t depth : {0u, 3u})
    EXPECT_EQ(render.cast_ray(kOrigin, kForward, depth), render.background_color);

  add<Sphere>(Vec3f(0, 0, 10), red_rubber, 2.0f);
  EXPECT_FALSE(intersect(kOrigin, kForward));
  EXPECT_EQ(render.cast_ray(kOrigin, kForward, 0), render.background_color);
  // The other way the sphere is hit; with the light adding nothing only ambient is left.
  expect_near(render.cast_ray(kOrigin, Vec3f(0, 0, 1), 0),
              red_rubber.diffuse_color * ambient_level);
}

TEST_F(RayCaster, NearestHitWinsAndTiesKeepListOrder) {
  add<Sphere>(Vec3f(0, 0, -20), ivory, 2.0f);
  add<Triangle>(Vec3f(-1, -1, -5), Vec3f(3, -1, -5), Vec3f(-1, 3, -5), green_rubber);
  add<Triangle>(Vec3f(-1, -1, -5), Vec3f(3, -1, -5), Vec3f(-1, 3, -5), blue_rubber);
  ASSERT_TRUE(intersect(kOrigin, kForward));
  expect_near(hit, Vec3f(0, 0, -5));
  EXPECT_EQ(N, Vec3f(0, 0, 1));
  EXPECT_TRUE(material == green_rubber);

  std::swap(render.shapes[1], render.shapes[2]);
  ASSERT_TRUE(intersect(kOrigin, kForward));
  EXPECT_TRUE(material == blue_rubber);
}

TEST_F(RayCaster, ShapesBeyondTheFarLimitAreInvisible) {
  add<Sphere>(Vec3f(0, 0, -1002), red_rubber, 1.0f);  // hit at 1001
  EXPECT_FALSE(intersect(kOrigin, kForward));
  EXPECT_EQ(render.cast_ray(kOrigin, kForward, 0), render.background_color);
  render.shapes.front() =
      std::make_unique<Sphere>(Vec3f(0, 0, -1000), red_rubber, 1.0f);  // hit at 999
  EXPECT_TRUE(intersect(kOrigin, kForward));
}

TEST_F(RayCaster, BlockersBeyondTheFarLimitCastNoShadow) {
  render.lights = {Light{Vec3f(0, 0, 2000), 1.0f}};
  add<Rectangle>(Vec3f(-10, -10, -5), Vec3f(10, -10, -5), Vec3f(10, 10, -5), Vec3f(-10, 10, -5),
                 red_rubber);
  const Vec3f lit = render.cast_ray(kOrigin, kForward, 0);
  const Vec3f ambient_only = red_rubber.diffuse_color * ambient_level;
  ASSERT_GT(lit.x(), ambient_only.x() + 0.1f);

  add<Sphere>(Vec3f(0, 0, 1200), ivory, 10.0f);  // 1195 from the wall
  expect_near(render.cast_ray(kOrigin, kForward, 0), lit);
  render.shapes.back() = std::make_unique<Sphere>(Vec3f(0, 0, 500), ivory, 10.0f);
  expect_near(render.cast_ray(kOrigin, kForward, 0), ambient_only);
}

TEST_F(RayCaster, DepthLimitReturnsTheBackgroundEvenOnAHit) {
  ambient_level = 0.05f;
  // Two facing mirrors bounce the ray back and forth until depth 5.
  add<Rectangle>(Vec3f(-10, -10, -5), Vec3f(10, -10, -5), Vec3f(10, 10, -5), Vec3f(-10, 10, -5),
                 mirror);
  add<Rectangle>(Vec3f(-10, -10, 5), Vec3f(10, -10, 5), Vec3f(10, 10, 5), Vec3f(-10, 10, 5),
                 mirror);
  EXPECT_EQ(render.cast_ray(kOrigin, kForward, 5), render.background_color);

  // Each of depths 0..4 adds the white ambient term and passes on 0.8 of the next.
  Vec3f expected = render.background_color;
  for (int depth = 4; depth >= 0; --depth)
    expected = Vec3f(1, 1, 1) * ambient_level + expected * 0.8f;
  expect_near(render.cast_ray(kOrigin, kForward, 0), expected);
}

TEST_F(RayCaster, CheckerboardTilesAndExtent) {
  render.show_checkerboard = true;
  const Vec3f odd(0.3f, 0.3f, 0.3f);
  const Vec3f even(0.3f, 0.2f, 0.1f);
  const struct {
    float x, z;
    bool hit;
    Vec3f color;
  } cases[] = {
      {0.5f, -5, true, even},    // a = 1000, b = -2
      {2.5f, -5, true, odd},     // a = 1001
      {0.5f, -2.5f, true, odd},  // b = -1
      {0.5f, 1.5f, true, even},  // b = 0: the row from z = -2 to 2 is one tile
      {0.5f, -1.5f, true, even}, {-0.5f, -5, true, odd},  // a = 999
      {19.9f, 0, true, odd},     {-19.9f, 0, true, even}, {20, 0, false, {}},  {-20, 0, false, {}},
      {0, 29.9f, true, even},    {0, 30, false, {}},      {0, -30, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " z " << c.z);
    ASSERT_EQ(intersect(Vec3f(c.x, 0, c.z), kDown), c.hit);
    if (!c.hit) continue;
    EXPECT_EQ(hit, Vec3f(c.x, -1, c.z));
    EXPECT_EQ(N, Vec3f(0, 1, 0));
    EXPECT_EQ(material.diffuse_color, c.color);
    EXPECT_EQ(material.albedo, chessboard.albedo);
    EXPECT_EQ(material.specular_exponent, chessboard.specular_exponent);
  }
}

TEST_F(RayCaster, CheckerboardGeometry) {
  render.show_checkerboard = true;
  const Vec3f diagonal = normalized(Vec3f(0, -1, -1));
  ASSERT_TRUE(intersect(kOrigin, diagonal));
  expect_near(hit, Vec3f(0, -1, -1));
  EXPECT_NEAR(length(hit), std::sqrt(2.0f), 1e-5f);

  // From below, going up: the normal is still (0, 1, 0).
  ASSERT_TRUE(intersect(Vec3f(0, -3, -5), Vec3f(0, 1, 0)));
  EXPECT_EQ(N, Vec3f(0, 1, 0));
  // Above the plane going up, or with the plane switched off: nothing.
  EXPECT_FALSE(intersect(kOrigin, Vec3f(0, 1, 0)));
  render.show_checkerboard = false;
  EXPECT_FALSE(intersect(kOrigin, diagonal));
}

TEST_F(RayCaster, NearHorizontalRaysSkipThePlane) {
  render.show_checkerboard = true;
  // Origins 0.01 from the plane, so each ray would meet it about 10 units away.
  const struct {
    float origin_y, dir_y;
    bool hit;
  } cases[] = {
      {-0.99f, -0.0009f, false},
      {-1.01f, 0.0009f, false},
      {-0.99f, -0.0011f, true},
      {-1.01f, 0.0011f, true},
      // 0.001f is slightly above 0.001 once widened to double.
      {-0.99f, -0.001f, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(intersect(Vec3f(0, c.origin_y, 0), Vec3f(0, c.dir_y, -1)), c.hit) << c.dir_y;
}

TEST_F(RayCaster, ShapeWinsATieWithThePlane) {
  render.show_checkerboard = true;
  // Lies in the plane y = -1; the ray from (0, 0, -6) meets both at distance 1.
  add<Triangle>(Vec3f(-2, -1, -7), Vec3f(2, -1, -7), Vec3f(-2, -1, -3), red_rubber);
  ASSERT_TRUE(intersect(Vec3f(0, 0, -6), kDown));
  EXPECT_TRUE(material == red_rubber);
  EXPECT_EQ(N, Vec3f(0, -1, 0));

  // Just below the plane the plane is nearer.
  render.shapes.front() = std::make_unique<Triangle>(Vec3f(-2, -1.5f, -7), Vec3f(2, -1.5f, -7),
                                                     Vec3f(-2, -1.5f, -3), red_rubber);
  ASSERT_TRUE(intersect(Vec3f(0, 0, -6), kDown));
  EXPECT_EQ(N, Vec3f(0, 1, 0));
}

TEST_F(RayCaster, TotalInternalReflectionTracesAlongXFromOutside) {
  ambient_level = 0.0f;
  // From inside a glass sphere at 0.9 off-centre every wall is met beyond the
  // critical angle, so each refracted ray is (1, 0, 0) and the reflections
  // stay inside.
  add<Sphere>(kOrigin, glass, 1.0f);
  const Vec3f orig(0, 0.9f, 0);
  const Vec3f bg = render.background_color;
  // Depths 0..4 each take 0.8 of the background through refraction and 0.1 of the next depth.
  Vec3f expected = bg;
  for (int depth = 4; depth >= 0; --depth) expected = bg * 0.8f + expected * 0.1f;
  expect_near(render.cast_ray(orig, kForward, 0), expected);

  // A black sphere on the first refracted ray, just outside the glass: the
  // first refraction now sees black instead of the background.
  const Vec3f first_hit(0, 0.9f, -std::sqrt(0.19f));
  add<Sphere>(first_hit + Vec3f(3, 0, 0), Material(), 0.3f);
  Vec3f next = bg;
  for (int depth = 4; depth >= 1; --depth) next = bg * 0.8f + next * 0.1f;
  expect_near(render.cast_ray(orig, kForward, 0), next * 0.1f);
}

TEST_F(RayCaster, LightAlongTheNormalGivesFullDiffuseAndSpecular) {
  ambient_level = 0.0f;
  render.lights = {Light{Vec3f(0, 0, 10), 0.7f}};
  add<Sphere>(Vec3f(0, 0, -10), red_plastic, 2.0f);
  // diffuse and specular sums both 0.7.
  const Vec3f expected = red_plastic.diffuse_color * 0.7f * 0.6f + Vec3f(1, 1, 1) * 0.7f * 0.6f +
                         render.background_color * 0.15f;
  expect_near(render.cast_ray(kOrigin, kForward, 0), expected);
}

}  // namespace
}  // namespace lumivex
