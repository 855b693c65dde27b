#pragma once

// The linear scan that the hierarchy must reproduce, and frames rendered
// both ways, shared by the hierarchy's tests.

#include <gtest/gtest.h>

#include <cmath>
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

// Whether a and b are the same hit, or both none.
inline bool same_hit(const ShapeHit& a, const ShapeHit& b) {
  return a.index == b.index && (a.index < 0 || a.distance == b.distance);
}

// Rays and what the scan finds for each, and for each ray a packet of
// neighbours that start where it does, their directions differing from its
// own by a hair, as a camera's neighbouring pixels' do, with the scan's
// answers for them: the scan runs once however many hierarchies are checked.
class ScanAnswers {
 public:
  ScanAnswers(const ShapeList& shapes, const std::vector<Ray>& rays) : rays(rays) {
    for (const Ray& ray : rays) {
      expected.push_back(scan(shapes, ray.orig, ray.dir));
      const Vec3f& dir = ray.dir;
      const Vec3f across = normalized(cross(
          dir, std::fabs(dir.x()) < 0.5f ? Vec3f(1.0f, 0.0f, 0.0f) : Vec3f(0.0f, 1.0f, 0.0f)));
      for (int r = 0; r < RayPacket::kMaxRays; ++r) {
        const Ray neighbour{
            ray.orig,
            r == 0 ? dir : normalized(Vec3f(dir + across * (1e-3f * static_cast<float>(r))))};
        neighbours.push_back(neighbour);
        neighbour_expected.push_back(scan(shapes, neighbour.orig, neighbour.dir));
      }
    }
  }

  // Counts the rays whose nearest hit through bvh differs from the scan's,
  // and reports the first few. Each ray is traced alone, in a packet with
  // the rays that follow it in the list, and in its packet of neighbours;
  // the neighbours must match the scan too.
  int mismatches(const Bvh& bvh) const {
    int mismatches = 0;
    const auto check = [&](const char* how, std::size_t i, const Ray& ray, const ShapeHit& expected,
                           const ShapeHit& actual) {
      if (!same_hit(expected, actual) && ++mismatches <= 5)
        ADD_FAILURE() << how << " ray " << i << " (" << ray.dir.transpose()
                      << "): scan finds shape " << expected.index << " at " << expected.distance
                      << ", hierarchy " << actual.index << " at " << actual.distance;
    };
    const float no_limit = std::numeric_limits<float>::max();
    for (std::size_t i = 0; i < rays.size(); ++i)
      check("single", i, rays[i], expected[i], bvh.nearest(rays[i].orig, rays[i].dir));
    for (std::size_t first = 0; first < rays.size(); first += RayPacket::kMaxRays) {
      RayPacket packet;
      for (std::size_t i = first; i < rays.size() && packet.count < RayPacket::kMaxRays; ++i) {
        packet.orig[packet.count] = rays[i].orig;
        packet.dir[packet.count] = rays[i].dir;
        packet.max_distance[packet.count++] = no_limit;
      }
      ShapeHit hits[RayPacket::kMaxRays];
      bvh.nearest(packet, hits);
      for (int r = 0; r < packet.count; ++r) {
        const std::size_t i = first + static_cast<std::size_t>(r);
        check("packed", i, rays[i], expected[i], hits[r]);
      }
    }
    for (std::size_t i = 0; i < rays.size(); ++i) {
      const std::size_t first = i * RayPacket::kMaxRays;
      RayPacket packet;
      packet.count = RayPacket::kMaxRays;
      for (int r = 0; r < packet.count; ++r) {
        packet.orig[r] = neighbours[first + static_cast<std::size_t>(r)].orig;
        packet.dir[r] = neighbours[first + static_cast<std::size_t>(r)].dir;
        packet.max_distance[r] = no_limit;
      }
      ShapeHit hits[RayPacket::kMaxRays];
      bvh.nearest(packet, hits);
      for (int r = 0; r < packet.count; ++r) {
        const std::size_t k = first + static_cast<std::size_t>(r);
        check("neighbour", i, neighbours[k], neighbour_expected[k], hits[r]);
      }
    }
    return mismatches;
  }

 private:
  std::vector<Ray> rays;
  std::vector<ShapeHit> expected;
  std::vector<Ray> neighbours;  // kMaxRays a ray
  std::vector<ShapeHit> neighbour_expected;
};

inline int nearest_mismatches(const ShapeList& shapes, const Bvh& bvh,
                              const std::vector<Ray>& rays) {
  return ScanAnswers(shapes, rays).mismatches(bvh);
}

struct LitScene {
  std::function<ShapeList()> make;
  std::vector<Light> lights;
};

inline std::vector<unsigned char> frame_bytes(const Render& render) {
  const auto& p = *render.image.pixels;
  return std::vector<unsigned char>(p.data(), p.data() + p.size());
}

// Sets up a renderer's camera and sampling before it renders.
using RenderSetup = std::function<void(Render&)>;

// The reference frame: RenderRows with no hierarchy built.
inline std::vector<unsigned char> render_by_scan(const LitScene& scene, int width, int height,
                                                 const RenderSetup& setup = {}) {
  Render render(width, height, Vec3f(0.0f, 0.0f, 0.0f), scene.lights);
  render.show_checkerboard = true;
  if (setup) setup(render);
  render.shapes = scene.make();
  ::testing::internal::CaptureStdout();
  render.RenderRows(0, height);
  ::testing::internal::GetCapturedStdout();
  return frame_bytes(render);
}

// The frame as the render job makes it: the hierarchy is built by
// RenderSceneMultiThread.
inline std::vector<unsigned char> render_by_hierarchy(const LitScene& scene, int width, int height,
                                                      const RenderSetup& setup = {}) {
  Render render(width, height, Vec3f(0.0f, 0.0f, 0.0f), scene.lights);
  render.show_checkerboard = true;
  if (setup) setup(render);
  ::testing::internal::CaptureStdout();
  render.RenderSceneMultiThread(scene.make());
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(render.bvh.built());
  return frame_bytes(render);
}

}  // namespace testing_scan
}  // namespace lumivex
