/*
 * Checks the vector helpers normalize, cross, length, reflect and refract against results worked
 * out by hand. Plain integer inputs are compared exactly, while results that involve rounding go
 * through expect_near. Zero and NaN inputs get tests of their own, because a division or a
 * comparison could go wrong there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vector_math.h"

namespace lumivex {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The tolerance is absolute and applies per component; a NaN component fails, as its difference is
// never within it.
void expect_near(const Vec3f& actual, const Vec3f& expected, float tolerance = 1e-6f) {
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(actual[i], expected[i], tolerance)
        << "component " << i << " of (" << actual.transpose() << ")";
}

TEST(Normalize, ScalesToUnitLengthAndLeavesZeroAlone) {
  Vec3f v(3.0f, 0.0f, 4.0f);
  normalize(v);
  expect_near(v, Vec3f(0.6f, 0.0f, 0.8f));
  EXPECT_EQ(normalized(Vec3f(0.0f, -2.0f, 0.0f)), Vec3f(0.0f, -1.0f, 0.0f));

  // Dividing by the length 0 would turn the vector into NaN.
  Vec3f zero(0.0f, 0.0f, 0.0f);
  normalize(zero);
  EXPECT_EQ(zero, Vec3f(0.0f, 0.0f, 0.0f));
}

TEST(Normalize, LeavesNaNVectorUntouched) {
  const Vec3f v = normalized(Vec3f(kNaN, 2.0f, 0.0f));
  EXPECT_TRUE(std::isnan(v.x()));
  // Scaling by a NaN length would have made y NaN too, so an unchanged 2 shows that no division
  // took place.
  EXPECT_EQ(v.y(), 2.0f);
  EXPECT_EQ(v.z(), 0.0f);
}

TEST(VectorOps, CrossAndLength) {
  EXPECT_EQ(cross(Vec3f(1, 0, 0), Vec3f(0, 1, 0)), Vec3f(0, 0, 1));
  // By components: 2*6 - 3*5 = -3, 3*4 - 1*6 = 6, 1*5 - 2*4 = -3.
  EXPECT_EQ(cross(Vec3f(1, 2, 3), Vec3f(4, 5, 6)), Vec3f(-3, 6, -3));
  EXPECT_EQ(length(Vec3f(2, 3, 6)), 7.0f);
}

TEST(Reflect, MirrorsAboutTheNormalAndKeepsLength) {
  EXPECT_EQ(reflect(Vec3f(1, -1, 0), Vec3f(0, 1, 0)), Vec3f(1, 1, 0));
  // The input has length 3 and so does the result: reflect does not normalise.
  EXPECT_EQ(reflect(Vec3f(0, 0, -3), Vec3f(0, 0, 1)), Vec3f(0, 0, 3));
}

struct RefractCase {
  const char* what;
  Vec3f I;
  Vec3f N;
  float eta_t;
  float eta_i;
  Vec3f expected;
};

TEST(Refract, FollowsSnellsLaw) {
  const Vec3f up(0, 0, 1);
  // A direction with positive z runs along the normal and counts as leaving the glass. Beyond the
  // critical angle the sine would be 0.8 * 1.5 = 1.2, which no angle has; the result is then the
  // fixed vector (1, 0, 0), not a mirrored ray.
  const RefractCase cases[] = {
      {"same index passes straight through", Vec3f(0.6f, 0, -0.8f), up, 1.0f, 1.0f,
       Vec3f(0.6f, 0, -0.8f)},
      {"head-on into glass", Vec3f(0, 0, -1), up, 1.5f, 1.0f, Vec3f(0, 0, -1)},
      // sin 0.6 entering glass bends to sin 0.4, length stays 1.
      {"oblique into glass", Vec3f(0.6f, 0, -0.8f), up, 1.5f, 1.0f,
       Vec3f(0.4f, 0, -std::sqrt(0.84f))},
      // Leaving: normal flipped and indices swapped, so sin 0.6 bends to 0.9.
      {"oblique out of glass", Vec3f(0.6f, 0, 0.8f), up, 1.5f, 1.0f,
       Vec3f(0.9f, 0, std::sqrt(0.19f))},
      {"head-on out of glass", Vec3f(0, 0, 1), up, 1.5f, 1.0f, Vec3f(0, 0, 1)},
      {"beyond the critical angle", Vec3f(0.8f, 0, 0.6f), up, 1.5f, 1.0f, Vec3f(1, 0, 0)},
      // I.N = -2 clamps to -1, as if the ray came in head-on: -2/1.5 + (1/1.5 - 1).
      {"cosine clamped at -1", Vec3f(0, 0, -2), up, 1.5f, 1.0f,
       Vec3f(0, 0, -2.0f / 1.5f - 1.0f / 3.0f)},
      // Leaving with I.N = 2: the cosine against the flipped normal clamps to -1: 2 * 1.5 - (1.5 -
      // 1).
      {"leaving with I.N above 1", Vec3f(0, 0, 2), up, 1.5f, 1.0f, Vec3f(0, 0, 2.5f)},
  };
  for (const RefractCase& c : cases) {
    SCOPED_TRACE(c.what);
    expect_near(refract(c.I, c.N, c.eta_t, c.eta_i), c.expected);
  }
}

TEST(Refract, DefaultsTheNearIndexToOne) {
  const Vec3f I(0.6f, 0, -0.8f);
  const Vec3f N(0, 0, 1);
  EXPECT_EQ(refract(I, N, 1.5f), refract(I, N, 1.5f, 1.0f));
}

TEST(Refract, NaNDirectionReturnsInsteadOfRecursing) {
  // Comparisons with NaN are false, so neither side of the surface can be told from I.N; the call
  // still has to end and pass the NaN on.
  const Vec3f result = refract(Vec3f(kNaN, kNaN, kNaN), Vec3f(0, 0, 1), 1.5f);
  EXPECT_TRUE(std::isnan(result.x()));
}

}  // namespace
}  // namespace lumivex
