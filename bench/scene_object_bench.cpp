// A turntable of 36 views of dragon_200k at 600 by 300, rendered two ways in
// one run: as 36 render jobs of 36 scene files, each loading the mesh and
// building the hierarchy again, and as one loaded scene rendered 36 times
// with 36 cameras. Prints both times and the speed-up, and the loaded
// scene's later renders beside the render phase of its first one.
//
// Usage: scene_object_bench [--mesh PATH] [--views N]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "loaded_scene.h"
#include "render_job.h"
#include "thread_pool.h"

namespace lumivex {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 600;
constexpr int kHeight = 300;
// A later render of a loaded scene may take this much longer than the
// render phase of its first.
constexpr double kLaterRenderBound = 1.1;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Swallows what the render jobs print while they are timed.
class Quiet {
 public:
  Quiet() : saved(std::cout.rdbuf(&sink)) {}
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
  ~Quiet() { std::cout.rdbuf(saved); }

 private:
  struct Sink : std::streambuf {
    int overflow(int c) override { return c; }
  } sink;
  std::streambuf* saved;
};

// The mesh sits 3.5 in front of the origin; the camera circles it at that
// distance, a little above it, looking at its middle.
std::string view_scene(const std::string& mesh, int view, int views) {
  const double angle = 2.0 * M_PI * view / views;
  std::ostringstream text;
  text.precision(9);
  text << "width: " << kWidth << " height: " << kHeight << " saveFile: false\n"
       << "show_elapsed_time: false show_checkerboard: true\n"
       << "light { position { x: -20 y: 20 z: 20 } intensity: 1.5 }\n"
       << "obj { fname: \"" << mesh << "\" translation { x: 0 y: 0 z: -3.5 } material: ivory }\n"
       << "camera { position { x: " << 3.5 * std::sin(angle)
       << " y: 1 z: " << -3.5 + 3.5 * std::cos(angle) << " } look_at { x: 0 y: 0.4 z: -3.5 } }\n";
  return text.str();
}

Scene_Camera camera_of(const std::string& scene_text) {
  const std::unique_ptr<LoadedScene> scene = LoadedScene::from_text(scene_text);
  return scene->scene().camera();
}

int run(int argc, char** argv) {
  std::string mesh = LUMIVEX_SHARED_DATA_DIR "/dragon_200k.obj";
  int views = 36;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mesh" && i + 1 < argc) {
      mesh = argv[++i];
    } else if (arg == "--views" && i + 1 < argc) {
      views = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: scene_object_bench [--mesh PATH] [--views N]\n";
      return 2;
    }
  }
  if (!std::ifstream(mesh)) {
    std::cout << "scene_object_bench: skipped, " << mesh << " is not there\n";
    return 0;
  }
  if (views < 2) {
    std::cerr << "scene_object_bench: --views takes at least 2\n";
    return 2;
  }

  std::vector<std::string> files;
  std::vector<Scene_Camera> cameras;
  for (int v = 0; v < views; ++v) {
    const std::string text = view_scene(mesh, v, views);
    files.push_back("scene_object_bench_view" + std::to_string(v) + ".txt");
    std::ofstream(files.back()) << text;
    cameras.push_back(camera_of(text));
  }

  std::cout << "Turntable of " << views << " views of " << mesh << " at " << kWidth << " x "
            << kHeight << ", " << hardware_threads() << " threads\n";

  const auto jobs_start = Clock::now();
  {
    const Quiet quiet;
    for (const std::string& file : files) RenderSceneToImage(file.c_str(), {});
  }
  const double jobs_seconds = seconds_since(jobs_start);

  const auto scene_start = Clock::now();
  const std::unique_ptr<LoadedScene> scene = LoadedScene::from_file(files[0]);
  const double load_seconds = seconds_since(scene_start);
  const auto build_start = Clock::now();
  scene->build_hierarchy();
  const double build_seconds = seconds_since(build_start);
  std::vector<double> render_seconds;
  for (const Scene_Camera& camera : cameras) {
    RenderOverrides overrides;
    overrides.camera = camera;
    const auto render_start = Clock::now();
    scene->render(overrides, false, {});
    render_seconds.push_back(seconds_since(render_start));
  }
  const double scene_seconds = seconds_since(scene_start);

  // Each view again from a scene of its own, whose hierarchy is built with
  // that view's camera as an anchor, as its render job's is.
  double own_anchor_sum = 0.0;
  for (int v = 1; v < views; ++v) {
    const std::unique_ptr<LoadedScene> own = LoadedScene::from_file(files[v]);
    own->build_hierarchy();
    const auto render_start = Clock::now();
    own->render({}, false, {});
    own_anchor_sum += seconds_since(render_start);
  }
  for (const std::string& file : files) std::remove(file.c_str());

  double later_sum = 0.0;
  for (int v = 1; v < views; ++v) later_sum += render_seconds[v];
  const double later_mean = later_sum / (views - 1);
  const double first = render_seconds[0];
  std::printf("%-44s %10.3f s\n", (std::to_string(views) + " render jobs of as many files").c_str(),
              jobs_seconds);
  std::printf("%-44s %10.3f s\n",
              ("one loaded scene rendered " + std::to_string(views) + " times").c_str(),
              scene_seconds);
  std::printf(
      "%-44s %10.2fx   expected about %.2fx = (load %.3f + build %.3f + render %.3f) / render\n",
      "speed-up", jobs_seconds / scene_seconds,
      (load_seconds + build_seconds + later_mean) / later_mean, load_seconds, build_seconds,
      later_mean);
  std::printf("%-44s %10.3f s\n", "first render, render phase", first);
  std::printf("%-44s %10.3f s   %.2fx the first (bound %.1fx)\n", "second render",
              render_seconds[1], render_seconds[1] / first, kLaterRenderBound);
  std::printf("%-44s %10.3f s   %.2fx the first\n", "later renders, mean", later_mean,
              later_mean / first);
  std::printf("%-44s %10.3f s   the shared scene's take %.2fx\n",
              "later views built with their own camera, mean", own_anchor_sum / (views - 1),
              later_sum / own_anchor_sum);
  return 0;
}

}  // namespace
}  // namespace lumivex

int main(int argc, char** argv) {
  try {
    return lumivex::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "scene_object_bench: " << e.what() << "\n";
    return 1;
  }
}
