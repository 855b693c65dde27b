/*
 * Renders small frames with Render and checks the multi-threaded path against RenderRows called
 * one row at a time on the calling thread. Both sides build their scene with make_shapes and
 * make_renderer, so that the pixels can be compared byte for byte. The tests also pin down the
 * progress bars printed, the end of a frame when the stop callback returns true, and a frame of no
 * rows. Standard output is captured around the renders, because the bars go there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "material.h"
#include "renderer.h"
#include "shapes.h"

namespace lumivex {
namespace {

// Opaque, mirror and glass spheres, a triangle and a rectangle over the
// checkerboard, so that every shading path runs.
std::vector<std::unique_ptr<Shape>> make_shapes() {
  std::vector<std::unique_ptr<Shape>> shapes;
  // The order matters: the test of a frame without rows expects four spheres, then the triangle,
  // then the rectangle.
  shapes.push_back(std::make_unique<Sphere>(Vec3f(-3.0f, 0.0f, -16.0f), ivory, 2.0f));
  shapes.push_back(std::make_unique<Sphere>(Vec3f(-1.0f, -1.5f, -12.0f), glass, 2.0f));
  shapes.push_back(std::make_unique<Sphere>(Vec3f(1.5f, -0.5f, -18.0f), red_rubber, 3.0f));
  shapes.push_back(std::make_unique<Sphere>(Vec3f(7.0f, 5.0f, -18.0f), mirror, 4.0f));
  shapes.push_back(std::make_unique<Triangle>(Vec3f(-8.0f, 3.0f, -20.0f),
                                              Vec3f(-4.0f, 3.0f, -20.0f),
                                              Vec3f(-6.0f, 7.0f, -20.0f), green_rubber));
  shapes.push_back(std::make_unique<Rectangle>(Vec3f(2.0f, 4.0f, -22.0f), Vec3f(5.0f, 4.0f, -22.0f),
                                               Vec3f(5.0f, 7.0f, -22.0f), Vec3f(2.0f, 7.0f, -22.0f),
                                               blue_rubber));
  return shapes;
}

std::unique_ptr<Render> make_renderer(int width, int height) {
  // No shapes are added here: a caller sets them itself before RenderRows, or hands them to
  // RenderSceneMultiThread.
  auto render = std::make_unique<Render>(width, height, Vec3f(0.0f, 0.0f, 0.0f),
                                         std::vector<Light>{{Vec3f(-20.0f, 20.0f, 20.0f), 1.5f},
                                                            {Vec3f(30.0f, 50.0f, -25.0f), 1.8f},
                                                            {Vec3f(30.0f, 20.0f, 30.0f), 1.7f}});
  render->show_checkerboard = true;
  return render;
}

// Bars are set apart by carriage returns, not newlines. A return at the very end adds no empty
// entry, since getline then finds nothing to read.
std::vector<std::string> split_bars(const std::string& output) {
  std::vector<std::string> bars;
  std::istringstream stream(output);
  for (std::string bar; std::getline(stream, bar, '\r');) bars.push_back(bar);
  return bars;
}

TEST(MultiThreadFrame, MatchesRowByRowRenderingOnTheCallingThread) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 45;
  auto reference = make_renderer(kWidth, kHeight);
  reference->shapes = make_shapes();
  testing::internal::CaptureStdout();
  for (int y = 0; y < kHeight; ++y) reference->RenderRows(y, 1);
  testing::internal::GetCapturedStdout();

  auto threaded = make_renderer(kWidth, kHeight);
  testing::internal::CaptureStdout();
  threaded->RenderSceneMultiThread(make_shapes());
  std::vector<std::string> bars = split_bars(testing::internal::GetCapturedStdout());

  // Each row holds three bytes per pixel, so pixel x has its colour at columns 3x to 3x + 2.
  const Image::Pixels& expected = *reference->image.pixels;
  std::set<std::array<unsigned char, 3>> colors;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      colors.insert({expected(y, 3 * x), expected(y, 3 * x + 1), expected(y, 3 * x + 2)});
  // Two blank frames would also be equal, so the comparison below means something only if the
  // frame is varied.
  ASSERT_GT(colors.size(), 100u) << "the test scene should fill the frame with detail";
  EXPECT_TRUE(*threaded->image.pixels == expected);
  EXPECT_EQ(threaded->shapes.size(), 6u);

  // Workers finish rows in any order; only rows 0, 20 and 40 report.
  std::sort(bars.begin(), bars.end());
  // Row 40 of 45 is 88 % and fills 26 of 30 places (40 * 30 / 45 = 26.7, cut down); row 20 fills
  // 13. The fuller bar sorts first because '=' comes before '>' in ASCII.
  EXPECT_EQ(bars, (std::vector<std::string>{
                      "[" + std::string(26, '=') + ">" + std::string(3, ' ') + "] 88 %",
                      "[" + std::string(13, '=') + ">" + std::string(16, ' ') + "] 44 %",
                      "[>" + std::string(29, ' ') + "] 0 %",
                  }));
}

TEST(MultiThreadFrame, StopRequestEndsTheFrameAfterTheRowsInProgress) {
  // Far more rows than the workers can render before the first request.
  constexpr int kHeight = 1000000;
  auto render = make_renderer(1, kHeight);
  int stop_checks = 0;
  testing::internal::CaptureStdout();
  EXPECT_THROW(render->RenderSceneMultiThread(make_shapes(),
                                              [&stop_checks] {
                                                ++stop_checks;
                                                return true;
                                              }),
               RenderInterrupted);
  testing::internal::GetCapturedStdout();
  // One request is enough: once the callback has returned true it must not be asked again.
  EXPECT_EQ(stop_checks, 1);
  // An all-zero row counts as one that no worker reached.
  const Image::Pixels& pixels = *render->image.pixels;
  EXPECT_TRUE((pixels.row(kHeight - 1).array() == 0).all()) << "the last row was rendered";
}

TEST(MultiThreadFrame, FrameWithoutRowsTakesTheShapesInOrderAndRendersNothing) {
  auto render = make_renderer(8, 0);
  testing::internal::CaptureStdout();
  render->RenderSceneMultiThread(make_shapes());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::vector<ShapeKind> kinds;
  for (const auto& shape : render->shapes) kinds.push_back(shape->kind());
  EXPECT_EQ(kinds, (std::vector<ShapeKind>{ShapeKind::kSphere, ShapeKind::kSphere,
                                           ShapeKind::kSphere, ShapeKind::kSphere,
                                           ShapeKind::kTriangle, ShapeKind::kRectangle}));
  EXPECT_EQ(render->image.pixels->size(), 0);
}

}  // namespace
}  // namespace lumivex
