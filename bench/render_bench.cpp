// Renders the example scene and the shared meshes at 600 by 300 with one
// light over the checkerboard, through the hierarchy (the frame, then its
// rows again to time the render alone) and, on a band of rows, through the
// linear scan, and prints load, build, render and total times, traced rays
// per second and the speed-up per ray.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bvh.h"
#include "material.h"
#include "obj_loader.h"
#include "ray_caster.h"
#include "renderer.h"
#include "shapes.h"
#include "thread_pool.h"

namespace lumivex {
namespace {

using ShapeList = std::vector<std::unique_ptr<Shape>>;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 600;
constexpr int kHeight = 300;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct BenchScene {
  std::string name;
  std::function<ShapeList()> load;
  int scan_rows;  // the band the linear scan renders, around the middle row
};

ShapeList example_shapes() {
  ShapeList shapes;
  shapes.push_back(std::make_unique<Sphere>(Vec3f(-5.0f, 0.0f, -6.0f), red_plastic, 1.0f));
  shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.5f, -4.0f), mirror, 1.5f));
  shapes.push_back(std::make_unique<Sphere>(
      Vec3f(-3.0f, 0.0f, -5.0f),
      Material(Vec3f(180.0f, 10.0f, 220.0f), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10.0f, 1.0f), 1.0f));
  shapes.push_back(std::make_unique<Rectangle>(Vec3f(3.0f, 0.0f, -4.0f), Vec3f(3.0f, 2.0f, -4.0f),
                                               Vec3f(4.0f, 1.5f, -4.0f), Vec3f(4.0f, 0.0f, -4.0f),
                                               orange_rubber));
  shapes.push_back(std::make_unique<Triangle>(Vec3f(4.0f, 2.0f, -8.0f), Vec3f(3.0f, 4.0f, -8.0f),
                                              Vec3f(5.0f, 4.0f, -8.0f), green_rubber));
  return shapes;
}

ShapeList mesh_shapes(const std::string& file, const Vec3f& translation) {
  ObjLoader loader;
  loader.load((std::string(LUMIVEX_SHARED_DATA_DIR) + "/" + file).c_str(), translation, red_plastic);
  ShapeList shapes;
  shapes.reserve(loader.triangles.size() + loader.rectangles.size());
  for (const Triangle& t : loader.triangles) shapes.push_back(std::make_unique<Triangle>(t));
  for (const Rectangle& r : loader.rectangles) shapes.push_back(std::make_unique<Rectangle>(r));
  return shapes;
}

// Renders rows [first, first + count) one task per row on every hardware
// thread, as the frame loop does, over the hierarchy as it stands: the
// frame's, or none after clear().
void render_rows_in_parallel(Render& render, int first, int count) {
  ThreadPool pool;
  for (int row = first; row < first + count; ++row) pool.enqueue([&render, row] { render.RenderRows(row, 1); });
  pool.start(std::max(1u, std::thread::hardware_concurrency()));
}

// Keeps the progress bar out of the table.
class QuietStdout {
 public:
  QuietStdout() : saved(std::cout.rdbuf(sink.rdbuf())) {}
  ~QuietStdout() { std::cout.rdbuf(saved); }

 private:
  std::ostringstream sink;
  std::streambuf* saved;
};

void run(const BenchScene& scene) {
  const Clock::time_point load_start = Clock::now();
  ShapeList shapes = scene.load();
  const double load = seconds_since(load_start);
  const std::size_t shape_count = shapes.size();

  // The frame loop builds its own hierarchy; this one only times the build.
  const Clock::time_point build_start = Clock::now();
  Bvh probe;
  probe.build(shapes);
  const double build = seconds_since(build_start);

  Render render(kWidth, kHeight, Vec3f(0.0f, 0.0f, 0.0f), {Light{Vec3f(0.0f, 5.0f, 1.0f), 1.25f}});
  render.show_checkerboard = true;
  render.background_color = Vec3f(0.1f, 0.2f, 0.3f);
  double frame;
  {
    QuietStdout quiet;
    const Clock::time_point frame_start = Clock::now();
    render.RenderSceneMultiThread(std::move(shapes));
    frame = seconds_since(frame_start);
  }

  const Image::Pixels frame_bytes = *render.image.pixels;

  const Clock::time_point save_start = Clock::now();
  render.SaveImage("bench_" + scene.name + ".png");
  const double save = seconds_since(save_start);

  // The frame again over the hierarchy it built: its render time alone, not
  // the frame's time less a build timed apart, which varies by more than the
  // render of a large mesh takes.
  double render_time;
  std::uint64_t rays;
  {
    QuietStdout quiet;
    reset_traced_ray_count();
    const Clock::time_point render_start = Clock::now();
    render_rows_in_parallel(render, 0, kHeight);
    render_time = std::max(seconds_since(render_start), 1e-9);
    rays = traced_ray_count();
  }
  const bool repeated = frame_bytes == *render.image.pixels;

  const int first_scan_row = (kHeight - scene.scan_rows) / 2;
  render.bvh.clear();
  double scan;
  std::uint64_t scan_rays;
  {
    QuietStdout quiet;
    reset_traced_ray_count();
    const Clock::time_point scan_start = Clock::now();
    render_rows_in_parallel(render, first_scan_row, scene.scan_rows);
    scan = seconds_since(scan_start);
    scan_rays = traced_ray_count();
  }
  const bool identical = repeated && frame_bytes.middleRows(first_scan_row, scene.scan_rows) ==
                         render.image.pixels->middleRows(first_scan_row, scene.scan_rows);
  const double speedup = (scan / static_cast<double>(scan_rays)) / (render_time / static_cast<double>(rays));

  std::printf("%-12s %8zu %8.3f %8.3f %8.3f %8.3f %9.3f %10.2f %9.0f   %s (%d rows)\n",
              scene.name.c_str(), shape_count, load, build, render_time, save,
              load + frame + save, static_cast<double>(rays) / render_time / 1e6, speedup,
              identical ? "identical" : "DIFFERENT", scene.scan_rows);
  std::fflush(stdout);
}

}  // namespace
}  // namespace lumivex

// Scene names given as arguments pick the scenes to run; none runs all.
int main(int argc, char** argv) {
  using lumivex::BenchScene;
  using lumivex::Vec3f;
  const BenchScene scenes[] = {
      {"example", lumivex::example_shapes, lumivex::kHeight},
      // The bunny is not scaled to the floor: it stands on y = 0, ten units tall.
      {"bunny", [] { return lumivex::mesh_shapes("bunny.obj", Vec3f(0.0f, -1.0f, -15.0f)); }, 16},
      {"dragon_48k", [] { return lumivex::mesh_shapes("dragon_48k.obj", Vec3f(0.0f, 0.0f, -3.5f)); }, 4},
      {"dragon_200k", [] { return lumivex::mesh_shapes("dragon_200k.obj", Vec3f(0.0f, 0.0f, -3.5f)); }, 2},
  };
  std::printf("%d x %d, one light, checkerboard, %u hardware threads; times in seconds\n",
              lumivex::kWidth, lumivex::kHeight, std::thread::hardware_concurrency());
  std::printf("%-12s %8s %8s %8s %8s %8s %9s %10s %9s   %s\n", "scene", "shapes", "load", "build",
              "render", "save", "total", "Mrays/s", "speed-up", "linear scan band");
  const std::vector<std::string> wanted(argv + 1, argv + argc);
  for (const BenchScene& scene : scenes)
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), scene.name) != wanted.end()) lumivex::run(scene);
  return 0;
}
