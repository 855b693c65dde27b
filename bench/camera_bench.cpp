// Renders the shared meshes from cameras placed anywhere and sampled k x k
// times a pixel, and prints, in one run:
// - pairs that give nearly the same picture two ways, a moved or turned
//   camera against the scene moved or turned the other way under the default
//   camera, with the ratio of their render times (bound: 1.5x either way);
// - each mesh's render time from six viewpoints;
// - the dragon at 1, 2 and 4 samples a pixel side: time and rays per second.
// Render times are of the rows alone, over a hierarchy built beforehand, on
// every hardware thread; each figure is the median of kReps renders, a pair's
// ratio the median of its renders' ratios taken in turn.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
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
#include "mesh_placement.h"
#include "obj_loader.h"
#include "ray_caster.h"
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
constexpr double kPairBound = 1.5;
const Light kLight{Vec3f(0.0f, 5.0f, 1.0f), 1.25f};

Vec3f upward() { return Vec3f(0.0f, 1.0f, 0.0f); }

// Points turned as a mesh's rotation turns its vertices.
Placement turning(const Vec3f& degrees) {
  Placement placement;
  placement.rotation = rotation_matrix(degrees);
  return placement;
}

struct Mesh {
  std::string name;
  std::string path;
  Vec3f translation;  // where the bench's default camera sees it whole
};

// A scene to render: the mesh turned by turn and moved by translation, its
// lights, the camera and the samples per pixel side.
struct Shot {
  Vec3f turn = Vec3f(0.0f, 0.0f, 0.0f);
  Vec3f translation = Vec3f(0.0f, 0.0f, 0.0f);
  std::vector<Light> lights{kLight};
  Vec3f position = Vec3f(0.0f, 0.0f, 0.0f);
  ViewAxes axes;
  bool floor = true;
  int antialiasing = 1;
  const Material* material = &red_plastic;
};

ShapeList mesh_shapes(const ObjLoader& loaded, const Shot& shot) {
  ObjLoader mesh = loaded;
  const Placement turn = turning(shot.turn);
  for (Vec3f& v : mesh.vertices) v = turn.turn(v);
  ShapeList shapes;
  append_shapes(mesh, shot.translation, *shot.material, shapes);
  return shapes;
}

// A frame built once, its rows then rendered again as often as asked.
class Frame {
 public:
  Frame(const ObjLoader& mesh, const Shot& shot)
      : render(kWidth, kHeight, shot.position, shot.lights) {
    render.axes = shot.axes;
    render.antialiasing = shot.antialiasing;
    render.show_checkerboard = shot.floor;
    const QuietStdout quiet;
    render.RenderSceneMultiThread(mesh_shapes(mesh, shot));
  }

  struct Timing {
    double milliseconds;
    std::uint64_t rays;
  };

  // Every row again, one task a row on every hardware thread.
  Timing time_rows() {
    const QuietStdout quiet;
    reset_traced_ray_count();
    const Clock::time_point start = Clock::now();
    {
      ThreadPool pool;
      for (int row = 0; row < kHeight; ++row)
        pool.enqueue([this, row] { render.RenderRows(row, 1); });
      pool.start(std::max(1u, std::thread::hardware_concurrency()));
    }
    return Timing{milliseconds_since(start), traced_ray_count()};
  }

  void save(const std::string& name) const { render.SaveImage("bench_camera_" + name + ".png"); }

 private:
  Render render;
};

ViewAxes looking(const Vec3f& from, const Vec3f& at, const Vec3f& up = upward()) {
  return ViewAxes::facing(normalized(Vec3f(at - from)), up);
}

// The two shots of a pair in turn, kReps times; prints their median times
// and the median of their ratios.
void run_pair(const char* title, const ObjLoader& mesh, const Shot& moved, const Shot& still,
              const std::string& name) {
  Frame a(mesh, moved), b(mesh, still);
  std::vector<double> a_ms, b_ms, ratios;
  std::uint64_t a_rays = 0, b_rays = 0;
  for (int rep = 0; rep < kReps; ++rep) {
    const Frame::Timing ta = a.time_rows();
    a_ms.push_back(ta.milliseconds);
    a_rays = ta.rays;
    const Frame::Timing tb = b.time_rows();
    b_ms.push_back(tb.milliseconds);
    b_rays = tb.rays;
    ratios.push_back(a_ms.back() / b_ms.back());
  }
  a.save(name + "_camera");
  b.save(name + "_scene");
  const double ratio = median(ratios);
  const bool within = ratio <= kPairBound && ratio >= 1.0 / kPairBound;
  std::printf("%-52s %9.1f %9.1f %7.3f   %s; rays %llu, %llu\n", title, median(a_ms), median(b_ms),
              ratio, within ? "within 1.5x" : "BEYOND 1.5x",
              static_cast<unsigned long long>(a_rays), static_cast<unsigned long long>(b_rays));
  std::fflush(stdout);
}

Vec3f centre_of(const ObjLoader& mesh, const Vec3f& translation, Vec3f& extent) {
  Vec3f lower = mesh.vertices.front(), upper = mesh.vertices.front();
  for (const Vec3f& v : mesh.vertices) {
    lower = lower.cwiseMin(v);
    upper = upper.cwiseMax(v);
  }
  extent = upper - lower;
  return Vec3f((lower + upper) * 0.5f + translation);
}

void run_pairs(const Mesh& dragon) {
  ObjLoader mesh;
  mesh.load(dragon.path.c_str());
  // Today's normal rule makes a normal's z non-negative, which turning the
  // scene changes: a mesh that reflected would then send rays into itself
  // on one side of a pair only. In red rubber, which does not reflect, both
  // sides trace the same rays.
  std::printf("\n%s in red rubber, floor off; render ms: camera moved, scene moved; ratio\n",
              dragon.name.c_str());
  // The camera turned 150 degrees about y, the dragon where it looks; the
  // dragon turned -150 degrees instead, with its light.
  const Placement turn = turning(Vec3f(0.0f, 150.0f, 0.0f));
  Shot turned_camera;
  turned_camera.floor = false;
  turned_camera.material = &red_rubber;
  turned_camera.translation = turn.turn(dragon.translation);
  turned_camera.lights = {Light{turn.turn(kLight.position), kLight.intensity}};
  turned_camera.axes = ViewAxes::facing(turn.turn(Vec3f(0.0f, 0.0f, -1.0f)), upward());
  Shot turned_scene;
  turned_scene.floor = false;
  turned_scene.material = &red_rubber;
  turned_scene.turn = Vec3f(0.0f, -150.0f, 0.0f);
  turned_scene.translation = dragon.translation;
  run_pair("camera turned 150 deg about y / dragon turned -150", mesh, turned_camera, turned_scene,
           "turned");

  // The camera at (3, 2, 4) looking at the dragon; the scene moved by
  // -(3, 2, 4) instead, the camera left at the origin looking the same way.
  const Vec3f place(3.0f, 2.0f, 4.0f);
  Vec3f extent;
  const Vec3f centre = centre_of(mesh, dragon.translation, extent);
  Shot moved_camera;
  moved_camera.floor = false;
  moved_camera.material = &red_rubber;
  moved_camera.translation = dragon.translation;
  moved_camera.position = place;
  moved_camera.axes = looking(place, centre);
  Shot moved_scene = moved_camera;
  moved_scene.position = Vec3f(0.0f, 0.0f, 0.0f);
  moved_scene.translation = dragon.translation - place;
  moved_scene.lights = {Light{kLight.position - place, kLight.intensity}};
  run_pair("camera at (3, 2, 4) / scene moved by -(3, 2, 4)", mesh, moved_camera, moved_scene,
           "moved");
}

void run_viewpoints(const Mesh& entry) {
  ObjLoader mesh;
  mesh.load(entry.path.c_str());
  Vec3f extent;
  const Vec3f centre = centre_of(mesh, entry.translation, extent);
  const float size = extent.maxCoeff();
  struct Viewpoint {
    const char* name;
    Vec3f position;
    Vec3f up;
  };
  const Viewpoint viewpoints[] = {
      {"front", centre + Vec3f(0.0f, 0.2f * size, 1.6f * size), upward()},
      {"back", centre + Vec3f(0.3f * size, 0.2f * size, -1.6f * size), upward()},
      {"above", centre + Vec3f(0.0f, 1.8f * size, 0.0f), Vec3f(0.0f, 0.0f, -1.0f)},
      {"below", centre + Vec3f(0.2f * size, -1.8f * size, 0.1f * size), Vec3f(0.0f, 0.0f, -1.0f)},
      {"grazing the floor", Vec3f(centre.x() - 3.0f * size, -0.98f, centre.z() + 3.0f * size),
       upward()},
      {"inside its box", centre + Vec3f(0.05f * size, 0.05f * size, 0.05f * size), upward()},
  };
  std::string rates = "  Mrays/s   ";
  std::printf("%-12s", entry.name.c_str());
  for (const Viewpoint& v : viewpoints) {
    Shot shot;
    shot.translation = entry.translation;
    shot.position = v.position;
    // From inside, the camera looks out along -z; from elsewhere, at the
    // mesh's centre.
    shot.axes = v.position == viewpoints[5].position
                    ? ViewAxes::facing(Vec3f(0.0f, 0.0f, -1.0f), v.up)
                    : looking(v.position, centre, v.up);
    Frame frame(mesh, shot);
    std::vector<double> ms;
    std::uint64_t rays = 0;
    for (int rep = 0; rep < kReps; ++rep) {
      const Frame::Timing t = frame.time_rows();
      ms.push_back(t.milliseconds);
      rays = t.rays;
    }
    frame.save(entry.name + "_" + std::to_string(&v - viewpoints));
    std::printf(" %9.1f", median(ms));
    std::fflush(stdout);
    char rate[16];
    std::snprintf(rate, sizeof rate, " %9.2f", static_cast<double>(rays) / median(ms) / 1e3);
    rates += rate;
  }
  std::printf("\n%s\n", rates.c_str());
}

void run_antialiasing(const Mesh& dragon) {
  ObjLoader mesh;
  mesh.load(dragon.path.c_str());
  std::printf(
      "\n%s from the default camera, floor on: samples a pixel side, render ms, Mrays/s, "
      "time and rays over k = 1's\n",
      dragon.name.c_str());
  double base_ms = 0.0, base_rays = 0.0;
  for (const int k : {1, 2, 4}) {
    Shot shot;
    shot.translation = dragon.translation;
    shot.antialiasing = k;
    Frame frame(mesh, shot);
    std::vector<double> ms;
    std::uint64_t rays = 0;
    for (int rep = 0; rep < kReps; ++rep) {
      const Frame::Timing t = frame.time_rows();
      ms.push_back(t.milliseconds);
      rays = t.rays;
    }
    frame.save(dragon.name + "_aa" + std::to_string(k));
    const double time = median(ms);
    if (k == 1) {
      base_ms = time;
      base_rays = static_cast<double>(rays);
    }
    std::printf("k = %d %12.1f %9.2f %8.2f %8.2f   (k^2 = %d)\n", k, time,
                static_cast<double>(rays) / time / 1e3, time / base_ms,
                static_cast<double>(rays) / base_rays, k * k);
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace lumivex

int main() {
  using lumivex::Mesh;
  using lumivex::Vec3f;
  const Mesh meshes[] = {
      {"bunny", LUMIVEX_SHARED_DATA_DIR "/bunny.obj", Vec3f(0.0f, -1.0f, -15.0f)},
      {"dragon_48k", LUMIVEX_SHARED_DATA_DIR "/dragon_48k.obj", Vec3f(0.0f, 0.0f, -3.5f)},
      {"dragon_200k", LUMIVEX_SHARED_DATA_DIR "/dragon_200k.obj", Vec3f(0.0f, 0.0f, -3.5f)},
  };
  std::printf("%d x %d, one light, %u hardware threads; times in ms, medians of %d renders\n",
              lumivex::kWidth, lumivex::kHeight, std::thread::hardware_concurrency(),
              lumivex::kReps);
  const auto present = [](const Mesh& mesh) {
    if (std::ifstream(mesh.path)) return true;
    std::printf("%s skipped: %s is missing; put the large meshes in " LUMIVEX_SHARED_DATA_DIR
                " or run make bench SHARED_DATA_DIR=<their folder>\n",
                mesh.name.c_str(), mesh.path.c_str());
    return false;
  };
  const Mesh& dragon = meshes[1];
  if (present(dragon)) lumivex::run_pairs(dragon);
  std::printf("\nrender ms from six viewpoints, floor on\n%-12s %9s %9s %9s %9s %9s %9s\n", "mesh",
              "front", "back", "above", "below", "grazing", "inside");
  for (const Mesh& mesh : meshes)
    if (present(mesh)) lumivex::run_viewpoints(mesh);
  if (present(dragon)) lumivex::run_antialiasing(dragon);
  return 0;
}
