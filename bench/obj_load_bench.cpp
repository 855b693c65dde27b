// Times ObjLoader::load on one mesh: obj_load_bench [file.obj] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "material.h"
#include "obj_loader.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : LUMIVEX_SHARED_DATA_DIR "/dragon_200k.obj";
  if (argc == 1 && !std::ifstream(path)) {
    std::printf("skipped: %s is missing; put the large meshes in " LUMIVEX_SHARED_DATA_DIR
                " or name a mesh: obj_load_bench file.obj [runs]\n", path);
    return 0;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  std::vector<double> milliseconds;
  std::size_t triangles = 0;
  std::size_t rectangles = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    lumivex::ObjLoader loader;
    loader.load(path, lumivex::Vec3f::Zero(), lumivex::ivory);
    const auto stop = std::chrono::steady_clock::now();
    milliseconds.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    triangles = loader.triangles.size();
    rectangles = loader.rectangles.size();
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  std::printf("%s: %zu triangles, %zu rectangles; %d runs, min %.1f ms, median %.1f ms\n", path,
              triangles, rectangles, runs, milliseconds.front(), milliseconds[runs / 2]);
}
