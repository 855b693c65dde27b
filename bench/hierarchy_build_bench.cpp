// Measures the peak memory per triangle of loading a mesh, making its shapes
// and building the hierarchy over them, the first time in the process, then
// times further builds:
// hierarchy_build_bench [file.obj ...] [--reps N] [--four-wide]
// --four-wide keeps the tree's nodes four wide where the processor would
// take them eight wide, to compare the two.
// Builds are timed on the wall clock and by the processor time of all their
// threads, which varies less on a machine that other work shares.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench_measures.h"
#include "bvh.h"
#include "material.h"
#include "obj_loader.h"
#include "shapes.h"

namespace {

using bench_measures::Clock;
using bench_measures::median;
using bench_measures::milliseconds_since;
using bench_measures::peak_bytes;

// The processor time of every thread of the process so far.
double cpu_milliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec * 1e-3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  int reps = 5;
  bool four_wide = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--four-wide") {
      four_wide = true;
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) paths.push_back(LUMIVEX_SHARED_DATA_DIR "/dragon_200k.obj");
  // Peaks are only measured the first time: the first mesh's figures are
  // the ones that count, the others are timed.
  bool first = true;
  for (const std::string& path : paths) {
    if (!std::ifstream(path)) {
      std::printf("skipped: %s is missing\n", path.c_str());
      continue;
    }
    const double peak_before = peak_bytes();
    std::vector<std::unique_ptr<lumivex::Shape>> shapes;
    const std::size_t triangles =
        lumivex::append_obj_shapes(path.c_str(), lumivex::Vec3f::Zero(), lumivex::ivory, shapes);
    const double peak_shapes = peak_bytes();
    std::vector<double> build_ms;
    std::vector<double> cpu_ms;
    bool eight_wide = false;
    for (int rep = 0; rep <= reps; ++rep) {
      lumivex::Bvh bvh;
      bvh.use_eight_lanes(!four_wide);
      const Clock::time_point start = Clock::now();
      const double cpu_start = cpu_milliseconds();
      bvh.build(shapes);
      eight_wide = bvh.eight_lanes();
      // The first build pays for the memory it maps; the others are timed.
      if (rep > 0) {
        build_ms.push_back(milliseconds_since(start));
        cpu_ms.push_back(cpu_milliseconds() - cpu_start);
      }
      if (rep == 0 && first) {
        const double per_triangle = 1.0 / static_cast<double>(triangles);
        std::printf(
            "%s: %zu triangles; peak bytes per triangle: load and shapes %.0f, "
            "with the hierarchy %.0f\n",
            path.c_str(), triangles, (peak_shapes - peak_before) * per_triangle,
            (peak_bytes() - peak_before) * per_triangle);
      }
    }
    if (!first) std::printf("%s: %zu triangles\n", path.c_str(), triangles);
    std::printf(
        "build, nodes %s wide: median %.1f ms, best %.1f ms, processor time median %.1f ms "
        "over %d builds\n",
        eight_wide ? "eight" : "four", median(build_ms),
        *std::min_element(build_ms.begin(), build_ms.end()), median(cpu_ms), reps);
    first = false;
  }
}
