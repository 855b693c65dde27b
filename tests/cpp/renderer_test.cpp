#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ray_caster.h"
#include "renderer.h"

namespace lumivex {
namespace {

TEST(Image, StartsBlackWithThreeBytesPerPixel) {
  const Image image(4, 2);
  EXPECT_EQ(image.width, 4);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.channels, 3);
  ASSERT_EQ(image.pixels->rows(), 2);
  ASSERT_EQ(image.pixels->cols(), 12);
  EXPECT_TRUE((image.pixels->array() == 0).all());

  const Image empty(0, 5);
  EXPECT_EQ(empty.pixels->rows(), 5);
  EXPECT_EQ(empty.pixels->cols(), 0);
}

TEST(Image, RejectsNegativeSizes) {
  for (const auto& size : {std::make_pair(-1, 2), std::make_pair(2, -1), std::make_pair(-3, -3)}) {
    try {
      Image image(size.first, size.second);
      ADD_FAILURE() << size.first << " x " << size.second << " was accepted";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Invalid values for Resize(x,y)");
    }
  }
}

TEST(Image, HugeSizesFailToAllocateInsteadOfWrapping) {
  // INT_MAX squared times 3 overflows even 64 bits; 2^30 squared times 3 fits
  // but no allocator can provide it. In 32-bit arithmetic both would wrap.
  EXPECT_THROW(Image(INT_MAX, INT_MAX), std::bad_alloc);
  EXPECT_THROW(Image(1 << 30, 1 << 30), std::bad_alloc);
  EXPECT_THROW(Render(INT_MAX, INT_MAX, Vec3f(0, 0, 0), {}), std::bad_alloc);
}

TEST(Image, FramesBeyondTheLimitAreRefusedBeforeAllocating) {
  // One pixel more than fits in a single row, and a square of 30 GB that
  // would otherwise be handed to the allocator.
  const int widest_row = static_cast<int>(Image::kMaxBytes / 3);
  EXPECT_NO_THROW(Image(widest_row, 0));
  EXPECT_THROW(Image(widest_row + 1, 1), FrameTooLarge);
  try {
    Image(100000, 100000);
    FAIL() << "no error";
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(
        e.what(),
        "A picture of 100000 by 100000 pixels needs more than the 1024 MiB a frame may take");
  }
}

TEST(Render, ConstructorDefaults) {
  const Render render(4, 2, Vec3f(1, 2, 3), {});
  EXPECT_EQ(render.width, 4);
  EXPECT_EQ(render.height, 2);
  EXPECT_EQ(render.camera, Vec3f(1, 2, 3));
  EXPECT_FLOAT_EQ(render.fov, 1.0471976f);
  EXPECT_FLOAT_EQ(render.background_color.x(), 0.19607843f);
  EXPECT_FLOAT_EQ(render.background_color.y(), 0.70588237f);
  EXPECT_FLOAT_EQ(render.background_color.z(), 0.80392158f);
  EXPECT_TRUE(render.shapes.empty());
  ASSERT_EQ(render.lights.size(), 1u);
  EXPECT_EQ(render.lights[0].position, Vec3f(-20, 20, 20));
  EXPECT_EQ(render.lights[0].intensity, 1.5f);
}

TEST(Render, GivenLightsAreKeptWithoutTheDefault) {
  const Render render(1, 1, Vec3f(0, 0, 0),
                      {Light{Vec3f(1, 2, 3), 0.5f}, Light{Vec3f(4, 5, 6), 2.0f}});
  ASSERT_EQ(render.lights.size(), 2u);
  EXPECT_EQ(render.lights[0].position, Vec3f(1, 2, 3));
  EXPECT_EQ(render.lights[1].intensity, 2.0f);
}

TEST(Render, NegativeSizeFailsConstruction) {
  EXPECT_THROW(Render(2, -1, Vec3f(0, 0, 0), {}), std::logic_error);
}

TEST(ChannelToByte, TruncatesAndClampsOnlyAtTheTop) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float channel;
    int byte;
  } cases[] = {
      {0.0f, 0},    {1.0f, 255}, {0.5f, 127},
      {2.0f, 255},  {inf, 255},  {std::numeric_limits<float>::quiet_NaN(), 255},
      {-0.002f, 0}, {-1.0f, 1},  {-0.5f, 129 /* -127.5 truncates to -127, low byte 0x81 */},
      {-inf, 0},    {-1e30f, 0}, {0.999f, 254},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<int>(channel_to_byte(c.channel)), c.byte) << c.channel;
}

// Runs one band and returns what it printed.
std::string progress_of(Render& render, int first_row, int row_count) {
  testing::internal::CaptureStdout();
  render.RenderRows(first_row, row_count);
  return testing::internal::GetCapturedStdout();
}

std::string bar(int equals, int number) {
  std::string cells(30, ' ');
  for (int k = 0; k < equals; ++k) cells[k] = '=';
  if (equals < 30) cells[equals] = '>';
  return "[" + cells + "] " + std::to_string(number) + " %\r";
}

TEST(RenderRows, ProgressBarShowsTheBandsFirstRow) {
  // A width of 0 renders no pixels but still reports progress.
  Render hundred(0, 100, Vec3f(0, 0, 0), {});
  EXPECT_EQ(progress_of(hundred, 0, 1), bar(0, 0));
  EXPECT_EQ(progress_of(hundred, 40, 1), bar(12, 40));
  EXPECT_EQ(progress_of(hundred, 60, 0), bar(18, 60));  // an empty band reports too
  EXPECT_EQ(progress_of(hundred, 25, 1), "");
  EXPECT_EQ(progress_of(hundred, 70, 1), "");

  Render two_hundred(0, 200, Vec3f(0, 0, 0), {});
  EXPECT_EQ(progress_of(two_hundred, 140, 1), bar(21, 69));  // 0.7f * 100 truncates to 69

  Render six_hundred(0, 600, Vec3f(0, 0, 0), {});
  EXPECT_EQ(progress_of(six_hundred, 580, 1), bar(29, 96));
  EXPECT_EQ(progress_of(six_hundred, 599, 1), "");
}

class RenderRowsFrame : public testing::Test {
 protected:
  void SetUp() override { saved_ambient = ambient_level; }
  void TearDown() override { ambient_level = saved_ambient; }

  static void render_all(Render& render) {
    testing::internal::CaptureStdout();
    render.RenderRows(0, render.height);
    testing::internal::GetCapturedStdout();
  }
  static std::vector<int> pixel(const Render& render, int row, int column) {
    const Image::Pixels& p = *render.image.pixels;
    return {p(row, 3 * column), p(row, 3 * column + 1), p(row, 3 * column + 2)};
  }

  float saved_ambient = 0.0f;
};

TEST_F(RenderRowsFrame, PrimaryRayThroughTopLeftPixelPointsUpAndLeft) {
  // Row 0, column 0 of 4 x 2: dx = -1.5, dy = 0.5, d = -1 / tan(pi / 6).
  const Vec3f dir =
      normalized(Vec3f(-1.5f, 0.5f, -1.0f / std::tan(static_cast<float>(M_PI) / 6.0f)));
  // A small sphere on that ray, lit by the ambient term alone, against black.
  Material marker;
  marker.diffuse_color = Vec3f(1.0f, 0.5f, 0.25f);
  ambient_level = 1.0f;
  Render render(4, 2, Vec3f(0, 0, 0), {Light{Vec3f(0, 0, 0), 0.0f}});
  render.background_color = Vec3f(0, 0, 0);
  render.shapes.push_back(std::make_unique<Sphere>(dir * 10.0f, marker, 0.02f));
  render_all(render);

  for (int row = 0; row < 2; ++row)
    for (int column = 0; column < 4; ++column) {
      const std::vector<int> expected =
          row == 0 && column == 0 ? std::vector<int>{255, 127, 63} : std::vector<int>{0, 0, 0};
      EXPECT_EQ(pixel(render, row, column), expected) << "row " << row << " column " << column;
    }
}

TEST_F(RenderRowsFrame, BackgroundAndLitMatteSphere) {
  ambient_level = 0.05f;
  Render render(3, 3, Vec3f(0, 0, 0), {Light{Vec3f(0, 0, 10), 0.8f}});
  render.shapes.push_back(std::make_unique<Sphere>(Vec3f(0, 0, -10), red_rubber, 2.0f));
  render_all(render);

  EXPECT_EQ(pixel(render, 0, 0), (std::vector<int>{50, 180, 205}));
  // Centre: the light straight along the normal gives diffuse 0.8 and specular 0.8:
  // 255 * (diffuse_color * (0.8 * 0.9 + 0.05) + 0.8 * 0.1) = 150 * 0.77 + 20.4, 15 * 0.77 + 20.4.
  EXPECT_EQ(pixel(render, 1, 1), (std::vector<int>{135, 31, 31}));
}

TEST_F(RenderRowsFrame, PointInFullShadowKeepsOnlyAmbient) {
  ambient_level = 0.123f;
  // A wall at z = -20; the sphere sits between the light and the wall's centre
  // but off the camera's line of sight.
  Render render(3, 3, Vec3f(0, 0, 0), {Light{Vec3f(10, 0, 0), 1.0f}});
  render.shapes.push_back(std::make_unique<Rectangle>(Vec3f(-50, -50, -20), Vec3f(50, -50, -20),
                                                      Vec3f(50, 50, -20), Vec3f(-50, 50, -20),
                                                      pink_rubber));
  render.shapes.push_back(std::make_unique<Sphere>(Vec3f(5, 0, -10), ivory, 2.0f));
  render_all(render);

  // 255 * pink_rubber * 0.123 = (200, 50, 100) * 0.123.
  EXPECT_EQ(pixel(render, 1, 1), (std::vector<int>{24, 6, 12}));
  // The wall left of it is lit.
  EXPECT_GT(pixel(render, 1, 0)[0], 24 + 100);
}

}  // namespace
}  // namespace lumivex
