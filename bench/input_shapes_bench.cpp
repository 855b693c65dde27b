// Renders inputs that strain the exact hierarchy beside well-behaved twins of
// them, in one run, and prints each pair's times and ratio against its bound:
// scenes scaled about the camera, copies of a mesh side by side, a floor of
// large quads, a polygon face of many vertices, rays with NaN directions from
// a NaN refractive index, meshes with a few bad vertices, and triangles on a
// line, with a coordinate that is not finite or at 1e13, or all copies of
// one, each beside as many small triangles strewn over a square.
//
//   input_shapes_bench [--reps N] [--only TEXT]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "material.h"
#include "obj_loader.h"
#include "renderer.h"
#include "shapes.h"

namespace lumivex {
namespace {

using ShapeList = std::vector<std::unique_ptr<Shape>>;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 600;
constexpr int kHeight = 300;
const Vec3f kLight(-20.0f, 20.0f, 20.0f);

struct Scene {
  std::function<ShapeList()> make;
  std::vector<Light> lights;
};

// Seconds to build the hierarchy and render the frame once.
double render_seconds(const Scene& scene) {
  ShapeList shapes = scene.make();
  Render render(kWidth, kHeight, Vec3f(0.0f, 0.0f, 0.0f), scene.lights);
  std::ostringstream progress;
  std::streambuf* const console = std::cout.rdbuf(progress.rdbuf());
  const Clock::time_point start = Clock::now();
  render.RenderSceneMultiThread(std::move(shapes));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout.rdbuf(console);
  return seconds;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The medians over reps of the input's and the twin's times, rendered in
// turn, so that a slow spell of the machine falls on both and not on one.
std::pair<double, double> render_pair_seconds(const Scene& input, const Scene& twin, int reps) {
  std::vector<double> input_times, twin_times;
  for (int r = 0; r < reps; ++r) {
    input_times.push_back(render_seconds(input));
    twin_times.push_back(render_seconds(twin));
  }
  return {median(input_times), median(twin_times)};
}

ObjLoader load_mesh(const std::string& path) {
  ObjLoader mesh;
  mesh.load(path.c_str());
  return mesh;
}

// The mesh at translation, mesh and translation scaled by scale about the
// camera; place may move each vertex first.
void append_scaled(const ObjLoader& mesh, const Vec3f& translation, float scale,
                   const Material& material, ShapeList& shapes,
                   const std::function<void(std::size_t, Vec3f&)>& place = nullptr) {
  ObjLoader scaled = mesh;
  for (std::size_t i = 0; i < scaled.vertices.size(); ++i) {
    scaled.vertices[i] = scaled.vertices[i] * scale;
    if (place) place(i, scaled.vertices[i]);
  }
  append_shapes(scaled, translation * scale, material, shapes);
}

Scene mesh_scene(const ObjLoader& mesh, const Vec3f& translation, float scale,
                 const Material& material) {
  return Scene{[&mesh, translation, scale, material] {
                 ShapeList shapes;
                 append_scaled(mesh, translation, scale, material, shapes);
                 return shapes;
               },
               {{kLight * scale, 1.5f}}};
}

// side by side unit quads at y = -1 in front of the camera, scaled about it.
Scene quad_floor(int side, float scale) {
  return Scene{
      [side, scale] {
        ShapeList shapes;
        for (int i = 0; i < side; ++i)
          for (int j = 0; j < side; ++j) {
            const float x = static_cast<float>(i - side / 2), z = -static_cast<float>(j);
            const auto at = [&](float dx, float dz) -> Vec3f {
              return Vec3f(x + dx, -1.0f, z - dz) * scale;
            };
            shapes.push_back(std::make_unique<Rectangle>(at(0, 0), at(1, 0), at(1, 1), at(0, 1),
                                                         (i + j) % 2 ? ivory : red_rubber));
          }
        shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.0f, -6.0f) * scale, mirror, scale));
        return shapes;
      },
      {{kLight * scale, 1.5f}}};
}

// A tilted disc of count rim vertices split into triangles around one
// vertex: its first rim vertex, as a polygon face becomes (first_corner 0),
// the same triangles listed from another corner, or a vertex at its centre.
Scene polygon_face(int count, int first_corner, bool around_centre = false) {
  return Scene{[count, first_corner, around_centre] {
                 const auto rim = [count](int k) -> Vec3f {
                   const float a =
                       2.0f * 3.14159265f * static_cast<float>(k) / static_cast<float>(count);
                   return Vec3f(2.0f * std::cos(a), 1.6f * std::sin(a), -6.0f + 1.2f * std::sin(a));
                 };
                 const Vec3f apex = around_centre ? Vec3f(0.0f, 0.0f, -6.0f) : rim(0);
                 ShapeList shapes;
                 for (int k = around_centre ? 0 : 1; k < (around_centre ? count : count - 1); ++k) {
                   const Vec3f corners[3] = {apex, rim(k), rim(k + 1)};
                   shapes.push_back(std::make_unique<Triangle>(
                       corners[first_corner], corners[(first_corner + 1) % 3],
                       corners[(first_corner + 2) % 3], ivory));
                 }
                 shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.0f, -3.0f), mirror, 0.5f));
                 return shapes;
               },
               {{kLight, 1.5f}}};
}

// The same disc's square, tilted alike, as a grid of well-shaped triangles.
Scene grid_face(int triangles) {
  return Scene{[triangles] {
                 const int side = static_cast<int>(std::sqrt(triangles / 2.0));
                 const auto at = [side](int i, int j) {
                   const float x = -2.0f + 4.0f * static_cast<float>(i) / static_cast<float>(side);
                   const float y = -2.0f + 4.0f * static_cast<float>(j) / static_cast<float>(side);
                   return Vec3f(x, 0.8f * y, -6.0f + 0.6f * y);
                 };
                 ShapeList shapes;
                 for (int i = 0; i < side; ++i)
                   for (int j = 0; j < side; ++j) {
                     shapes.push_back(std::make_unique<Triangle>(at(i, j), at(i + 1, j),
                                                                 at(i + 1, j + 1), ivory));
                     shapes.push_back(std::make_unique<Triangle>(at(i, j), at(i + 1, j + 1),
                                                                 at(i, j + 1), ivory));
                   }
                 shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.0f, -3.0f), mirror, 0.5f));
                 return shapes;
               },
               {{kLight, 1.5f}}};
}

// count triangles strewn over the disc's square, each made by corners(k)
// from three corners of a small well-shaped triangle, with the sphere the
// other scenes have.
Scene strewn_triangles(
    int count, std::function<void(int, Vec3f (&)[3])> corners = [](int, Vec3f (&)[3]) {}) {
  return Scene{[count, corners] {
                 ShapeList shapes;
                 const int side = static_cast<int>(std::ceil(std::sqrt(count)));
                 for (int k = 0; k < count; ++k) {
                   const float x = -2.0f + 4.0f * static_cast<float>(k % side) / side;
                   const float y = -2.0f + 4.0f * static_cast<float>(k / side) / side;
                   Vec3f c[3] = {Vec3f(x, 0.8f * y, -6.0f + 0.6f * y),
                                 Vec3f(x + 0.02f, 0.8f * y, -6.0f + 0.6f * y),
                                 Vec3f(x, 0.8f * y + 0.016f, -6.0f + 0.6f * y + 0.012f)};
                   corners(k, c);
                   shapes.push_back(std::make_unique<Triangle>(c[0], c[1], c[2], ivory));
                 }
                 shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.0f, -3.0f), mirror, 0.5f));
                 return shapes;
               },
               {{kLight, 1.5f}}};
}

struct Pair {
  std::string input;
  std::string twin;
  Scene input_scene;
  Scene twin_scene;
  double bound;  // the most the input may cost, in units of its twin
};

std::string data_path(const std::string& dir, const std::string& file) { return dir + "/" + file; }

bool readable(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace
}  // namespace lumivex

int main(int argc, char** argv) {
  using namespace lumivex;
  int reps = 5;
  std::string only;  // runs only the inputs whose name holds this
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::cerr << "usage: input_shapes_bench [--reps N] [--only TEXT]\n";
      return 2;
    }
  }
  const std::string bunny_path = data_path(LUMIVEX_TEST_DATA_DIR, "bunny.obj");
  const std::string dragon_path = data_path(LUMIVEX_SHARED_DATA_DIR, "dragon_48k.obj");
  const ObjLoader bunny = load_mesh(bunny_path);
  const bool have_dragon = readable(dragon_path);
  const ObjLoader dragon = have_dragon ? load_mesh(dragon_path) : ObjLoader{};
  if (!have_dragon)
    std::cout << "dragon_48k.obj not found in " << LUMIVEX_SHARED_DATA_DIR
              << ": put it there (or set SHARED_DATA_DIR) for the dragon cases\n";

  Material refracting(Vec3f(200.0f, 200.0f, 200.0f), Vec4f(0.1f, 0.1f, 0.1f, 0.7f), 50.0f, 1.5f);
  Material nan_refracting = refracting;
  nan_refracting.refractive_index = std::numeric_limits<float>::quiet_NaN();

  std::vector<Pair> pairs;
  const Vec3f bunny_at(0.0f, -1.0f, -18.0f), dragon_at(0.0f, 0.0f, -5.0f);
  for (const float scale : {0.01f, 100.0f}) {
    const std::string factor = scale < 1.0f ? "0.01" : "100";
    pairs.push_back(Pair{"bunny x" + factor, "bunny x1", mesh_scene(bunny, bunny_at, scale, ivory),
                         mesh_scene(bunny, bunny_at, 1.0f, ivory), 2.0});
    if (have_dragon)
      pairs.push_back(Pair{"dragon_48k x" + factor, "dragon_48k x1",
                           mesh_scene(dragon, dragon_at, scale, ivory),
                           mesh_scene(dragon, dragon_at, 1.0f, ivory), 2.0});
  }
  const Scene two_bunnies{[&bunny] {
                            ShapeList shapes;
                            append_scaled(bunny, Vec3f(-5.0f, -1.0f, -30.0f), 1.0f, ivory, shapes);
                            append_scaled(bunny, Vec3f(5.0f, -1.0f, -30.0f), 1.0f, ivory, shapes);
                            return shapes;
                          },
                          {{kLight, 1.5f}}};
  pairs.push_back(Pair{"two bunnies", "one bunny", two_bunnies,
                       mesh_scene(bunny, Vec3f(-5.0f, -1.0f, -30.0f), 1.0f, ivory), 3.0});
  pairs.push_back(Pair{"200x200 unit quads", "the same x0.01", quad_floor(200, 1.0f),
                       quad_floor(200, 0.01f), 3.0});
  pairs.push_back(
      Pair{"20000-vertex face", "grid of as many", polygon_face(20000, 0), grid_face(19998), 3.0});
  pairs.push_back(Pair{"its fan, 2nd corner first", "grid of as many", polygon_face(20000, 1),
                       grid_face(19998), 3.0});
  pairs.push_back(Pair{"a fan around its centre", "grid of as many", polygon_face(20000, 0, true),
                       grid_face(20000), 3.0});
  if (have_dragon) {
    pairs.push_back(Pair{"dragon_48k, NaN index", "index 1.5",
                         mesh_scene(dragon, dragon_at, 1.0f, nan_refracting),
                         mesh_scene(dragon, dragon_at, 1.0f, refracting), 2.0});
    const Scene bad_vertices{[&dragon, dragon_at] {
                               ShapeList shapes;
                               const float bad[] = {1e13f, std::numeric_limits<float>::infinity(),
                                                    std::numeric_limits<float>::quiet_NaN()};
                               append_scaled(dragon, dragon_at, 1.0f, ivory, shapes,
                                             [&](std::size_t i, Vec3f& v) {
                                               if (i % 2000 == 7)
                                                 v[static_cast<int>(i % 3)] = bad[(i / 2000) % 3];
                                             });
                               return shapes;
                             },
                             {{kLight, 1.5f}}};
    pairs.push_back(Pair{"dragon_48k, bad vertices", "without them", bad_vertices,
                         mesh_scene(dragon, dragon_at, 1.0f, ivory), 2.0});
  }

  // Inputs no ray can have a hit reported by, or by all but one of them.
  pairs.push_back(Pair{"50000 on a line along x", "as many strewn",
                       strewn_triangles(50000,
                                        [](int k, Vec3f(&c)[3]) {
                                          const float x = -3.0f + 6.0f * (k % 997) / 997.0f;
                                          c[0] = Vec3f(x, -0.5f, -6.0f);
                                          c[1] = Vec3f(x + 2.0f, -0.5f, -6.0f);
                                          c[2] = Vec3f(x + 1.0f + (k % 3), -0.5f, -6.0f);
                                        }),
                       strewn_triangles(50000), 10.0});
  pairs.push_back(Pair{"10000 with an inf or NaN", "as many strewn",
                       strewn_triangles(10000,
                                        [](int k, Vec3f(&c)[3]) {
                                          c[k % 3][k / 3 % 3] =
                                              k % 2 ? std::numeric_limits<float>::quiet_NaN()
                                                    : std::numeric_limits<float>::infinity();
                                        }),
                       strewn_triangles(10000), 10.0});
  // Each is tested by every ray (see docs/mesh-costs.md): a thousand of
  // them already cost hundreds of times their twin.
  pairs.push_back(Pair{"1000 with z at 1e13", "as many strewn",
                       strewn_triangles(1000, [](int k, Vec3f(&c)[3]) { c[k % 3][2] = 1e13f; }),
                       strewn_triangles(1000), 10.0});
  pairs.push_back(Pair{"100000 copies of one", "as many strewn",
                       strewn_triangles(100000,
                                        [](int, Vec3f(&c)[3]) {
                                          c[0] = Vec3f(-1.0f, -1.0f, -6.0f);
                                          c[1] = Vec3f(1.0f, -1.0f, -6.0f);
                                          c[2] = Vec3f(0.0f, 0.6f, -5.0f);
                                        }),
                       strewn_triangles(100000), 10.0});

  std::printf("600 x 300, one light, build and render, median of %d, input and twin in turn\n",
              reps);
  std::printf("%-27s %-17s %9s %9s %7s %6s\n", "input", "twin", "input s", "twin s", "ratio",
              "bound");
  for (const Pair& pair : pairs) {
    if (pair.input.find(only) == std::string::npos) continue;
    const auto [input, twin] = render_pair_seconds(pair.input_scene, pair.twin_scene, reps);
    const double ratio = input / twin;
    std::printf("%-27s %-17s %9.3f %9.3f %7.2f %6.1f%s\n", pair.input.c_str(), pair.twin.c_str(),
                input, twin, ratio, pair.bound, ratio <= pair.bound ? "" : "  over");
    std::fflush(stdout);
  }
  return 0;
}
