// Renders the shared dragons shaded smooth and shaded flat, in one run, and
// prints for each the load time (reading the file and building the shapes,
// the vertex normals included when smooth), the render time of the rows
// alone over a hierarchy built beforehand, on every hardware thread, and the
// ratio smooth / flat (bound: 1.2x). Each figure is the median of kReps
// runs, a ratio the median of the ratios of runs taken in turn.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_measures.h"
#include "material.h"
#include "obj_loader.h"
#include "renderer.h"
#include "shapes.h"
#include "thread_pool.h"

namespace lumivex {
namespace {

using ShapeList = std::vector<std::unique_ptr<Shape>>;
using bench_measures::Clock;
using bench_measures::median;
using bench_measures::milliseconds_since;
using bench_measures::QuietStdout;

constexpr int kWidth = 600;
constexpr int kHeight = 300;
constexpr int kReps = 5;
constexpr double kBound = 1.2;

MeshOptions options_for(bool smooth) {
  MeshOptions options;
  options.placement.translation = Vec3f(0.0f, 0.0f, -3.5f);
  options.smooth = smooth;
  return options;
}

// A frame of the mesh, built once, its rows then rendered again as often as
// asked.
class Frame {
 public:
  Frame(const std::string& path, bool smooth)
      : render(kWidth, kHeight, Vec3f(0.0f, 0.0f, 0.0f), {Light{Vec3f(0.0f, 5.0f, 1.0f), 1.25f}}) {
    render.show_checkerboard = true;
    render.triangle_normals = TriangleNormals::kTowardRay;
    ShapeList shapes;
    const Clock::time_point start = Clock::now();
    append_obj_shapes(path.c_str(), options_for(smooth), red_plastic, shapes);
    load_ms = milliseconds_since(start);
    const QuietStdout quiet;
    render.RenderSceneMultiThread(std::move(shapes));
  }

  // Every row again, one task a row on every hardware thread.
  double time_rows() {
    const QuietStdout quiet;
    const Clock::time_point start = Clock::now();
    {
      ThreadPool pool;
      for (int row = 0; row < kHeight; ++row)
        pool.enqueue([this, row] { render.RenderRows(row, 1); });
      pool.start(std::max(1u, std::thread::hardware_concurrency()));
    }
    return milliseconds_since(start);
  }

  void save(const std::string& name) const { render.SaveImage("bench_shading_" + name + ".png"); }

  double load_ms;

 private:
  Render render;
};

void run(const std::string& name, const std::string& path) {
  std::vector<double> load[2], rows[2], load_ratios, row_ratios;
  std::unique_ptr<Frame> frames[2];
  for (int rep = 0; rep < kReps; ++rep) {
    for (int smooth = 0; smooth < 2; ++smooth) {
      frames[smooth] = std::make_unique<Frame>(path, smooth == 1);
      load[smooth].push_back(frames[smooth]->load_ms);
    }
    for (int smooth = 0; smooth < 2; ++smooth) rows[smooth].push_back(frames[smooth]->time_rows());
    load_ratios.push_back(load[1].back() / load[0].back());
    row_ratios.push_back(rows[1].back() / rows[0].back());
  }
  frames[0]->save(name + "_flat");
  frames[1]->save(name + "_smooth");
  const double ratio = median(row_ratios);
  std::printf("%-12s %9.1f %9.1f %7.3f %9.1f %9.1f %7.3f   %s\n", name.c_str(), median(load[0]),
              median(load[1]), median(load_ratios), median(rows[0]), median(rows[1]), ratio,
              ratio <= kBound ? "within 1.2x" : "BEYOND 1.2x");
  std::fflush(stdout);
}

}  // namespace
}  // namespace lumivex

int main() {
  const struct {
    const char* name;
    const char* path;
  } meshes[] = {
      {"dragon_48k", LUMIVEX_SHARED_DATA_DIR "/dragon_48k.obj"},
      {"dragon_200k", LUMIVEX_SHARED_DATA_DIR "/dragon_200k.obj"},
  };
  std::printf(
      "Smooth against flat shading, %d x %d, one light, checkerboard, toward_ray normals, %u "
      "hardware threads; milliseconds, medians of %d\n",
      lumivex::kWidth, lumivex::kHeight, std::thread::hardware_concurrency(), lumivex::kReps);
  std::printf("%-12s %9s %9s %7s %9s %9s %7s\n", "mesh", "load flat", "smooth", "ratio",
              "rows flat", "smooth", "ratio");
  for (const auto& mesh : meshes) {
    if (!std::ifstream(mesh.path))
      std::printf("%-12s skipped: %s is missing; put the large meshes in " LUMIVEX_SHARED_DATA_DIR
                  " or run make bench SHARED_DATA_DIR=<their folder>\n",
                  mesh.name, mesh.path);
    else
      lumivex::run(mesh.name, mesh.path);
  }
  return 0;
}
