// The hierarchy against the scan on the inputs that strain its bounds: any
// scale, many and large triangles, thin ones and fans, degenerate ones, bad
// vertices, and rays along directions that can hit almost nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bvh.h"
#include "material.h"
#include "scan_reference.h"
#include "shapes.h"

namespace lumivex {
namespace {

using testing_scan::LitScene;
using testing_scan::Ray;
using testing_scan::ShapeList;

constexpr float kPi = 3.14159265f;
const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

// A bumpy closed surface around centre, as quads (rectangles) on its sides
// and triangles at its poles; each vertex goes through place first.
template <typename Place>
void add_blob(ShapeList& shapes, const Vec3f& centre, float radius, int segments,
              const Material& material, Place place) {
  const auto vertex = [&](int i, int j) {
    const float theta = kPi * static_cast<float>(i) / static_cast<float>(segments);
    const float phi = 2.0f * kPi * static_cast<float>(j) / static_cast<float>(segments);
    const float r = radius * (1.0f + 0.15f * std::sin(5.0f * theta) * std::cos(3.0f * phi));
    return place(centre + Vec3f(r * std::sin(theta) * std::cos(phi), r * std::cos(theta),
                                r * std::sin(theta) * std::sin(phi)));
  };
  for (int i = 0; i < segments; ++i)
    for (int j = 0; j < segments; ++j) {
      const Vec3f a = vertex(i, j), b = vertex(i + 1, j), c = vertex(i + 1, j + 1),
                  d = vertex(i, j + 1);
      if (i == 0) {
        shapes.push_back(std::make_unique<Triangle>(a, b, c, material));
      } else if (i == segments - 1) {
        shapes.push_back(std::make_unique<Triangle>(a, b, d, material));
      } else {
        shapes.push_back(std::make_unique<Rectangle>(a, b, c, d, material));
      }
    }
}

void add_blob(ShapeList& shapes, const Vec3f& centre, float radius, int segments,
              const Material& material) {
  add_blob(shapes, centre, radius, segments, material, [](const Vec3f& v) { return v; });
}

std::vector<Light> lights_scaled(float scale) {
  return {{Vec3f(-20.0f, 20.0f, 20.0f) * scale, 1.5f}, {Vec3f(4.0f, 6.0f, -1.0f) * scale, 0.8f}};
}

// Meshes, spheres and lights scaled together about the camera give nearly
// the same picture at every scale, with triangles whose rounding ranges from
// negligible to larger than the determinant's cut-off.
TEST(BvhInputs, ScaledScenesRenderTheSameBytesAsTheScan) {
  for (const float scale : {0.01f, 1.0f, 30.0f, 1000.0f}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    const LitScene scene{
        [scale] {
          ShapeList shapes;
          add_blob(shapes, Vec3f(-0.8f, -0.2f, -5.0f) * scale, 1.0f * scale, 24, red_plastic);
          add_blob(shapes, Vec3f(1.6f, 0.3f, -7.0f) * scale, 0.7f * scale, 16, ivory);
          shapes.push_back(
              std::make_unique<Sphere>(Vec3f(0.9f, -0.4f, -4.0f) * scale, mirror, 0.5f * scale));
          return shapes;
        },
        lights_scaled(scale)};
    EXPECT_EQ(testing_scan::render_by_hierarchy(scene, 64, 32),
              testing_scan::render_by_scan(scene, 64, 32));
  }
}

// A mesh of enough large faces that filing them by their normals, the
// anchors' lists and the tree of their normals are all built in parts side
// by side.
TEST(BvhInputs, ManyLargeFacesBuiltInPartsRenderTheSameBytesAsTheScan) {
  const float scale = 1000.0f;
  const LitScene scene{[scale] {
                         ShapeList shapes;
                         add_blob(shapes, Vec3f(-0.3f, -0.2f, -5.0f) * scale, 1.2f * scale, 128,
                                  ivory);
                         return shapes;
                       },
                       lights_scaled(scale)};
  EXPECT_EQ(testing_scan::render_by_hierarchy(scene, 40, 20),
            testing_scan::render_by_scan(scene, 40, 20));
}

// Lights at points no ray can pass near (NaN, infinite, far beyond the
// scene) or inside the geometry give anchors whose lists must serve no ray
// wrongly, with large triangles that every grazing ray must find.
TEST(BvhInputs, LightsAnywhereRenderTheSameBytesAsTheScan) {
  const float scale = 100.0f;
  for (const Vec3f& odd :
       {Vec3f(kNan, 1.0f, 1.0f), Vec3f(kInf, kInf, -kInf), Vec3f(1e30f, -1e30f, 1e30f),
        Vec3f(Vec3f(-0.8f, -0.2f, -5.0f) * scale)}) {
    SCOPED_TRACE("light at " + std::to_string(odd.x()) + " " + std::to_string(odd.y()) + " " +
                 std::to_string(odd.z()));
    const LitScene scene{
        [scale] {
          ShapeList shapes;
          add_blob(shapes, Vec3f(-0.8f, -0.2f, -5.0f) * scale, 1.0f * scale, 24, red_plastic);
          add_blob(shapes, Vec3f(1.6f, 0.3f, -7.0f) * scale, 0.7f * scale, 16, ivory);
          return shapes;
        },
        {{odd, 1.0f}, {Vec3f(-20.0f, 20.0f, 20.0f) * scale, 1.5f}}};
    EXPECT_EQ(testing_scan::render_by_hierarchy(scene, 48, 24),
              testing_scan::render_by_scan(scene, 48, 24));
  }
}

// A floor of unit quads, far larger than rounding lets the determinant's
// cut-off bound, under several meshes side by side and a mirror.
TEST(BvhInputs, ManyAndLargeTrianglesRenderTheSameBytesAsTheScan) {
  const LitScene scene{
      [] {
        ShapeList shapes;
        for (int i = -15; i < 15; ++i)
          for (int j = 1; j <= 30; ++j) {
            const float x = static_cast<float>(i), z = -static_cast<float>(j);
            shapes.push_back(std::make_unique<Rectangle>(
                Vec3f(x, -0.6f, z), Vec3f(x + 1.0f, -0.6f, z), Vec3f(x + 1.0f, -0.6f, z - 1.0f),
                Vec3f(x, -0.6f, z - 1.0f), (i + j) % 2 ? ivory : red_rubber));
          }
        for (int k = 0; k < 4; ++k)
          add_blob(shapes, Vec3f(-3.0f + 2.0f * static_cast<float>(k), 0.4f, -9.0f), 0.8f, 12,
                   green_rubber);
        shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 1.5f, -6.0f), mirror, 0.7f));
        shapes.push_back(std::make_unique<Triangle>(Vec3f(-300.0f, -0.5f, -400.0f),
                                                    Vec3f(300.0f, -0.5f, -400.0f),
                                                    Vec3f(0.0f, 300.0f, -400.0f), blue_rubber));
        return shapes;
      },
      lights_scaled(1.0f)};
  EXPECT_EQ(testing_scan::render_by_hierarchy(scene, 80, 40),
            testing_scan::render_by_scan(scene, 80, 40));
}

// Triangles listed from each of their corners: polygon fans (thin at their
// first corner), needles, and degenerate triangles, some of which rounding
// lets through the determinant test and some it never does.
ShapeList thin_and_degenerate_shapes(int first_corner) {
  ShapeList shapes;
  const auto add = [&](const Vec3f& a, const Vec3f& b, const Vec3f& c, const Material& m) {
    const Vec3f v[3] = {a, b, c};
    shapes.push_back(std::make_unique<Triangle>(v[first_corner % 3], v[(first_corner + 1) % 3],
                                                v[(first_corner + 2) % 3], m));
  };
  // A fan over a tilted disc of 600 rim vertices.
  const Vec3f hub(-1.5f, 0.0f, -6.0f);
  const auto rim = [&](int k) -> Vec3f {
    const float a = 2.0f * kPi * static_cast<float>(k) / 600.0f;
    return hub + Vec3f(std::cos(a), 0.6f * std::sin(a), 0.8f * std::sin(a));
  };
  for (int k = 1; k < 599; ++k) add(rim(0), rim(k), rim(k + 1), ivory);
  // A star, whose fan's triangles overlap, wavy out of its plane, each
  // triangle listed from a corner of its own.
  const Vec3f star_hub(1.6f, 0.9f, -7.0f);
  const auto star = [&](int k) -> Vec3f {
    const float a = 2.0f * kPi * static_cast<float>(k) / 1600.0f;
    const float r = k % 2 ? 1.18f : 1.2f;
    return star_hub + Vec3f(r * std::cos(a), r * std::sin(a), 0.01f * std::sin(7.0f * a));
  };
  for (int k = 1; k < 1599; ++k) {
    const Vec3f v[3] = {star(0), star(k), star(k + 1)};
    add(v[k % 3], v[(k + 1) % 3], v[(k + 2) % 3], k % 2 ? glass : red_plastic);
  }
  // Needles, long and nearly straight.
  for (int k = 0; k < 40; ++k) {
    const Vec3f base(1.0f + 0.05f * static_cast<float>(k), -0.8f,
                     -5.0f - 0.1f * static_cast<float>(k));
    add(base, base + Vec3f(0.3f, 1.8f, -0.2f),
        base + Vec3f(0.3f + 1e-4f * static_cast<float>(k), 1.8f, -0.2f), red_plastic);
  }
  // Collinear corners with long edges, which rounding can let through;
  // tiny and repeated-corner triangles, which it never can.
  add(Vec3f(-3.0f, 1.0f, -8.0f), Vec3f(0.0f, 1.5f, -8.0f), Vec3f(3.0f, 2.0f, -8.0f), glass);
  add(Vec3f(-300.0f, 1.0f, -80.0f), Vec3f(0.0f, 1.3f, -81.0f), Vec3f(600.0f, 1.9f, -83.0f), mirror);
  add(Vec3f(0.5f, 0.5f, -4.0f), Vec3f(0.5f, 0.5f, -4.0f), Vec3f(0.6f, 0.7f, -4.1f), green_rubber);
  add(Vec3f(0.2f, 0.2f, -3.0f), Vec3f(0.2f + 1e-5f, 0.2f, -3.0f), Vec3f(0.2f, 0.2f + 1e-5f, -3.0f),
      blue_rubber);
  // Rectangles with one degenerate half.
  shapes.push_back(std::make_unique<Rectangle>(Vec3f(2.0f, 1.0f, -7.0f), Vec3f(3.0f, 1.0f, -7.0f),
                                               Vec3f(3.0f, 2.0f, -7.0f), Vec3f(2.5f, 1.5f, -7.0f),
                                               orange_rubber));
  shapes.push_back(std::make_unique<Rectangle>(Vec3f(-2.0f, 1.0f, -5.0f), Vec3f(-2.0f, 1.0f, -5.0f),
                                               Vec3f(-1.0f, 2.0f, -5.0f), Vec3f(-1.0f, 1.0f, -5.0f),
                                               pink_rubber));
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, -0.3f, -3.5f), mirror, 0.4f));
  return shapes;
}

TEST(BvhInputs, ThinAndDegenerateTrianglesRenderTheSameBytesAsTheScan) {
  for (int first_corner = 0; first_corner < 3; ++first_corner) {
    SCOPED_TRACE("first corner " + std::to_string(first_corner));
    const LitScene scene{[first_corner] { return thin_and_degenerate_shapes(first_corner); },
                         lights_scaled(1.0f)};
    EXPECT_EQ(testing_scan::render_by_hierarchy(scene, 80, 40),
              testing_scan::render_by_scan(scene, 80, 40));
  }
}

// Vertices far away, infinite or NaN spoil only the faces that use them.
TEST(BvhInputs, BadVerticesRenderTheSameBytesAsTheScan) {
  for (const float bad : {1e13f, -1e13f, kInf, -kInf, kNan}) {
    SCOPED_TRACE("bad coordinate " + std::to_string(bad));
    const LitScene scene{
        [bad] {
          ShapeList shapes;
          int count = 0;
          add_blob(shapes, Vec3f(0.0f, 0.2f, -6.0f), 1.5f, 24, red_plastic, [&](const Vec3f& v) {
            Vec3f placed = v;
            if (++count % 97 == 0) placed[count % 3] = bad;
            return placed;
          });
          shapes.push_back(std::make_unique<Sphere>(Vec3f(2.2f, -0.5f, -5.0f), mirror, 0.6f));
          return shapes;
        },
        lights_scaled(1.0f)};
    EXPECT_EQ(testing_scan::render_by_hierarchy(scene, 64, 32),
              testing_scan::render_by_scan(scene, 64, 32));
  }
}

// Copies of shapes in other materials, where only the first may show, and
// triangles no ray can hit: on a line along an axis, or with a corner that
// is not finite, among shapes that are hit.
ShapeList copies_and_unhittable_shapes() {
  ShapeList shapes;
  const Material materials[] = {red_plastic, glass, mirror, ivory};
  add_blob(shapes, Vec3f(1.2f, 0.0f, -7.0f), 1.0f, 10, ivory);
  for (int copy = 0; copy < 4; ++copy) {
    shapes.push_back(std::make_unique<Triangle>(Vec3f(-2.5f, -1.0f, -6.0f),
                                                Vec3f(0.5f, -0.8f, -6.5f),
                                                Vec3f(-1.0f, 1.5f, -5.5f), materials[copy]));
    shapes.push_back(std::make_unique<Sphere>(Vec3f(0.8f, 0.6f, -4.0f), materials[3 - copy], 0.4f));
    shapes.push_back(std::make_unique<Rectangle>(
        Vec3f(-1.0f, -0.5f, -4.5f), Vec3f(-0.2f, -0.5f, -4.5f), Vec3f(-0.2f, 0.3f, -4.8f),
        Vec3f(-1.0f, 0.3f, -4.8f), materials[(copy + 1) % 4]));
  }
  // The same triangle with a corner's zero of the other sign: not a copy
  // by its bits, though it reports the same hits.
  shapes.push_back(std::make_unique<Triangle>(Vec3f(-0.0f, 0.0f, -3.0f), Vec3f(0.3f, 0.0f, -3.0f),
                                              Vec3f(0.0f, 0.3f, -3.0f), green_rubber));
  shapes.push_back(std::make_unique<Triangle>(Vec3f(0.0f, 0.0f, -3.0f), Vec3f(0.3f, 0.0f, -3.0f),
                                              Vec3f(0.0f, 0.3f, -3.0f), blue_rubber));
  for (int k = 0; k < 30; ++k) {
    const float x = -3.0f + 0.2f * static_cast<float>(k);
    shapes.push_back(std::make_unique<Triangle>(Vec3f(x, 0.1f, -5.0f), Vec3f(x + 4.0f, 0.1f, -5.0f),
                                                Vec3f(x + 1.0f + k % 3, 0.1f, -5.0f), glass));
    shapes.push_back(std::make_unique<Triangle>(Vec3f(0.5f, 0.1f * k, -9.0f),
                                                Vec3f(0.5f, 0.1f * k, -1.0f),
                                                Vec3f(0.5f, 0.1f * k, -3.0f - k % 4), mirror));
    const Vec3f corner(-1.5f + 0.1f * k, -0.9f, -4.0f);
    const float bad = k % 2 ? kInf : -kInf;
    shapes.push_back(std::make_unique<Triangle>(corner, corner + Vec3f(0.5f, 0.0f, 0.0f),
                                                Vec3f(corner.x(), bad, corner.z()), red_plastic));
  }
  // A rectangle whose second half has an infinite corner: its first half
  // is still hit.
  shapes.push_back(std::make_unique<Rectangle>(Vec3f(1.5f, -1.0f, -5.0f), Vec3f(2.5f, -1.0f, -5.0f),
                                               Vec3f(2.5f, 0.0f, -5.0f), Vec3f(kInf, 0.0f, -5.0f),
                                               orange_rubber));
  return shapes;
}

TEST(BvhInputs, CopiesAndUnhittableTrianglesMatchTheScan) {
  const LitScene scene{copies_and_unhittable_shapes, lights_scaled(1.0f)};
  EXPECT_EQ(testing_scan::render_by_hierarchy(scene, 80, 40),
            testing_scan::render_by_scan(scene, 80, 40));
  const ShapeList shapes = copies_and_unhittable_shapes();
  Bvh bvh;
  bvh.build(shapes);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> symmetric(-1.0f, 1.0f);
  std::vector<Ray> rays;
  for (int i = 0; i < 4000; ++i) {
    const Vec3f orig = i % 2 ? Vec3f(0.0f, 0.0f, 0.0f)
                             : Vec3f(symmetric(rng), symmetric(rng), symmetric(rng) - 5.0f) * 2.0f;
    const Vec3f aim(2.0f * symmetric(rng), 1.2f * symmetric(rng), -5.0f + symmetric(rng));
    rays.push_back(Ray{orig, normalized(Vec3f(aim - orig))});
  }
  EXPECT_EQ(testing_scan::nearest_mismatches(shapes, bvh, rays), 0);
}

// Whether some shape is hit below max_distance, by the scan.
bool scan_any_hit(const ShapeList& shapes, const Ray& ray, float max_distance) {
  for (const auto& shape : shapes) {
    float t;
    if (shape->ray_intersect(ray.orig, ray.dir, t) && t < max_distance) return true;
  }
  return false;
}

// NaN, zero, infinite and overflowed directions, and directions longer or
// much shorter than a unit vector, from inside and outside the shapes.
TEST(BvhInputs, RaysAlongUnusualDirectionsMatchTheScan) {
  ShapeList shapes = thin_and_degenerate_shapes(0);
  add_blob(shapes, Vec3f(0.0f, 0.0f, -9.0f), 2.0f, 16, ivory);
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.0f, 0.0f), glass, 0.5f));
  shapes.push_back(std::make_unique<Triangle>(Vec3f(-kInf, 0.0f, -7.0f), Vec3f(1.0f, 0.0f, -7.0f),
                                              Vec3f(0.0f, 1.0f, -7.0f), green_rubber));
  Bvh bvh;
  bvh.build(shapes);
  std::vector<Ray> rays;
  const Vec3f origins[] = {Vec3f(0.0f, 0.0f, 0.0f), Vec3f(0.1f, -0.2f, 0.3f),
                           Vec3f(-1.5f, 0.0f, -6.0f), Vec3f(0.0f, 0.0f, -9.0f),
                           Vec3f(3.0f, 4.0f, 5.0f)};
  const Vec3f directions[] = {
      Vec3f(kNan, 0.0f, -1.0f),    Vec3f(kNan, kNan, kNan),  Vec3f(0.0f, 0.0f, 0.0f),
      Vec3f(-0.0f, 0.0f, -0.0f),   Vec3f(0.0f, 0.0f, -kInf), Vec3f(kInf, -kInf, 1.0f),
      Vec3f(1e30f, 2e30f, -3e30f), Vec3f(0.0f, 3.0f, -4.0f), Vec3f(1e-30f, 0.0f, -1e-30f),
      Vec3f(0.0f, 0.0f, -1e-20f),  Vec3f(0.3f, 0.1f, -0.2f)};
  for (const Vec3f& orig : origins)
    for (const Vec3f& dir : directions) rays.push_back(Ray{orig, dir});
  EXPECT_EQ(testing_scan::nearest_mismatches(shapes, bvh, rays), 0);
  int blocked = 0;
  for (const Ray& ray : rays)
    for (const float max_distance : {1.0f, 100.0f}) {
      const bool expected = scan_any_hit(shapes, ray, max_distance);
      blocked += expected;
      EXPECT_EQ(bvh.any_hit(ray.orig, ray.dir, max_distance, [](float) { return true; }), expected)
          << "origin " << ray.orig.transpose() << ", direction " << ray.dir.transpose();
    }
  EXPECT_GT(blocked, 0);
  // A packet at a time, each ray with a limit of its own.
  for (std::size_t first = 0; first < rays.size(); first += RayPacket::kMaxRays) {
    RayPacket packet;
    for (std::size_t i = first; i < rays.size() && packet.count < RayPacket::kMaxRays; ++i) {
      packet.orig[packet.count] = rays[i].orig;
      packet.dir[packet.count] = rays[i].dir;
      packet.max_distance[packet.count++] = i % 2 ? 1.0f : 100.0f;
    }
    bool found[RayPacket::kMaxRays];
    bvh.any_hit(
        packet, [](int, float) { return true; }, found);
    for (int r = 0; r < packet.count; ++r) {
      const Ray& ray = rays[first + static_cast<std::size_t>(r)];
      EXPECT_EQ(found[r], scan_any_hit(shapes, ray, packet.max_distance[r]))
          << "packed: origin " << ray.orig.transpose() << ", direction " << ray.dir.transpose();
    }
  }
}

// Rays grazing the planes of a blob's faces, of a polygon face's fan and of
// the floor: nearly every ray comes close to some triangle's plane, at every
// scale.
TEST(BvhInputs, GrazingRaysMatchTheScanAtEveryScale) {
  for (const float scale : {0.01f, 1.0f, 100.0f}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    ShapeList shapes;
    add_blob(shapes, Vec3f(0.0f, 0.0f, -6.0f) * scale, 1.5f * scale, 20, ivory);
    // A polygon face of 600 vertices, split around its first.
    const auto rim = [scale](int k) -> Vec3f {
      const float a = 2.0f * kPi * static_cast<float>(k) / 600.0f;
      return Vec3f(3.0f + 1.5f * std::cos(a), 0.5f + 0.9f * std::sin(a),
                   -7.0f + 1.2f * std::sin(a)) *
             scale;
    };
    for (int k = 1; k < 599; ++k)
      shapes.push_back(std::make_unique<Triangle>(rim(0), rim(k), rim(k + 1), ivory));
    for (int i = -5; i < 5; ++i)
      for (int j = 1; j <= 10; ++j) {
        const float x = static_cast<float>(i) * scale, z = -static_cast<float>(j) * scale;
        shapes.push_back(std::make_unique<Rectangle>(
            Vec3f(x, -scale, z), Vec3f(x + scale, -scale, z), Vec3f(x + scale, -scale, z - scale),
            Vec3f(x, -scale, z - scale), ivory));
      }
    Bvh bvh;
    bvh.build(shapes);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> symmetric(-1.0f, 1.0f), tiny(-1e-6f, 1e-6f);
    std::uniform_int_distribution<std::size_t> which(0, shapes.size() - 1);
    std::vector<Ray> rays;
    for (int i = 0; i < 30000; ++i) {
      // Along a triangle's plane from outside it, tilted a hair out of it.
      const Shape& target = *shapes[which(rng)];
      const Vec3f p0 = target.position;
      Vec3f p1, p2;
      if (const auto* t = shape_as<Triangle>(target)) {
        p1 = t->p1;
        p2 = t->p2;
      } else {
        const auto& r = static_cast<const Rectangle&>(target);
        p1 = r.p1;
        p2 = r.p2;
      }
      const Vec3f n = normalized(cross(p1 - p0, p2 - p0));
      const Vec3f along = normalized(Vec3f(p1 - p0 + (p2 - p0) * symmetric(rng)));
      // Most a hair out of the plane; some tilted anywhere up to a tenth, across
      // the bands where the bounds of thin triangles change.
      const float tilt = i % 8 < 6 ? tiny(rng) * static_cast<float>(i % 4)
                                   : std::pow(10.0f, -6.0f + 5.0f * std::fabs(symmetric(rng))) *
                                         (symmetric(rng) < 0.0f ? -1.0f : 1.0f);
      const Vec3f dir = normalized(Vec3f(along + n * tilt));
      const Vec3f orig = p0 - along * (scale * (1.0f + 3.0f * std::fabs(symmetric(rng)))) +
                         n * (scale * 1e-4f * symmetric(rng));
      rays.push_back(Ray{orig, dir});
    }
    EXPECT_EQ(testing_scan::nearest_mismatches(shapes, bvh, rays), 0);
  }
}

}  // namespace
}  // namespace lumivex

namespace lumivex {
namespace {

// Rays nearly in the plane of a large triangle whose crossing of that plane
// lies beside it: rounding makes the triangle's test report some of them as
// hits well outside it, which no box around the triangle holds; only the
// lookup by normal finds them.
TEST(BvhInputs, HitsReportedBesideALargeTriangleAreFound) {
  for (const float size : {1.0f, 100.0f, 1e4f}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const Vec3f p0 = Vec3f(0.31f, -0.17f, -1.13f) * size, p1 = Vec3f(1.07f, 0.23f, -1.41f) * size,
                p2 = Vec3f(0.12f, 0.61f, -2.03f) * size;
    ShapeList shapes;
    shapes.push_back(std::make_unique<Triangle>(p0, p1, p2, ivory));
    Bvh bvh;
    bvh.build(shapes);
    const Vec3f n = normalized(cross(p1 - p0, p2 - p0));
    const Vec3f edge = normalized(Vec3f(p2 - p0));
    // In the plane, across the edge p0-p2, away from p1.
    const Vec3f out = normalized(cross(n, edge));
    const float away = dot(out, p1 - p0) > 0.0f ? -1.0f : 1.0f;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), log_tilt(-9.0f, -2.0f),
        log_offset(-6.0f, 0.0f);
    std::vector<Ray> rays;
    int beside = 0;
    for (int i = 0; i < 200000; ++i) {
      const Vec3f crossing = i % 2 ? Vec3f(p0 + (p2 - p0) * (0.1f + 0.8f * unit(rng)) +
                                           out * (away * size * std::pow(10.0f, log_offset(rng))))
                                   : Vec3f(p2 + (p2 - p0) * std::pow(10.0f, log_offset(rng)));
      const Vec3f in_plane = normalized(Vec3f(edge + out * (unit(rng) - 0.5f)));
      const Vec3f dir = normalized(Vec3f(in_plane + n * std::pow(10.0f, log_tilt(rng))));
      const Vec3f orig = crossing - dir * (size * (0.5f + unit(rng)));
      float t;
      if (shapes[0]->ray_intersect(orig, dir, t)) {
        const Vec3f hit = orig + dir * t;
        float outside = 0.0f;
        for (int a = 0; a < 3; ++a) {
          const float lower = std::min({p0[a], p1[a], p2[a]}),
                      upper = std::max({p0[a], p1[a], p2[a]});
          outside = std::max({outside, lower - hit[a], hit[a] - upper});
        }
        beside += outside > 0.01f * size;
      }
      rays.push_back(Ray{orig, dir});
    }
    EXPECT_EQ(testing_scan::nearest_mismatches(shapes, bvh, rays), 0);
    EXPECT_GT(beside, 0);
  }
}

}  // namespace
}  // namespace lumivex

namespace lumivex {
namespace {

// Rays from a camera in a large triangle's plane and shadow rays towards a
// light in it, nearly in that plane: the anchors' short lists must hold
// every triangle whose test can report such a ray's hit, the hits reported
// well outside the triangle included. At the smallest size the triangles
// are listed for the camera only, and its rays take the steeper bound.
TEST(BvhInputs, RaysThroughAnAnchorMatchTheScan) {
  for (const float size : {0.05f, 1.0f, 100.0f, 1e4f}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const Vec3f p0 = Vec3f(0.31f, -0.17f, -1.13f) * size, p1 = Vec3f(1.07f, 0.23f, -1.41f) * size,
                p2 = Vec3f(0.12f, 0.61f, -2.03f) * size;
    const Vec3f n = normalized(cross(p1 - p0, p2 - p0));
    const Vec3f edge = normalized(Vec3f(p2 - p0));
    const Vec3f out = normalized(cross(n, edge));
    ShapeList shapes;
    shapes.push_back(std::make_unique<Triangle>(p0, p1, p2, ivory));
    // Large triangles in other planes, some of them through the anchors.
    for (int k = 0; k < 6; ++k) {
      const Vec3f shift = out * (size * (0.4f * static_cast<float>(k) - 1.0f));
      shapes.push_back(std::make_unique<Triangle>(
          p0 + shift, p1 + shift + n * (0.1f * size),
          p2 + shift - n * (0.05f * size * static_cast<float>(k)), red_rubber));
    }
    // Beside the triangle in its plane, across the edge p0-p2.
    const float away = dot(out, p1 - p0) > 0.0f ? -1.0f : 1.0f;
    const Vec3f camera = p0 + (p2 - p0) * 0.5f + out * (away * 1.5f * size);
    const Vec3f light = p2 + (p2 - p0) * 0.7f + out * (away * 0.4f * size);
    const float light_spread = 1e-3f * size;
    Bvh bvh;
    bvh.build(shapes, {{camera, 0.0f, 0.0f}, {light, light_spread, kInf}});

    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), log_tilt(-9.0f, -2.0f),
        log_offset(-6.0f, -1.0f);
    std::vector<Ray> camera_rays;
    std::vector<Ray> shadow_rays;
    for (int i = 0; i < 40000; ++i) {
      // A point of the plane about the triangle, or just beside its edge
      // p0-p2, where a hit reported a little off lies outside it.
      const Vec3f target = i % 3 ? Vec3f(p0 + (p1 - p0) * (1.4f * unit(rng) - 0.2f) +
                                         (p2 - p0) * (1.4f * unit(rng) - 0.2f))
                                 : Vec3f(p0 + (p2 - p0) * unit(rng) +
                                         out * (away * size * std::pow(10.0f, log_offset(rng))));
      const Vec3f tilt = n * (size * std::pow(10.0f, log_tilt(rng)) * (i % 2 ? 1.0f : -1.0f));
      camera_rays.push_back(Ray{camera, normalized(Vec3f(target + tilt - camera))});
      // From that point towards the light, off by part of the spread.
      const Vec3f start = target + tilt + n * (light_spread * 0.5f * (unit(rng) - 0.5f));
      shadow_rays.push_back(Ray{start, normalized(Vec3f(light - start))});
    }
    EXPECT_EQ(testing_scan::nearest_mismatches(shapes, bvh, camera_rays), 0);
    EXPECT_EQ(testing_scan::nearest_mismatches(shapes, bvh, shadow_rays), 0);

    int beside = 0;
    for (const Ray& ray : camera_rays) {
      float t;
      if (!shapes[0]->ray_intersect(ray.orig, ray.dir, t)) continue;
      const Vec3f hit = ray.orig + ray.dir * t;
      float outside = 0.0f;
      for (int a = 0; a < 3; ++a)
        outside = std::max({outside, std::min({p0[a], p1[a], p2[a]}) - hit[a],
                            hit[a] - std::max({p0[a], p1[a], p2[a]})});
      beside += outside > 0.01f * size;
    }
    // Rounding carries hits that far only once the determinant's error can
    // exceed its cut-off.
    if (size >= 1.0f) {
      EXPECT_GT(beside, 0);
    }

    // Shadow queries, one at a time and a packet at a time, up to the light.
    for (std::size_t first = 0; first < shadow_rays.size(); first += RayPacket::kMaxRays) {
      RayPacket packet;
      for (std::size_t i = first; i < shadow_rays.size() && packet.count < RayPacket::kMaxRays;
           ++i) {
        packet.orig[packet.count] = shadow_rays[i].orig;
        packet.dir[packet.count] = shadow_rays[i].dir;
        packet.max_distance[packet.count++] = length(Vec3f(light - shadow_rays[i].orig));
      }
      bool found[RayPacket::kMaxRays];
      bvh.any_hit(
          packet, [](int, float) { return true; }, found);
      for (int r = 0; r < packet.count; ++r) {
        const Ray& ray = shadow_rays[first + static_cast<std::size_t>(r)];
        const bool expected = scan_any_hit(shapes, ray, packet.max_distance[r]);
        EXPECT_EQ(found[r], expected)
            << "packed shadow ray " << first + static_cast<std::size_t>(r);
        EXPECT_EQ(
            bvh.any_hit(ray.orig, ray.dir, packet.max_distance[r], [](float) { return true; }),
            expected)
            << "shadow ray " << first + static_cast<std::size_t>(r);
      }
    }
  }
}

}  // namespace
}  // namespace lumivex
