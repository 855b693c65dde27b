// Times ObjLoader::load and append_shapes on one mesh, and measures the peak
// memory of the first load and its shapes per triangle; then times the two
// on one of the processors it may run on against all of them, in turn, and
// prints the ratio: obj_load_bench [file.obj] [runs]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_measures.h"
#include "material.h"
#include "obj_loader.h"
#include "shapes.h"

namespace {

using bench_measures::Clock;
using bench_measures::median;
using bench_measures::milliseconds_since;
using bench_measures::peak_bytes;

// Milliseconds from the file to its shapes.
double file_to_shapes_ms(const char* path) {
  const Clock::time_point start = Clock::now();
  std::vector<std::unique_ptr<lumivex::Shape>> shapes;
  lumivex::ObjLoader loader;
  loader.load(path);
  lumivex::append_shapes(loader, lumivex::Vec3f::Zero(), lumivex::ivory, shapes);
  return milliseconds_since(start);
}

// The loader splits its work by the processors it may run on: one of them
// against all, a run of each in turn, so that a machine whose speed drifts
// still compares them fairly.
void compare_one_processor(const char* path, int runs) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof(all), &all) != 0 || CPU_COUNT(&all) < 2) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  std::vector<double> one_ms;
  std::vector<double> all_ms;
  std::vector<double> gains;
  for (int run = 0; run < runs; ++run) {
    sched_setaffinity(0, sizeof(one), &one);
    one_ms.push_back(file_to_shapes_ms(path));
    sched_setaffinity(0, sizeof(all), &all);
    all_ms.push_back(file_to_shapes_ms(path));
    gains.push_back(one_ms.back() / all_ms.back());
  }
  std::printf(
      "file to shapes, in turn: %d processors median %.1f ms, one %.1f ms; %d against one: "
      "%.2fx (median of the pairs)\n",
      CPU_COUNT(&all), median(all_ms), median(one_ms), CPU_COUNT(&all), median(gains));
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : LUMIVEX_SHARED_DATA_DIR "/dragon_200k.obj";
  if (argc == 1 && !std::ifstream(path)) {
    std::printf("skipped: %s is missing; put the large meshes in " LUMIVEX_SHARED_DATA_DIR
                " or name a mesh: obj_load_bench file.obj [runs]\n",
                path);
    return 0;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const double megabytes =
      static_cast<double>(std::ifstream(path, std::ios::ate | std::ios::binary).tellg()) / 1e6;

  const double peak_before = peak_bytes();
  std::vector<double> load_ms;
  std::vector<double> shapes_ms;
  std::size_t triangles = 0;
  double peak_per_triangle = 0.0;
  for (int run = 0; run < runs; ++run) {
    std::vector<std::unique_ptr<lumivex::Shape>> shapes;
    {
      const Clock::time_point load_start = Clock::now();
      lumivex::ObjLoader loader;
      loader.load(path);
      load_ms.push_back(milliseconds_since(load_start));
      const Clock::time_point shapes_start = Clock::now();
      lumivex::append_shapes(loader, lumivex::Vec3f::Zero(), lumivex::ivory, shapes);
      shapes_ms.push_back(milliseconds_since(shapes_start));
      triangles = loader.triangle_count();
    }
    if (run == 0) peak_per_triangle = (peak_bytes() - peak_before) / static_cast<double>(triangles);
  }
  std::printf("%s: %.2f MB, %zu triangles; %d runs\n", path, megabytes, triangles, runs);
  // The best run shows what an otherwise idle machine gives.
  const double best_ms = *std::min_element(load_ms.begin(), load_ms.end());
  std::printf(
      "load: median %.1f ms, %.0f MB/s, best %.0f MB/s; shapes: median %.1f ms; "
      "together %.0f MB/s\n",
      median(load_ms), megabytes / median(load_ms) * 1e3, megabytes / best_ms * 1e3,
      median(shapes_ms), megabytes / (median(load_ms) + median(shapes_ms)) * 1e3);
  std::printf("peak memory of the first load and its shapes: %.0f bytes per triangle\n",
              peak_per_triangle);
  compare_one_processor(path, runs);
}
