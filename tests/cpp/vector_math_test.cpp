#include <gtest/gtest.h>

#include "vector_math.h"

namespace lumivex {
namespace {

TEST(Normalize, ZeroStaysZero) {
  Vec3f v(0.0f, 0.0f, 0.0f);
  normalize(v);
  EXPECT_EQ(v, Vec3f(0.0f, 0.0f, 0.0f));
}

}  // namespace
}  // namespace lumivex
