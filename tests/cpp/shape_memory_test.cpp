#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "shapes.h"

namespace lumivex {
namespace {

Vec3f corner_of(std::size_t i) { return Vec3f(static_cast<float>(i), 0.0f, -1.0f); }

// A block's shapes stay whole, and aligned, after its handle is gone and
// while others of them are deleted, in any order and beside shapes of their
// own; the sanitized build finds a block freed early or never.
TEST(ShapeBlock, ShapesOutliveTheHandleAndEachOther) {
  constexpr std::size_t kCount = 64;
  std::vector<std::unique_ptr<Shape>> shapes;
  {
    const ShapeBlock<Triangle> block(kCount);
    block.will_make(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
      shapes.push_back(block.make(i, corner_of(i), corner_of(i) + Vec3f(1, 0, 0),
                                  corner_of(i) + Vec3f(0, 1, 0), ivory));
      shapes.push_back(std::make_unique<Sphere>(corner_of(i), mirror, 0.5f));
    }
  }
  for (std::size_t i = shapes.size(); i-- > 0;) {
    if (i % 4 == 2) shapes[i].reset();
  }
  for (std::size_t i = 0; i < shapes.size(); i += 4) {
    const Triangle* triangle = shape_as<Triangle>(*shapes[i]);
    ASSERT_NE(triangle, nullptr) << "slot " << i / 2;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(triangle) % alignof(Triangle), 0u);
    EXPECT_EQ(triangle->p0, corner_of(i / 2));
    float distance = 0.0f;
    EXPECT_TRUE(triangle->ray_intersect(corner_of(i / 2) + Vec3f(0.25f, 0.25f, 1.0f),
                                        Vec3f(0, 0, -1), distance));
    EXPECT_FLOAT_EQ(distance, 1.0f);
    EXPECT_EQ(shapes[i + 1]->position, corner_of(i / 2));
  }
}

// Making may stop before every slot is made: the block then goes with the
// last of its handle and its shapes, whichever that is.
TEST(ShapeBlock, APartlyMadeBlockGoesWithItsLastHolder) {
  for (const std::size_t made : {0, 1, 5}) {
    std::vector<std::unique_ptr<Shape>> shapes;
    auto block = std::make_unique<ShapeBlock<Rectangle>>(8);
    block->will_make(made);
    for (std::size_t i = 0; i < made; ++i) {
      shapes.push_back(block->make(i, corner_of(i), corner_of(i + 1), corner_of(i + 2),
                                   corner_of(i + 3), glass));
    }
    const bool handle_last = made % 2 == 1;
    if (!handle_last) block.reset();
    for (std::size_t i = 0; i < made; ++i)
      EXPECT_EQ(shape_as<Rectangle>(*shapes[i])->p3, corner_of(i + 3)) << made;
    shapes.clear();
    block.reset();
  }
}

}  // namespace
}  // namespace lumivex
