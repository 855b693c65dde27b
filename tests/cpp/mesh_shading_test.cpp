#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "material.h"
#include "mesh_placement.h"
#include "obj_loader.h"
#include "render_job.h"
#include "renderer.h"
#include "scan_reference.h"
#include "shapes.h"
#include "test_data.h"

namespace lumivex {
namespace {

using testing_scan::LitScene;
using testing_scan::render_by_hierarchy;
using testing_scan::render_by_scan;
using testing_scan::RenderSetup;
using testing_scan::ShapeList;

// A file in the test's temporary directory, named after the running test.
std::string write_temp(const std::string& content, const std::string& name) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string path =
      testing::TempDir() + info->test_suite_name() + "_" + info->name() + "_" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

Placement placement(const Vec3f& degrees, float scale, const Vec3f& translation) {
  Placement p;
  p.translation = translation;
  p.scale = scale;
  p.rotation = rotation_matrix(degrees);
  return p;
}

// Quarter turns have cosines that are not quite 0 in double; they vanish
// beside the other terms, so these vertices land on exact values. The
// (90, 90, 0) case tells the order Rz (Ry Rx) from Rx Ry, which would give
// (3, -1, 2).
TEST(MeshPlacement, QuarterTurnsPlaceVerticesExactly) {
  const float tiny = static_cast<float>(std::cos(90.0 * M_PI / 180.0));
  ASSERT_NE(tiny, 0.0f);
  const struct {
    Vec3f degrees;
    float scale;
    Vec3f translation;
    Vec3f vertex;
    Vec3f placed;
  } cases[] = {
      {{0, 0, 90}, 2.0f, {1, 1, 1}, {1, 2, 3}, {-3, 3, 7}},
      {{90, 0, 0}, 1.0f, {0, 0, 0}, {1, 2, 3}, {1, -3, 2}},
      {{0, 90, 0}, 1.0f, {0, 0, 0}, {1, 2, 3}, {3, 2, -1}},
      {{90, 90, 0}, 1.0f, {0, 0, 0}, {1, 2, 3}, {2, -3, -1}},
      {{0, 0, 180}, 0.5f, {0, 0, -4}, {2, 4, 6}, {-1, -2, -1}},
      {{0, 0, -90}, 1.0f, {0, 0, 0}, {1, 2, 3}, {2, -1, 3}},
      {{0, 0, 90}, 1.0f, {0, 0, 0}, {1, 0, 0}, {tiny, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.degrees));
    EXPECT_EQ(placement(c.degrees, c.scale, c.translation).place(c.vertex), c.placed);
  }
}

TEST(MeshPlacement, MeshesLoadPlacedAndUnplacedOnesAsBefore) {
  const std::string path = data_path("panel.obj");
  ObjLoader mesh;
  mesh.load(path.c_str());
  MeshOptions options;
  options.placement = placement(Vec3f(0, 0, 90), 2.0f, Vec3f(1, 1, 1));
  ShapeList placed;
  append_shapes(mesh, options, red_rubber, placed);
  ASSERT_EQ(placed.size(), 2u);
  const auto& triangle = static_cast<const Triangle&>(*placed[0]);
  // The file's (1, 0, 0), (1, 1, 0): scaled to x = 2, turned to y = 2.
  EXPECT_EQ(triangle.p1, Vec3f(1.0f, 3.0f, 1.0f));
  EXPECT_EQ(triangle.p2, Vec3f(-1.0f, 3.0f, 1.0f));

  // A scale of 1 and no rotation are no placement at all.
  MeshOptions moved;
  moved.placement.translation = Vec3f(0.25f, -3.0f, 1e-3f);
  ShapeList translated, as_before;
  append_shapes(mesh, moved, red_rubber, translated);
  append_shapes(mesh, moved.placement.translation, red_rubber, as_before);
  const auto& a = static_cast<const Rectangle&>(*translated[1]);
  const auto& b = static_cast<const Rectangle&>(*as_before[1]);
  EXPECT_EQ(a.p2, mesh.vertices[2] + moved.placement.translation);
  EXPECT_EQ(a.p3, b.p3);
}

// The vertex normal sums each triangle around a vertex as its face winds: a
// quad p0 p1 p2 p3 adds (p1 - p0) x (p2 - p0) and (p2 - p0) x (p3 - p0). Its
// second half as a rectangle splits it, (p0, p3, p2), winds the other way
// and would cancel the first.
TEST(SmoothShading, VertexNormalsSumTheFacesAroundEachVertexAsTheyWind) {
  const std::string path =
      write_temp("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nf 1 2 3 4\nf 1 2 5\n", "fan.obj");
  MeshOptions options;
  options.smooth = true;
  ShapeList shapes;
  append_obj_shapes(path.c_str(), options, red_rubber, shapes);
  ASSERT_EQ(shapes.size(), 2u);
  const auto* triangle = dynamic_cast<const SmoothTriangle*>(shapes[0].get());
  const auto* quad = dynamic_cast<const SmoothRectangle*>(shapes[1].get());
  ASSERT_TRUE(triangle && quad);
  EXPECT_EQ(quad->n0, normalized(Vec3f(0, -1, 2)));
  EXPECT_EQ(quad->n1, normalized(Vec3f(0, -1, 1)));
  EXPECT_EQ(quad->n2, Vec3f(0, 0, 1));
  EXPECT_EQ(quad->n3, Vec3f(0, 0, 1));
  EXPECT_EQ(triangle->n0, quad->n0);
  EXPECT_EQ(triangle->n1, quad->n1);
  EXPECT_EQ(triangle->n2, Vec3f(0, -1, 0));
}

// The file's normals turn with the mesh but are neither scaled nor moved;
// a face with a corner that names no normal takes vertex normals at every
// corner, taken on the placed vertices.
TEST(SmoothShading, FileNormalsTurnWithTheMeshOnly) {
  const std::string path = write_temp(
      "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 1 0 0\nvn 0 0 2\nf 1//1 2//2 3//-1\nf 1//1 2 3//2\n",
      "normals.obj");
  MeshOptions options;
  options.smooth = true;
  options.placement = placement(Vec3f(0, 0, 90), 3.0f, Vec3f(5, 5, 5));
  ShapeList shapes;
  append_obj_shapes(path.c_str(), options, red_rubber, shapes);
  ASSERT_EQ(shapes.size(), 2u);
  const auto& named = dynamic_cast<const SmoothTriangle&>(*shapes[0]);
  const float tiny = static_cast<float>(std::cos(90.0 * M_PI / 180.0));
  EXPECT_EQ(named.n0, Vec3f(tiny, 1.0f, 0.0f));
  EXPECT_EQ(named.n1, Vec3f(0.0f, 0.0f, 2.0f));
  EXPECT_EQ(named.n2, named.n1);
  // Placed, the corners are (5, 5, 5), (5, 8, 5) and (2, 5, 5).
  const auto& partial = dynamic_cast<const SmoothTriangle&>(*shapes[1]);
  EXPECT_EQ(partial.n0, Vec3f(0, 0, 1));
  EXPECT_EQ(partial.n1, Vec3f(0, 0, 1));
  EXPECT_EQ(partial.n2, Vec3f(0, 0, 1));
}

// The triangle (0, 0, -5), (1, 0, -5), (0, 1, -5) is wound toward +z.
// (0.25, 0.25) lies in its middle; a hit there has u = v = 0.25, w = 0.5.
TEST(SmoothShading, HitNormalsInterpolateAndFollowTheRuleOfTheFlatNormal) {
  const Vec3f p0(0, 0, -5), p1(1, 0, -5), p2(0, 1, -5);
  const Vec3f down(0, 0, -1), up(0, 0, 1);
  const Vec3f above(0.25f, 0.25f, 0), below(0.25f, 0.25f, -10);
  const Vec3f tilted = normalized(Vec3f(0.25f, 0.25f, 0.5f));
  const float nan = std::nanf("");
  const struct {
    const char* what;
    Vec3f n0, n1, n2;
    Vec3f orig, dir;
    TriangleNormals rule;
    Vec3f flat, shading;
  } cases[] = {
      {"interpolated",
       {0, 0, 1},
       {1, 0, 0},
       {0, 1, 0},
       above,
       down,
       TriangleNormals::kAsWound,
       up,
       tilted},
      {"left as interpolated where the flat normal faces +z",
       {0, 0, -1},
       {-1, 0, 0},
       {0, -1, 0},
       above,
       down,
       TriangleNormals::kZPositive,
       up,
       -tilted},
      {"kept facing the ray",
       {0, 0, 1},
       {1, 0, 0},
       {0, 1, 0},
       above,
       down,
       TriangleNormals::kTowardRay,
       up,
       tilted},
      {"turned toward the ray",
       {0, 0, 1},
       {1, 0, 0},
       {0, 1, 0},
       below,
       up,
       TriangleNormals::kTowardRay,
       down,
       -tilted},
      {"zero falls back to flat",
       {0, 0, 1},
       {0, 0, -1},
       {0, 0, 0},
       Vec3f(0.5f, 0, 0),
       down,
       TriangleNormals::kAsWound,
       up,
       up},
      {"not finite falls back to flat",
       {nan, 0, 0},
       {1, 0, 0},
       {0, 1, 0},
       above,
       down,
       TriangleNormals::kTowardRay,
       up,
       up},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SmoothTriangle triangle(p0, p1, p2, ivory, c.n0, c.n1, c.n2);
    float distance;
    ASSERT_TRUE(triangle.ray_intersect(c.orig, c.dir, distance));
    const HitNormals normals =
        triangle.normals_at(c.orig, c.dir, c.orig + c.dir * distance, c.rule);
    EXPECT_EQ(normals.flat, c.flat);
    EXPECT_EQ(normals.shading, c.shading);
  }

  // A rectangle's second half, (p0, p3, p2), takes the normals at p0, p3
  // and p2; its flat normal is the first half's, wound the other way round
  // here, so z_positive flips the shading normal's z.
  const SmoothRectangle square(Vec3f(0, 0, -5), Vec3f(0, 1, -5), Vec3f(1, 1, -5), Vec3f(1, 0, -5),
                               ivory, Vec3f(0, 0, 1), Vec3f(0, 1, 0), Vec3f(0, 0, 1),
                               Vec3f(1, 0, 0));
  const Vec3f orig(0.75f, 0.25f, 0);
  float distance;
  ASSERT_TRUE(square.ray_intersect(orig, down, distance));
  const HitNormals normals =
      square.normals_at(orig, down, orig + down * distance, TriangleNormals::kZPositive);
  EXPECT_EQ(normals.flat, up);
  EXPECT_EQ(normals.shading, normalized(Vec3f(0.5f, 0.0f, -0.5f)));
}

// The rules turn a flat triangle's normal; spheres keep theirs.
TEST(TriangleNormalRules, TurnFlatNormals) {
  // Wound clockwise seen from +z: (p1 - p0) x (p2 - p0) is (1, 0, -0.75).
  const Triangle triangle(Vec3f(0, 0, -5), Vec3f(0, 1, -5), Vec3f(0.75f, 0, -4), ivory);
  const Vec3f wound = normalized(Vec3f(1, 0, -0.75f));
  const Vec3f orig(0.1f, 0.1f, 0), down(0, 0, -1);
  const struct {
    TriangleNormals rule;
    Vec3f dir;
    Vec3f normal;
  } cases[] = {
      {TriangleNormals::kZPositive, down, Vec3f(wound.x(), wound.y(), -wound.z())},
      {TriangleNormals::kAsWound, down, wound},
      {TriangleNormals::kTowardRay, down, -wound},
      {TriangleNormals::kTowardRay, -down, wound},
  };
  for (const auto& c : cases) {
    const Vec3f start = c.dir == down ? orig : Vec3f(orig + down * 15.0f);
    float distance;
    ASSERT_TRUE(triangle.ray_intersect(start, c.dir, distance));
    const HitNormals normals = triangle.normals_at(start, c.dir, start, c.rule);
    EXPECT_EQ(normals.flat, c.normal);
    EXPECT_EQ(normals.shading, c.normal);
  }
  EXPECT_EQ(triangle.normals_at(orig, down, orig, TriangleNormals::kZPositive).flat,
            triangle.normal_at(orig));
  const Sphere sphere(Vec3f(0, 0, -5), ivory, 1.0f);
  EXPECT_EQ(sphere.normals_at(orig, down, Vec3f(0, 0, -4), TriangleNormals::kTowardRay).flat,
            Vec3f(0, 0, 1));
}

// A half mirror in the plane z = -5 whose corner normals lean far toward +x:
// a ray straight down reflects about them into the plane's far side. It
// must start there, off the true surface, and so see the background; one
// started on the leaning normal's side would meet the mirror again.
TEST(SmoothShading, RaysLeaveFromTheFacesTrueSide) {
  Render render(1, 1, Vec3f(0, 0, 0), {});
  render.background_color = Vec3f(0.2f, 0.4f, 0.8f);
  render.triangle_normals = TriangleNormals::kAsWound;
  const Material half_mirror(Vec3f(0, 0, 0), Vec4f(0, 0, 0.5f, 0), 1.0f, 1.0f);
  const Vec3f leaning = normalized(Vec3f(1.0f, 0.0f, 0.2f));
  render.shapes.push_back(std::make_unique<SmoothTriangle>(Vec3f(-10, -10, -5), Vec3f(10, -10, -5),
                                                           Vec3f(-10, 10, -5), half_mirror, leaning,
                                                           leaning, leaning));
  EXPECT_EQ(render.cast_ray(Vec3f(-2, -2, 0), Vec3f(0, 0, -1), 0),
            Vec3f(render.background_color * 0.5f));
}

// A sheet z = 0.3 sin(x) cos(y) over [-2, 2] x [-2, 2] with the surface's
// own normals in vn lines. The faces name them in every form: quads by
// v//n, triangles by v/t/n with numbers counting back from the last vn line,
// and one row of faces names none, so takes vertex normals.
std::string wavy_sheet() {
  constexpr int kSide = 8;
  std::ostringstream obj;
  const auto coordinate = [](int i) { return -2.0f + 4.0f * static_cast<float>(i) / kSide; };
  for (int i = 0; i <= kSide; ++i)
    for (int j = 0; j <= kSide; ++j) {
      const float x = coordinate(i), y = coordinate(j);
      obj << "v " << x << ' ' << y << ' ' << 0.3f * std::sin(x) * std::cos(y) << '\n';
      obj << "vn " << -0.3f * std::cos(x) * std::cos(y) << ' ' << 0.3f * std::sin(x) * std::sin(y)
          << " 1\n";
    }
  obj << "vt 0 0\n";
  constexpr int kNormals = (kSide + 1) * (kSide + 1);
  for (int i = 0; i < kSide; ++i)
    for (int j = 0; j < kSide; ++j) {
      const int a = i * (kSide + 1) + j + 1, b = a + kSide + 1;
      if (i == 3) {
        obj << "f " << a << ' ' << b << ' ' << b + 1 << ' ' << a + 1 << '\n';
      } else if ((i + j) % 2 == 0) {
        obj << "f " << a << "//" << a << ' ' << b << "//" << b << ' ' << b + 1 << "//" << b + 1
            << ' ' << a + 1 << "//" << a + 1 << '\n';
      } else {
        const auto back = [](int n) { return std::to_string(n - kNormals - 1); };
        obj << "f " << a << "/1/" << back(a) << ' ' << b << "/1/" << back(b) << ' ' << b + 1
            << "/1/" << back(b + 1) << '\n';
        obj << "f " << a << "/1/" << back(a) << ' ' << b + 1 << "/1/" << back(b + 1) << ' ' << a + 1
            << "/1/" << back(a + 1) << '\n';
      }
    }
  return obj.str();
}

MeshOptions mesh_options(const Vec3f& degrees, float scale, const Vec3f& translation, bool smooth) {
  MeshOptions options;
  options.placement = placement(degrees, scale, translation);
  options.smooth = smooth;
  return options;
}

// A glass bunny shaded smooth and a flat one, both turned and scaled, the
// sheet shaded with its own normals, a mirror and a scene triangle and
// rectangle, one of each winding.
LitScene placed_meshes(const std::string& sheet) {
  const std::function<ShapeList()> make = [sheet] {
    ShapeList shapes;
    shapes.push_back(std::make_unique<Sphere>(Vec3f(6.0f, 1.0f, -14.0f), mirror, 2.0f));
    shapes.push_back(std::make_unique<Triangle>(Vec3f(-20, -1, -24), Vec3f(20, -1, -24),
                                                Vec3f(0, 15, -24), green_rubber));
    shapes.push_back(std::make_unique<Rectangle>(Vec3f(-9, -1, -4), Vec3f(-9, 6, -4),
                                                 Vec3f(-9, 6, -20), Vec3f(-9, -1, -20), ivory));
    const std::string bunny = data_path("bunny.obj");
    append_obj_shapes(bunny.c_str(), mesh_options({-10, 150, 20}, 0.5f, {-2.5f, 0.5f, -13}, true),
                      glass, shapes);
    append_obj_shapes(bunny.c_str(), mesh_options({0, -70, 0}, 0.35f, {2.5f, -1.0f, -10}, false),
                      red_plastic, shapes);
    append_obj_shapes(sheet.c_str(), mesh_options({-60, 20, 0}, 1.5f, {0.5f, 0.5f, -8}, true),
                      red_plastic, shapes);
    return shapes;
  };
  return LitScene{make, {{Vec3f(-10.0f, 15.0f, 5.0f), 1.2f}, {Vec3f(6.0f, 8.0f, -4.0f), 0.7f}}};
}

RenderSetup view(const Vec3f& position, const Vec3f& look_at, TriangleNormals rule) {
  return [=](Render& render) {
    render.camera = position;
    render.axes = ViewAxes::facing(normalized(Vec3f(look_at - position)), Vec3f(0, 1, 0));
    render.fov = static_cast<float>(55.0 * M_PI / 180.0);
    render.triangle_normals = rule;
  };
}

TEST(SmoothShading, PlacedAndSmoothMeshesMatchTheScanUnderEveryRule) {
  const LitScene scene = placed_meshes(write_temp(wavy_sheet(), "sheet.obj"));
  const Vec3f middle(0.0f, 1.0f, -11.0f);
  const Vec3f cameras[] = {Vec3f(0, 0, 0), Vec3f(-4, 6, -2), Vec3f(2, 1, -25)};
  for (const TriangleNormals rule :
       {TriangleNormals::kZPositive, TriangleNormals::kAsWound, TriangleNormals::kTowardRay}) {
    for (const Vec3f& camera : cameras) {
      SCOPED_TRACE(::testing::PrintToString(camera) + ", rule " +
                   std::to_string(static_cast<int>(rule)));
      EXPECT_EQ(render_by_hierarchy(scene, 32, 20, view(camera, middle, rule)),
                render_by_scan(scene, 32, 20, view(camera, middle, rule)));
    }
  }
}

// A box whose faces name normals equal to their own flat ones, and a flat
// grid whose vertex normals are its plane's, shade as they do flat.
TEST(SmoothShading, NormalsEqualToTheFlatOnesGiveTheFlatPicture) {
  std::string box;
  for (int k = 0; k < 8; ++k)
    box += "v " + std::to_string(k & 1) + " " + std::to_string(k >> 1 & 1) + " " +
           std::to_string(k >> 2 & 1) + "\n";
  box +=
      "vn -1 0 0\nvn 1 0 0\nvn 0 -1 0\nvn 0 1 0\nvn 0 0 -1\nvn 0 0 1\n"
      "f 1//1 5//1 7//1 3//1\nf 2//2 4//2 8//2 6//2\nf 1//3 2//3 6//3 5//3\n"
      "f 3//4 7//4 8//4 4//4\nf 1//5 3//5 4//5\nf 1//5 4//5 2//5\nf 5//6 6//6 8//6 7//6\n";
  std::string grid;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      grid += "v " + std::to_string(i - 2) + " " + std::to_string(j - 2) + " -1\n";
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int a = 4 * i + j + 1;
      grid += (i + j) % 2 ? "f " + std::to_string(a) + " " + std::to_string(a + 4) + " " +
                                std::to_string(a + 5) + " " + std::to_string(a + 1) + "\n"
                          : "f " + std::to_string(a) + " " + std::to_string(a + 5) + " " +
                                std::to_string(a + 1) + "\nf " + std::to_string(a) + " " +
                                std::to_string(a + 4) + " " + std::to_string(a + 5) + "\n";
    }
  const std::string box_path = write_temp(box, "box.obj");
  const std::string grid_path = write_temp(grid, "grid.obj");
  const auto scene = [&](bool smooth) {
    const std::function<ShapeList()> make = [=] {
      ShapeList shapes;
      MeshOptions options;
      options.smooth = smooth;
      options.placement.translation = Vec3f(-0.5f, -0.5f, -6.0f);
      append_obj_shapes(box_path.c_str(), options, red_plastic, shapes);
      options.placement.translation = Vec3f(1.5f, 1.0f, -8.0f);
      append_obj_shapes(grid_path.c_str(), options, mirror, shapes);
      return shapes;
    };
    return LitScene{make, {{Vec3f(-6.0f, 8.0f, 4.0f), 1.3f}, {Vec3f(5.0f, 2.0f, 0.0f), 0.6f}}};
  };
  for (const TriangleNormals rule :
       {TriangleNormals::kZPositive, TriangleNormals::kAsWound, TriangleNormals::kTowardRay}) {
    SCOPED_TRACE(static_cast<int>(rule));
    const RenderSetup setup = view(Vec3f(2.5f, 2.0f, -1.0f), Vec3f(0, 0, -6.5f), rule);
    const std::vector<unsigned char> flat = render_by_hierarchy(scene(false), 48, 32, setup);
    EXPECT_EQ(render_by_hierarchy(scene(true), 48, 32, setup), flat);
  }
}

// A sphere of radius 1 in 12 rings of 24 quads, the caps closed by
// triangles, wound outward.
std::string faceted_sphere() {
  constexpr int kRings = 12, kSegments = 24;
  std::ostringstream obj;
  obj << "v 0 1 0\n";
  for (int ring = 1; ring < kRings; ++ring)
    for (int segment = 0; segment < kSegments; ++segment) {
      const double polar = M_PI * ring / kRings, azimuth = 2.0 * M_PI * segment / kSegments;
      obj << "v " << std::sin(polar) * std::cos(azimuth) << ' ' << std::cos(polar) << ' '
          << -std::sin(polar) * std::sin(azimuth) << '\n';
    }
  obj << "v 0 -1 0\n";
  const auto at = [](int ring, int segment) {
    return 2 + (ring - 1) * kSegments + segment % kSegments;
  };
  const int bottom = 2 + (kRings - 1) * kSegments;
  for (int segment = 0; segment < kSegments; ++segment) {
    obj << "f 1 " << at(1, segment) << ' ' << at(1, segment + 1) << '\n';
    for (int ring = 1; ring + 1 < kRings; ++ring)
      obj << "f " << at(ring, segment) << ' ' << at(ring + 1, segment) << ' '
          << at(ring + 1, segment + 1) << ' ' << at(ring, segment + 1) << '\n';
    obj << "f " << bottom << ' ' << at(kRings - 1, segment + 1) << ' ' << at(kRings - 1, segment)
        << '\n';
  }
  return obj.str();
}

// Shaded smooth, the faceted sphere comes out much closer to a true sphere
// than shaded flat.
TEST(SmoothShading, AFacetedSphereShadesCloseToATrueOne) {
  const std::string path = write_temp(faceted_sphere(), "sphere.obj");
  const std::vector<Light> lights{{Vec3f(-5.0f, 6.0f, 2.0f), 1.4f}};
  const Vec3f centre(0.0f, 0.0f, -4.0f);
  const auto picture = [&](std::function<ShapeList()> make) {
    return render_by_hierarchy(LitScene{std::move(make), lights}, 48, 48);
  };
  const std::vector<unsigned char> truth = picture([&] {
    ShapeList shapes;
    shapes.push_back(std::make_unique<Sphere>(centre, red_plastic, 1.0f));
    return shapes;
  });
  const auto mesh = [&](bool smooth) {
    return picture([&, smooth] {
      ShapeList shapes;
      MeshOptions options;
      options.placement.translation = centre;
      options.smooth = smooth;
      append_obj_shapes(path.c_str(), options, red_plastic, shapes);
      return shapes;
    });
  };
  // Over the pixels well inside the outline, about 10.7 pixels in radius,
  // where the polygons' edge does not differ from the sphere's.
  const auto distance = [&](const std::vector<unsigned char>& frame) {
    long total = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 48; ++x) {
        if ((x - 23.5) * (x - 23.5) + (y - 23.5) * (y - 23.5) > 8.0 * 8.0) continue;
        for (int c = 0; c < 3; ++c) {
          const std::size_t i = static_cast<std::size_t>(3 * (48 * y + x) + c);
          total += std::abs(frame[i] - truth[i]);
        }
      }
    return total;
  };
  const long smooth = distance(mesh(true)), flat = distance(mesh(false));
  EXPECT_LT(smooth * 3, flat) << "smooth " << smooth << ", flat " << flat;
}

// A scene file that asks for an obj entry's placement.
std::string placed_obj_scene(const std::string& placement_fields) {
  return "width: 4 height: 3 saveFile: false\n"
         "obj { fname: \"" LUMIVEX_TEST_DATA_DIR
         "/panel.obj\" }\n"
         "obj { fname: \"" LUMIVEX_TEST_DATA_DIR "/panel.obj\" " +
         placement_fields + " }\n";
}

std::string render_error(const std::string& path) {
  testing::internal::CaptureStdout();
  std::string error = "no error";
  try {
    RenderScene(path.c_str());
  } catch (const std::exception& e) {
    error = e.what();
  }
  testing::internal::GetCapturedStdout();
  return error;
}

TEST(MeshPlacement, ValuesThatPlaceNothingAreRefusedNamingTheFileAndField) {
  const struct {
    const char* fields;
    const char* error;
  } cases[] = {
      {"scale: 0", "obj[1].scale is 0; it must be finite and greater than 0"},
      {"scale: -2", "obj[1].scale is -2; it must be finite and greater than 0"},
      {"scale: inf", "obj[1].scale is inf; it must be finite and greater than 0"},
      {"scale: nan", "obj[1].scale is nan; it must be finite and greater than 0"},
      {"rotation { x: 0 y: -inf z: 0 }", "obj[1].rotation.y is -inf; it must be finite"},
      {"rotation { x: nan y: 0 z: 0 }", "obj[1].rotation.x is nan; it must be finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string path =
        write_temp(placed_obj_scene(c.fields), "scene" + std::to_string(&c - cases) + ".txt");
    EXPECT_EQ(render_error(path),
              "Invalid mesh placement in scene file '" + path + "': " + c.error);
  }
  EXPECT_EQ(render_error(write_temp(
                placed_obj_scene("scale: 1e-30 rotation { x: 1e30 y: -720 z: 0 }"), "extreme.txt")),
            "no error");
}

// Normal numbers are read, and checked, only for meshes shaded smooth.
TEST(SmoothShading, BadNormalNumbersFailOnlySmoothMeshes) {
  const std::string mesh =
      write_temp("v 0 0 -3\nv 1 0 -3\nv 0 1 -3\nvn 0 0 1\nf 1//1 2//1 3//4\n", "bad.obj");
  const auto scene = [&](const char* smooth) {
    return "width: 4 height: 3 saveFile: false\nobj { fname: \"" + mesh + "\" " + smooth + " }\n";
  };
  EXPECT_EQ(render_error(write_temp(scene(""), "flat.txt")), "no error");
  EXPECT_EQ(render_error(write_temp(scene("smooth: false"), "unsmooth.txt")), "no error");
  EXPECT_EQ(render_error(write_temp(scene("smooth: true"), "smooth.txt")),
            "Invalid face in the .obj file '" + mesh +
                "' at line 5: normal 4 does not exist (1 normals)");
}

}  // namespace
}  // namespace lumivex
