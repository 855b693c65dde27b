#pragma once

// The linear scan that the hierarchy must reproduce, and frames rendered
// both ways, shared by the hierarchy's tests.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bvh.h"
#include "renderer.h"
#include "shapes.h"

namespace lumivex {
namespace testing_scan {

using ShapeList = std::vector<std::unique_ptr<Shape>>;

// Every shape in list order, the first of equally near ones winning.
inline ShapeHit scan(const ShapeList& shapes, const Vec3f& orig, const Vec3f& dir) {
  ShapeHit best{std::numeric_limits<float>::max(), -1};
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    float t;
    if (shapes[i]->ray_intersect(orig, dir, t) && t < best.distance)
      best = ShapeHit{t, static_cast<int>(i)};
  }
  return best;
}

struct Ray {
  Vec3f orig;
  Vec3f dir;
};

// Counts the rays whose nearest hit through bvh differs from the scan's, and
// reports the first few.
inline int nearest_mismatches(const ShapeList& shapes, const Bvh& bvh,
                              const std::vector<Ray>& rays) {
  int mismatches = 0;
  for (std::size_t i = 0; i < rays.size(); ++i) {
    const ShapeHit expected = scan(shapes, rays[i].orig, rays[i].dir);
    const ShapeHit actual = bvh.nearest(rays[i].orig, rays[i].dir);
    const bool same = expected.index == actual.index &&
                      (expected.index < 0 || expected.distance == actual.distance);
    if (!same && ++mismatches <= 5)
      ADD_FAILURE() << "ray " << i << " (" << rays[i].dir.transpose() << "): scan finds shape "
                    << expected.index << " at " << expected.distance << ", hierarchy "
                    << actual.index << " at " << actual.distance;
  }
  return mismatches;
}

struct LitScene {
  std::function<ShapeList()> make;
  std::vector<Light> lights;
};

inline std::vector<unsigned char> frame_bytes(const Render& render) {
  const auto& p = *render.image.pixels;
  return std::vector<unsigned char>(p.data(), p.data() + p.size());
}

// The reference frame: RenderRows with no hierarchy built.
inline std::vector<unsigned char> render_by_scan(const LitScene& scene, int width, int height) {
  Render render(width, height, Vec3f(0.0f, 0.0f, 0.0f), scene.lights);
  render.show_checkerboard = true;
  render.shapes = scene.make();
  ::testing::internal::CaptureStdout();
  render.RenderRows(0, height);
  ::testing::internal::GetCapturedStdout();
  return frame_bytes(render);
}

// The frame as the render job makes it: the hierarchy is built by
// RenderSceneMultiThread.
inline std::vector<unsigned char> render_by_hierarchy(const LitScene& scene, int width,
                                                      int height) {
  Render render(width, height, Vec3f(0.0f, 0.0f, 0.0f), scene.lights);
  render.show_checkerboard = true;
  ::testing::internal::CaptureStdout();
  render.RenderSceneMultiThread(scene.make());
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(render.bvh.built());
  return frame_bytes(render);
}

}  // namespace testing_scan
}  // namespace lumivex
