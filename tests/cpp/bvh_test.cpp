#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bvh.h"
#include "material.h"
#include "obj_loader.h"
#include "renderer.h"
#include "scan_reference.h"
#include "shapes.h"
#include "simd.h"
#include "test_data.h"

namespace lumivex {
namespace {

using testing_scan::LitScene;
using testing_scan::Ray;
using testing_scan::render_by_hierarchy;
using testing_scan::render_by_scan;
using testing_scan::scan;
using testing_scan::ShapeList;

const Material* const kMaterials[] = {&ivory,         &red_rubber,  &green_rubber, &blue_rubber,
                                      &orange_rubber, &pink_rubber, &red_plastic,  &black_plastic,
                                      &mirror,        &glass};

// Spheres, triangles, planar and bent rectangles, a mesh of quads sharing
// edges and vertices on a grid, exact duplicates (ties), shapes beyond the
// far limit and shapes too large or not finite to bound.
ShapeList random_scene(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> x(-5.0f, 5.0f), y(-1.5f, 3.0f), z(-14.0f, -3.0f);
  std::uniform_real_distribution<float> size(0.05f, 2.5f), jitter(-1.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  const auto material = [&] { return *kMaterials[pick(rng)]; };
  const auto near = [&](const Vec3f& c, float s) {
    return Vec3f(c.x() + s * jitter(rng), c.y() + s * jitter(rng), c.z() + s * jitter(rng));
  };
  ShapeList shapes;
  for (int i = 0; i < 12; ++i)
    shapes.push_back(
        std::make_unique<Sphere>(Vec3f(x(rng), y(rng), z(rng)), material(), 0.5f * size(rng)));
  for (int i = 0; i < 25; ++i) {
    const Vec3f c(x(rng), y(rng), z(rng));
    const float s = size(rng);
    shapes.push_back(std::make_unique<Triangle>(near(c, s), near(c, s), near(c, s), material()));
  }
  for (int i = 0; i < 10; ++i) {
    const Vec3f c(x(rng), y(rng), z(rng));
    const float s = size(rng);
    shapes.push_back(
        std::make_unique<Rectangle>(near(c, s), near(c, s), near(c, s), near(c, s), material()));
  }
  // An axis-aligned square in the plane x = 0, which the middle column of an
  // odd-width picture travels in exactly.
  shapes.push_back(std::make_unique<Rectangle>(Vec3f(0.0f, -1.0f, -4.0f), Vec3f(0.0f, 1.0f, -4.0f),
                                               Vec3f(0.0f, 1.0f, -6.0f), Vec3f(0.0f, -1.0f, -6.0f),
                                               material()));
  // A grid of quads and triangles sharing edges, on integer and half-integer
  // coordinates that camera rays hit exactly on the shared edges.
  const float h[4][4] = {
      {0, 0.5f, 0, 0.25f}, {0.5f, 1, 0.5f, 0}, {0, 0.5f, 1, 0.5f}, {0.25f, 0, 0.5f, 0}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const auto v = [&](int a, int b) { return Vec3f(a - 1.5f, h[a][b] - 0.5f, -8.0f - b); };
      if ((i + j) % 2)
        shapes.push_back(std::make_unique<Rectangle>(v(i, j), v(i + 1, j), v(i + 1, j + 1),
                                                     v(i, j + 1), material()));
      else {
        shapes.push_back(
            std::make_unique<Triangle>(v(i, j), v(i + 1, j), v(i + 1, j + 1), material()));
        shapes.push_back(
            std::make_unique<Triangle>(v(i, j), v(i + 1, j + 1), v(i, j + 1), material()));
      }
    }
  // Duplicates with other materials: the earlier copy must win every tie.
  const std::size_t originals = shapes.size();
  for (std::size_t i = 0; i < originals; i += 5) {
    const Shape& s = *shapes[i];
    if (const auto* sphere = shape_as<Sphere>(s))
      shapes.push_back(std::make_unique<Sphere>(sphere->position, material(), sphere->radius));
    else if (const auto* triangle = shape_as<Triangle>(s))
      shapes.push_back(
          std::make_unique<Triangle>(triangle->p0, triangle->p1, triangle->p2, material()));
    else if (const auto* rectangle = shape_as<Rectangle>(s))
      shapes.push_back(std::make_unique<Rectangle>(rectangle->p0, rectangle->p1, rectangle->p2,
                                                   rectangle->p3, material()));
  }
  // Beyond the far limit of 1000: neither seen nor casting shadows.
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.0f, -1500.0f), ivory, 400.0f));
  shapes.push_back(std::make_unique<Triangle>(Vec3f(-3000.0f, -3000.0f, -2000.0f),
                                              Vec3f(3000.0f, -3000.0f, -2000.0f),
                                              Vec3f(0.0f, 3000.0f, -2000.0f), red_rubber));
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  shapes.push_back(std::make_unique<Sphere>(Vec3f(nan, 0.0f, -5.0f), mirror, 1.0f));
  shapes.push_back(std::make_unique<Sphere>(Vec3f(1.0f, 1.0f, -6.0f), glass, nan));
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.0f, -1e38f), ivory, 1e38f));
  shapes.push_back(std::make_unique<Triangle>(Vec3f(-inf, 0.0f, -7.0f), Vec3f(1.0f, 0.0f, -7.0f),
                                              Vec3f(0.0f, 1.0f, -7.0f), green_rubber));
  shapes.push_back(std::make_unique<Rectangle>(
      Vec3f(-1e30f, -1.0f, 1e30f), Vec3f(1e30f, -1.0f, 1e30f), Vec3f(1e30f, -1.2f, -1e30f),
      Vec3f(-1e30f, -1.0f, -1e30f), glass));
  return shapes;
}

// The trees a build can make: nodes eight wide where the processor tests
// eight lanes at once (four elsewhere), and four wide, which every processor
// takes, traversed with AVX2 where the processor has it or without.
struct TreeLayout {
  bool eight_lanes;
  bool avx2;
};
constexpr TreeLayout kLayouts[] = {{true, true}, {false, true}, {false, false}};

std::string layout_name(const TreeLayout& layout) {
  if (layout.eight_lanes) return "nodes eight wide where the processor tests eight lanes";
  return layout.avx2 ? "nodes four wide, AVX2 where the processor has it"
                     : "nodes four wide, no AVX2";
}

void use_layout(Bvh& bvh, const TreeLayout& layout) {
  bvh.use_eight_lanes(layout.eight_lanes);
  bvh.use_avx2(layout.avx2);
}

// At each node width, the hierarchy finds exactly what the scan finds.
void expect_the_scans_hits(const ShapeList& shapes, const std::vector<Ray>& rays) {
  const testing_scan::ScanAnswers answers(shapes, rays);
  for (const TreeLayout& layout : kLayouts) {
    SCOPED_TRACE(layout_name(layout));
    Bvh bvh;
    use_layout(bvh, layout);
    bvh.build(shapes);
    EXPECT_EQ(answers.mismatches(bvh), 0);
  }
}

TEST(Bvh, TheTreeIsEightWideOnlyWhereTheProcessorTestsEightLanes) {
  const ShapeList shapes = random_scene(1);
  for (const TreeLayout& layout : kLayouts) {
    SCOPED_TRACE(layout_name(layout));
    Bvh bvh;
    use_layout(bvh, layout);
    bvh.build(shapes);
    EXPECT_EQ(bvh.eight_lanes(), layout.eight_lanes && simd::has_avx2());
  }
}

// Unless told, the tree takes the width that is faster on the processor,
// and eight only where it tests eight lanes at all.
TEST(Bvh, ByDefaultTheTreeTakesTheFasterWidth) {
  const ShapeList shapes = random_scene(1);
  Bvh bvh;
  bvh.build(shapes);
  EXPECT_EQ(bvh.eight_lanes(), simd::eight_lanes_faster());
  EXPECT_TRUE(simd::has_avx2() || !bvh.eight_lanes());
}

TEST(Bvh, RandomScenesRenderTheSameBytesAsTheScan) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const LitScene scene{[seed] { return random_scene(seed); },
                         {{Vec3f(-20.0f, 20.0f, 20.0f), 1.5f}, {Vec3f(4.0f, 6.0f, -7.0f), 0.8f}}};
    // Odd sizes: the middle row and column have zero direction components.
    EXPECT_EQ(render_by_hierarchy(scene, 81, 41), render_by_scan(scene, 81, 41));
  }
}

// Rays from everywhere, aimed at vertices, edges and centres, grazing the
// shapes' planes, along the axes and from points on the surfaces.
TEST(Bvh, NearestHitMatchesTheScanForAwkwardRays) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const ShapeList shapes = random_scene(seed);
    std::mt19937 rng(seed + 100);
    std::uniform_real_distribution<float> coord(-8.0f, 8.0f), unit(0.0f, 1.0f), tiny(-1e-5f, 1e-5f);
    std::uniform_int_distribution<std::size_t> which(0, shapes.size() - 1);
    std::uniform_int_distribution<int> mode(0, 4);
    std::vector<Ray> rays;
    for (int i = 0; i < 40000; ++i) {
      Vec3f orig(coord(rng), coord(rng), coord(rng) - 6.0f);
      const Shape& target = *shapes[which(rng)];
      Vec3f aim = target.position;
      if (const auto* t = shape_as<Triangle>(target)) {
        const float a = unit(rng);
        aim =
            mode(rng) < 2 ? Vec3f(t->p0 + (t->p1 - t->p0) * a) : Vec3f(t->p2 + (t->p1 - t->p2) * a);
      } else if (const auto* r = shape_as<Rectangle>(target)) {
        aim = mode(rng) < 2 ? r->p2 : Vec3f(r->p0 + (r->p2 - r->p0) * unit(rng));
      }
      Vec3f dir;
      switch (mode(rng)) {
        case 0:  // along an axis
          dir = Vec3f(0.0f, 0.0f, 0.0f);
          dir[static_cast<int>(i % 3)] = (i / 3) % 2 ? 1.0f : -1.0f;
          orig[static_cast<int>(i % 3)] =
              aim[static_cast<int>(i % 3)] - 10.0f * dir[static_cast<int>(i % 3)];
          break;
        case 1: {  // grazing: in the plane of a triangle's first edge pair
          if (const auto* t = shape_as<Triangle>(target)) {
            orig = t->p0 + (t->p0 - t->p2) * 3.0f;
            const Vec3f n = normalized(cross(t->p1 - t->p0, t->p2 - t->p0));
            dir = normalized(Vec3f(t->p2 - t->p0 + n * tiny(rng)));
          } else {
            dir = normalized(Vec3f(aim - orig));
          }
          break;
        }
        case 2: {  // from a point on a surface, as secondary and shadow rays
          const ShapeHit first = scan(shapes, orig, normalized(Vec3f(aim - orig)));
          if (first.index >= 0) orig = orig + normalized(Vec3f(aim - orig)) * first.distance;
          dir = normalized(Vec3f(coord(rng), coord(rng), coord(rng)));
          break;
        }
        default: dir = normalized(Vec3f(aim - orig));
      }
      rays.push_back(Ray{orig, dir});
    }
    expect_the_scans_hits(shapes, rays);
  }
}

// A tree of one leaf, and nodes with fewer than four children, have lanes
// that hold nothing, with zero boxes at the world origin; no ray may enter
// them, not even one through the origin.
TEST(Bvh, NearestHitMatchesTheScanInScenesOfAFewShapes) {
  for (std::size_t count : {1, 2, 3, 5, 7}) {
    SCOPED_TRACE(std::to_string(count) + " shapes");
    ShapeList scene = random_scene(static_cast<unsigned>(count));
    ShapeList shapes;
    // Every seventh shape mixes spheres, triangles and rectangles.
    for (std::size_t i = 0; i < scene.size() && shapes.size() < count; i += 7)
      shapes.push_back(std::move(scene[i]));
    std::mt19937 rng(static_cast<unsigned>(count));
    std::uniform_real_distribution<float> coord(-8.0f, 8.0f), jitter(-0.5f, 0.5f);
    std::uniform_int_distribution<std::size_t> which(0, shapes.size() - 1);
    std::vector<Ray> rays;
    for (int i = 0; i < 4000; ++i) {
      const Vec3f orig(coord(rng), coord(rng), coord(rng) - 6.0f);
      const Vec3f aim =
          i % 4 == 0
              ? Vec3f(0.0f, 0.0f, 0.0f)
              : Vec3f(shapes[which(rng)]->position + Vec3f(jitter(rng), jitter(rng), jitter(rng)));
      rays.push_back(Ray{orig, normalized(Vec3f(aim - orig))});
    }
    expect_the_scans_hits(shapes, rays);
  }
}

// Rays almost in the plane of a triangle that pass beside it, with
// determinants just above the test's 1e-7 cut-off: the triangle test then
// reports hits on lines that miss the triangle, and the hierarchy must find
// each of them. The full-size triangle is large enough to be looked up by
// direction; a quarter of it is bounded by the tree alone.
TEST(Bvh, NearestHitMatchesTheScanForRaysAlmostInATrianglesPlane) {
  const Vec3f q0(-0.1f, 0.05f, -5.0f), q1(0.08f, 0.07f, -5.04f), q2(-0.04f, 0.2f, -4.96f);
  const Vec3f middle = (q0 + q1 + q2) * (1.0f / 3.0f);
  for (const float scale : {1.0f, 0.25f}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    const Vec3f p0 = middle + (q0 - middle) * scale, p1 = middle + (q1 - middle) * scale,
                p2 = middle + (q2 - middle) * scale;
    ShapeList shapes;
    // Small neighbours on a grid behind it, so that it shares the tree.
    for (int i = -6; i <= 6; ++i)
      for (int j = -6; j <= 6; ++j) {
        const Vec3f c(0.1f * static_cast<float>(i), 0.1f * static_cast<float>(j), -7.0f);
        shapes.push_back(std::make_unique<Triangle>(c, c + Vec3f(0.03f, 0.0f, 0.0f),
                                                    c + Vec3f(0.0f, 0.03f, 0.01f), ivory));
      }
    shapes.push_back(std::make_unique<Triangle>(p0, p1, p2, glass));
    const int grazed = static_cast<int>(shapes.size()) - 1;
    const Vec3f e1 = p1 - p0, e2 = p2 - p0;
    const Vec3f n = cross(e1, e2);
    const Vec3f unit_n = normalized(n);
    const Vec3f centre = p0 + (e1 + e2) * (1.0f / 3.0f);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> symmetric(-1.0f, 1.0f);
    std::vector<Ray> rays;
    int grazed_hits = 0;
    for (int i = 0; i < 300000; ++i) {
      // Along the plane, tangent to a circle around the triangle, tilted out
      // of the plane just enough for a determinant near the cut-off.
      const Vec3f outward =
          normalized(Vec3f(cross(unit_n, Vec3f(symmetric(rng), symmetric(rng), symmetric(rng)))));
      const float tilt = (1.0f + 0.5f * symmetric(rng)) * 1e-7f / length(n);
      const Vec3f dir = normalized(Vec3f(cross(unit_n, outward) + unit_n * tilt));
      const Vec3f orig = centre + outward * ((0.2f + 0.1f * symmetric(rng)) * scale) -
                         dir * (2.0f + symmetric(rng));
      grazed_hits += scan(shapes, orig, dir).index == grazed;
      rays.push_back(Ray{orig, dir});
    }
    expect_the_scans_hits(shapes, rays);
    EXPECT_GT(grazed_hits, 0);
  }
}

// The shadow test through the hierarchy against its definition by the scan:
// the nearest hit, from the shapes or the floor, below the far limit and
// nearer than the light. Light distances at and next to the rounded distance
// of the nearest hit probe the boundary.
TEST(Bvh, OcclusionMatchesTheScan) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Render render(4, 4, Vec3f(0.0f, 0.0f, 0.0f), {});
    render.show_checkerboard = true;
    render.shapes = random_scene(seed);
    std::mt19937 rng(seed + 200);
    std::uniform_real_distribution<float> coord(-8.0f, 8.0f), scale(0.0f, 2.0f);
    struct Query {
      Vec3f orig, dir;
      float light_distance;
    };
    std::vector<Query> queries;
    for (int i = 0; i < 20000; ++i) {
      const Vec3f orig(coord(rng), coord(rng) * 0.5f, coord(rng) - 6.0f);
      const Vec3f dir = normalized(Vec3f(coord(rng), coord(rng), coord(rng)));
      Vec3f hit, N;
      Material material;
      float nearest = scale(rng) * 10.0f;
      if (render.scene_intersect(orig, dir, hit, N, material)) nearest = length(Vec3f(hit - orig));
      for (float light : {nearest, std::nextafter(nearest, 0.0f), std::nextafter(nearest, 1e30f),
                          nearest * scale(rng)})
        queries.push_back(Query{orig, dir, light});
    }
    std::vector<bool> expected;
    for (const Query& q : queries)
      expected.push_back(render.occluded(q.orig, q.dir, q.light_distance));
    for (const TreeLayout& layout : kLayouts) {
      SCOPED_TRACE(layout_name(layout));
      use_layout(render.bvh, layout);
      render.bvh.build(render.shapes);
      int mismatches = 0;
      int blocked = 0;
      for (std::size_t i = 0; i < queries.size(); ++i) {
        const bool actual =
            render.occluded(queries[i].orig, queries[i].dir, queries[i].light_distance);
        blocked += actual;
        if (actual != expected[i] && ++mismatches <= 5)
          ADD_FAILURE() << "query " << i << ": scan says " << expected[i] << ", hierarchy "
                        << actual;
      }
      EXPECT_EQ(mismatches, 0);
      EXPECT_GT(blocked, 0);
    }
  }
}

TEST(Bvh, ClearedHierarchyFindsNothingAndFallsBackToTheScan) {
  ShapeList shapes;
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.0f, -5.0f), ivory, 1.0f));
  Bvh bvh;
  EXPECT_FALSE(bvh.built());
  bvh.build(shapes);
  ASSERT_TRUE(bvh.built());
  const ShapeHit hit = bvh.nearest(Vec3f(0.0f, 0.0f, 0.0f), Vec3f(0.0f, 0.0f, -1.0f));
  EXPECT_EQ(hit.index, 0);
  EXPECT_EQ(hit.distance, 4.0f);
  bvh.clear();
  EXPECT_FALSE(bvh.built());
  EXPECT_EQ(bvh.nearest(Vec3f(0.0f, 0.0f, 0.0f), Vec3f(0.0f, 0.0f, -1.0f)).index, -1);
}

// Big enough for subtrees to be built side by side: a ray straight down onto
// the centre of each triangle of a bumpy height field finds that triangle,
// whichever leaf it landed in.
TEST(Bvh, FindsEveryTriangleOfALargeMesh) {
  constexpr int kSide = 260;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> bump(-0.02f, 0.02f);
  std::vector<float> heights((kSide + 1) * (kSide + 1));
  for (float& h : heights) h = bump(rng);
  const auto vertex = [&](int i, int j) {
    return Vec3f(0.1f * i, heights[i * (kSide + 1) + j], -0.1f * j);
  };
  ShapeList shapes;
  for (int i = 0; i < kSide; ++i)
    for (int j = 0; j < kSide; ++j) {
      shapes.push_back(
          std::make_unique<Triangle>(vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1), ivory));
      shapes.push_back(
          std::make_unique<Triangle>(vertex(i, j), vertex(i + 1, j + 1), vertex(i, j + 1), ivory));
    }
  const Vec3f down(0.0f, -1.0f, 0.0f);
  for (const TreeLayout& layout : kLayouts) {
    SCOPED_TRACE(layout_name(layout));
    Bvh bvh;
    use_layout(bvh, layout);
    bvh.build(shapes);
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      const auto& triangle = static_cast<const Triangle&>(*shapes[k]);
      const Vec3f centre = (triangle.p0 + triangle.p1 + triangle.p2) / 3.0f;
      const Vec3f orig(centre.x(), 10.0f, centre.z());
      float distance;
      ASSERT_TRUE(triangle.ray_intersect(orig, down, distance));
      const ShapeHit hit = bvh.nearest(orig, down);
      ASSERT_EQ(hit.index, static_cast<int>(k));
      ASSERT_EQ(hit.distance, distance);
    }
  }
}

// A mesh placed in view beside a mirror sphere, so that secondary rays reach
// it too; one light keeps the scan affordable.
LitScene mesh_scene(const std::string& path, const Vec3f& translation) {
  const std::function<ShapeList()> make = [path, translation] {
    ShapeList shapes;
    shapes.push_back(
        std::make_unique<Sphere>(translation + Vec3f(2.5f, 0.0f, -1.0f), mirror, 1.0f));
    append_obj_shapes(path.c_str(), translation, red_plastic, shapes);
    return shapes;
  };
  return LitScene{make, {{Vec3f(0.0f, 5.0f, 1.0f), 1.25f}}};
}

struct MeshCase {
  std::string path;
  Vec3f translation;
  int width;
  int height;
};

void expect_the_same_bytes_as_the_scan(const MeshCase& c) {
  SCOPED_TRACE(c.path);
  const LitScene scene = mesh_scene(c.path, c.translation);
  EXPECT_EQ(render_by_hierarchy(scene, c.width, c.height),
            render_by_scan(scene, c.width, c.height));
}

TEST(Bvh, TheBunnyRendersTheSameBytesAsTheScan) {
  expect_the_same_bytes_as_the_scan({data_path("bunny.obj"), Vec3f(0.0f, -1.0f, -15.0f), 96, 48});
}

TEST(Bvh, LargeMeshesRenderTheSameBytesAsTheScan) {
  const MeshCase cases[] = {
      {large_mesh_path("dragon_48k.obj"), Vec3f(0.0f, 0.0f, -4.0f), 64, 32},
      {large_mesh_path("dragon_200k.obj"), Vec3f(0.0f, 0.0f, -3.5f), 32, 16},
  };
  for (const MeshCase& c : cases)
    if (!std::ifstream(c.path)) GTEST_SKIP() << large_mesh_missing(c.path);
  for (const MeshCase& c : cases) expect_the_same_bytes_as_the_scan(c);
}

}  // namespace
}  // namespace lumivex
