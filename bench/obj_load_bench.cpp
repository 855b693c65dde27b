// Times ObjLoader::load and append_shapes on one mesh, and measures the peak
// memory of the first load and its shapes per triangle:
// obj_load_bench [file.obj] [runs]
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
}
