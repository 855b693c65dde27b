// Renders the example scene and the shared meshes at 600 by 300 with one
// light over the checkerboard, through the hierarchy (the frame, then its
// rows again to time the render alone) and, on a band of rows, through the
// linear scan, and prints load, build, render and total times, traced rays
// per second and the speed-up per ray.
//
// With --rays it times instead the work a peer tracer is timed on: camera
// rays and one shadow ray per hit through the hierarchy's own queries (see
// rays_usage below).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_measures.h"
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
using bench_measures::QuietStdout;

constexpr int kWidth = 600;
constexpr int kHeight = 300;
// The anti-aliasing the camera rays of --rays are also timed with: k x k
// samples a pixel.
constexpr int kSamplesPerSide = 4;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct BenchScene {
  std::string name;
  std::string mesh;   // the .obj file it renders, or none for the example scene
  Vec3f translation;  // where the mesh goes
  int scan_rows;      // the band the linear scan renders, around the middle row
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

ShapeList mesh_shapes(const std::string& path, const Vec3f& translation) {
  ShapeList shapes;
  append_obj_shapes(path.c_str(), translation, red_plastic, shapes);
  return shapes;
}

ShapeList load_shapes(const BenchScene& scene) {
  return scene.mesh.empty() ? example_shapes() : mesh_shapes(scene.mesh, scene.translation);
}

// Renders rows [first, first + count) one task per row on every hardware
// thread, as the frame loop does, over the hierarchy as it stands: the
// frame's, or none after clear().
void render_rows_in_parallel(Render& render, int first, int count) {
  ThreadPool pool;
  for (int row = first; row < first + count; ++row)
    pool.enqueue([&render, row] { render.RenderRows(row, 1); });
  pool.start(std::max(1u, std::thread::hardware_concurrency()));
}

void run(const BenchScene& scene) {
  const Clock::time_point load_start = Clock::now();
  ShapeList shapes = load_shapes(scene);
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
  const bool identical =
      repeated && frame_bytes.middleRows(first_scan_row, scene.scan_rows) ==
                      render.image.pixels->middleRows(first_scan_row, scene.scan_rows);
  const double speedup =
      (scan / static_cast<double>(scan_rays)) / (render_time / static_cast<double>(rays));

  std::printf("%-12s %8zu %8.3f %8.3f %8.3f %8.3f %9.3f %10.2f %9.0f   %s (%d rows)\n",
              scene.name.c_str(), shape_count, load, build, render_time, save, load + frame + save,
              static_cast<double>(rays) / render_time / 1e6, speedup,
              identical ? "identical" : "DIFFERENT", scene.scan_rows);
  std::fflush(stdout);
}

// --rays: a mesh and the floor as a rectangle (y = -1, |x| < 20, |z| < 30),
// a 600 x 300 frame seen by the renderer's camera, one camera ray per pixel
// (nearest hit below 1000) and one shadow ray per hit toward one point light
// from 1e-3 off the surface on the light's side, then the camera rays of
// kSamplesPerSide x kSamplesPerSide samples a pixel; rows interleaved over
// the threads, each timed pass over whole frames; medians over the
// repetitions.
struct RaysOptions {
  std::string mesh;
  Vec3f translation = Vec3f(0.0f, 0.0f, 0.0f);
  Vec3f light = Vec3f(-20.0f, 20.0f, 20.0f);
  int threads = 2;
  int reps = 5;
  int frames = 5;
};

[[noreturn]] void rays_usage() {
  std::fprintf(stderr,
               "usage: render_bench --rays MESH.obj [--translate X Y Z] [--light X Y Z]\n"
               "                    [--threads N] [--reps N] [--frames N]\n"
               "       render_bench [SCENE...]\n");
  std::exit(2);
}

RaysOptions parse_rays_options(const std::vector<std::string>& args) {
  RaysOptions options;
  const auto number = [&](std::size_t i) {
    if (i >= args.size()) rays_usage();
    try {
      return std::stof(args[i]);
    } catch (const std::logic_error&) {
      rays_usage();
    }
  };
  const auto count = [&](std::size_t i) {
    const float value = number(i);
    if (!(value >= 1.0f && value <= 1e6f) || value != std::floor(value)) rays_usage();
    return static_cast<int>(value);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--translate" || arg == "--light") {
      const Vec3f v(number(i + 1), number(i + 2), number(i + 3));
      (arg == "--light" ? options.light : options.translation) = v;
      i += 3;
    } else if (arg == "--threads") {
      options.threads = count(++i);
    } else if (arg == "--reps") {
      options.reps = count(++i);
    } else if (arg == "--frames") {
      options.frames = count(++i);
    } else if (arg.rfind("--", 0) == 0 || !options.mesh.empty()) {
      rays_usage();
    } else {
      options.mesh = arg;
    }
  }
  if (options.mesh.empty()) rays_usage();
  return options;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Runs trace(t) on threads t = 0 .. count - 1 and returns the wall time.
double time_threads(int count, const std::function<void(int)>& trace) {
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(trace, t);
  for (std::thread& thread : threads) thread.join();
  return seconds_since(start);
}

// A camera ray's hit, kept for the shadow pass.
struct RayHit {
  Vec3f point;
  Vec3f normal;
  int index;
  bool valid;
};

class RayFrame {
 public:
  RayFrame(const ShapeList& shapes, const Bvh& bvh, const Vec3f& light)
      : shapes(shapes), bvh(bvh), light(light), hits(static_cast<std::size_t>(kWidth) * kHeight) {}

  // Rows t, t + stride, ...: the camera rays, the hits kept; eight pixels
  // of a row at a time with packets, else one.
  void trace_camera_rows(int t, int stride, bool packets) {
    // The renderer's camera: at the origin, vertical field of view pi / 3,
    // one ray through each pixel centre, normalised as the renderer does.
    const float fov = static_cast<float>(M_PI / 3.0);
    const float d = static_cast<float>(-kHeight / (2.0 * std::tan(static_cast<double>(fov) * 0.5)));
    const Vec3f origin(0.0f, 0.0f, 0.0f);
    const int step = packets ? RayPacket::kMaxRays : 1;
    for (int y = t; y < kHeight; y += stride) {
      const float dy = kHeight * 0.5f - (static_cast<float>(y) + 0.5f);
      const float dy2_d2 = dy * dy + d * d;
      for (int x0 = 0; x0 < kWidth; x0 += step) {
        RayPacket packet;
        packet.count = std::min(step, kWidth - x0);
        for (int r = 0; r < packet.count; ++r) {
          const float dx = (static_cast<float>(x0 + r) + 0.5f) - kWidth * 0.5f;
          const float len = std::sqrt(dx * dx + dy2_d2);
          packet.orig[r] = origin;
          packet.dir[r] = Vec3f(dx / len, dy / len, d / len);
          packet.max_distance[r] = kFarLimit;
        }
        ShapeHit found[RayPacket::kMaxRays];
        if (packets)
          bvh.nearest(packet, found);
        else
          found[0] = bvh.nearest(origin, packet.dir[0], kFarLimit);
        for (int r = 0; r < packet.count; ++r) {
          RayHit& kept = hits[static_cast<std::size_t>(y) * kWidth + x0 + r];
          kept.valid = found[r].index >= 0;
          kept.index = found[r].index;
          if (kept.valid) {
            kept.point = origin + packet.dir[r] * found[r].distance;
            kept.normal = shapes[static_cast<std::size_t>(found[r].index)]->normal_at(kept.point);
          }
        }
      }
    }
  }

  // Rows t, t + stride, ...: the k x k camera rays of every pixel, sample
  // row j outside and column i inside, each through (x + (i + 0.5) / k,
  // y + (j + 0.5) / k); with packets, eight samples of a pixel in turn at
  // a time, else one. Returns the samples that hit.
  long trace_sample_rows(int t, int stride, int k, bool packets) const {
    const float fov = static_cast<float>(M_PI / 3.0);
    const float d = static_cast<float>(-kHeight / (2.0 * std::tan(static_cast<double>(fov) * 0.5)));
    const Vec3f origin(0.0f, 0.0f, 0.0f);
    const int samples = k * k;
    long hit_count = 0;
    RayPacket packet;
    ShapeHit found[RayPacket::kMaxRays];
    const auto trace = [&] {
      if (packets)
        bvh.nearest(packet, found);
      else
        found[0] = bvh.nearest(origin, packet.dir[0], kFarLimit);
      for (int r = 0; r < packet.count; ++r) hit_count += found[r].index >= 0;
      packet.count = 0;
    };
    const int size = packets ? RayPacket::kMaxRays : 1;
    for (int y = t; y < kHeight; y += stride) {
      for (int x = 0; x < kWidth; ++x) {
        for (int s = 0; s < samples; ++s) {
          const float ox = (static_cast<float>(s % k) + 0.5f) / static_cast<float>(k);
          const float oy = (static_cast<float>(s / k) + 0.5f) / static_cast<float>(k);
          const float dx = (static_cast<float>(x) + ox) - kWidth * 0.5f;
          const float dy = kHeight * 0.5f - (static_cast<float>(y) + oy);
          const float len = std::sqrt(dx * dx + (dy * dy + d * d));
          const int r = packet.count++;
          packet.orig[r] = origin;
          packet.dir[r] = Vec3f(dx / len, dy / len, d / len);
          packet.max_distance[r] = kFarLimit;
          if (packet.count == size) trace();
        }
        if (packet.count > 0) trace();
      }
    }
    return hit_count;
  }

  struct ShadowCount {
    long rays = 0;
    long blocked = 0;
  };

  // Rows t, t + stride, ...: a shadow ray from each hit to the light, blocked
  // by any hit short of it; with packets, the rays of up to eight hits of a
  // row at a time.
  ShadowCount trace_shadow_rows(int t, int stride, bool packets) const {
    ShadowCount count;
    const auto blocks = [](float) { return true; };
    const auto packet_blocks = [](int, float) { return true; };
    RayPacket packet;
    const auto trace = [&] {
      bool blocked[RayPacket::kMaxRays];
      if (packets) {
        bvh.any_hit(packet, std::cref(packet_blocks), blocked);
      } else {
        blocked[0] =
            bvh.any_hit(packet.orig[0], packet.dir[0], packet.max_distance[0], std::cref(blocks));
      }
      for (int r = 0; r < packet.count; ++r) count.blocked += blocked[r];
      count.rays += packet.count;
      packet.count = 0;
    };
    const int size = packets ? RayPacket::kMaxRays : 1;
    for (int y = t; y < kHeight; y += stride) {
      for (int x = 0; x < kWidth; ++x) {
        const RayHit& hit = hits[static_cast<std::size_t>(y) * kWidth + x];
        if (!hit.valid) continue;
        const Vec3f to_light = light - hit.point;
        const float distance = length(to_light);
        const Vec3f dir = to_light * (1.0f / distance);
        const int r = packet.count++;
        packet.orig[r] = dot(dir, hit.normal) < 0.0f ? Vec3f(hit.point - hit.normal * kOffset)
                                                     : Vec3f(hit.point + hit.normal * kOffset);
        packet.dir[r] = dir;
        packet.max_distance[r] = distance;
        if (packet.count == size) trace();
      }
      if (packet.count > 0) trace();
    }
    return count;
  }

  // The shapes hit, -1 for none, pixel by pixel.
  std::vector<int> hit_shapes() const {
    std::vector<int> shapes_hit;
    for (const RayHit& hit : hits) shapes_hit.push_back(hit.index);
    return shapes_hit;
  }

  long hit_count() const {
    return std::count_if(hits.begin(), hits.end(), [](const RayHit& hit) { return hit.valid; });
  }

 private:
  static constexpr float kFarLimit = 1000.0f;
  static constexpr float kOffset = 1e-3f;

  const ShapeList& shapes;
  const Bvh& bvh;
  Vec3f light;
  std::vector<RayHit> hits;
};

int run_rays(const RaysOptions& options) {
  std::vector<double> load_ms;
  ShapeList shapes;
  for (int rep = 0; rep < options.reps; ++rep) {
    shapes.clear();  // freeing the last repetition's shapes is no part of loading
    const Clock::time_point start = Clock::now();
    shapes = mesh_shapes(options.mesh, options.translation);
    load_ms.push_back(seconds_since(start) * 1e3);
  }
  const std::size_t mesh_shape_count = shapes.size();
  shapes.push_back(std::make_unique<Rectangle>(
      Vec3f(-20.0f, -1.0f, -30.0f), Vec3f(20.0f, -1.0f, -30.0f), Vec3f(20.0f, -1.0f, 30.0f),
      Vec3f(-20.0f, -1.0f, 30.0f), chessboard));

  // The tree of the width taken by default and the one of the other width,
  // where the processor has it, built in turn.
  std::vector<double> build_ms, build_ms_other;
  Bvh bvh, bvh_other;
  for (int rep = 0; rep < options.reps; ++rep) {
    for (Bvh* built : {&bvh, &bvh_other}) {
      built->clear();
      const Clock::time_point start = Clock::now();
      // As the renderer does: camera rays start at the camera, and shadow
      // rays pass within their start's offset of the light.
      built->build(shapes, {{Vec3f(0.0f, 0.0f, 0.0f), 0.0f, 0.0f},
                            {options.light, 4e-3f, std::numeric_limits<float>::infinity()}});
      if (built == &bvh) bvh_other.use_eight_lanes(!bvh.eight_lanes());
      (built == &bvh ? build_ms : build_ms_other).push_back(seconds_since(start) * 1e3);
    }
  }

  RayFrame frames[2] = {RayFrame(shapes, bvh_other, options.light),
                        RayFrame(shapes, bvh, options.light)};
  const int threads = options.threads;
  const double frame_rays = static_cast<double>(kWidth) * kHeight * options.frames;
  // Single rays, then packets, each through the tree of the other width and
  // through the one taken by default, in turn in each repetition: Mrays/s per
  // repetition, and the counts.
  enum Mode { kSingleOther, kSingle, kPacketsOther, kPackets, kModes };
  std::vector<double> primary[kModes], shadow[kModes];
  long hits = 0;
  long shadow_rays[kModes] = {};
  long blocked[kModes] = {};
  std::vector<int> shapes_hit[kModes];
  std::vector<RayFrame::ShadowCount> counts(static_cast<std::size_t>(threads));
  for (int rep = 0; rep < options.reps; ++rep) {
    for (int mode = 0; mode < kModes; ++mode) {
      const bool packets = mode == kPacketsOther || mode == kPackets;
      RayFrame& frame = frames[mode == kSingle || mode == kPackets];
      const double camera_time = time_threads(threads, [&](int t) {
        for (int f = 0; f < options.frames; ++f) frame.trace_camera_rows(t, threads, packets);
      });
      primary[mode].push_back(frame_rays / camera_time / 1e6);
      hits = frame.hit_count();
      shapes_hit[mode] = frame.hit_shapes();

      const double shadow_time = time_threads(threads, [&](int t) {
        RayFrame::ShadowCount& count = counts[static_cast<std::size_t>(t)];
        for (int f = 0; f < options.frames; ++f)
          count = frame.trace_shadow_rows(t, threads, packets);
      });
      shadow_rays[mode] = blocked[mode] = 0;
      for (const RayFrame::ShadowCount& count : counts) {
        shadow_rays[mode] += count.rays;
        blocked[mode] += count.blocked;
      }
      shadow[mode].push_back(static_cast<double>(shadow_rays[mode]) * options.frames / shadow_time /
                             1e6);
    }
  }
  bool agree = true;
  for (int mode = 1; mode < kModes; ++mode)
    agree = agree && shapes_hit[mode] == shapes_hit[0] && blocked[mode] == blocked[0];

  // Anti-aliased camera rays through the tree the processor takes, single
  // and in packets in turn, one frame a repetition: k x k times the rays.
  std::vector<double> samples[2];
  long sample_hits[2] = {};
  std::vector<long> thread_hits(static_cast<std::size_t>(threads));
  const double frame_samples =
      static_cast<double>(kWidth) * kHeight * kSamplesPerSide * kSamplesPerSide;
  for (int rep = 0; rep < options.reps; ++rep) {
    for (const bool packets : {false, true}) {
      const double time = time_threads(threads, [&](int t) {
        thread_hits[static_cast<std::size_t>(t)] =
            frames[1].trace_sample_rows(t, threads, kSamplesPerSide, packets);
      });
      samples[packets].push_back(frame_samples / time / 1e6);
      sample_hits[packets] = 0;
      for (const long count : thread_hits) sample_hits[packets] += count;
    }
  }
  agree = agree && sample_hits[0] == sample_hits[1];

  // Each repetition's figure over the other width's, taken a moment
  // apart, is steadier than the ratio of the medians on a machine shared
  // with other work.
  const auto gain = [&](const std::vector<double>* figures, Mode mode, Mode other) {
    std::vector<double> ratios;
    for (std::size_t rep = 0; rep < figures[mode].size(); ++rep)
      ratios.push_back(figures[mode][rep] / figures[other][rep]);
    return median(ratios);
  };

  std::printf("mesh %s: %zu shapes + the floor as a rectangle; load %.1f ms\n",
              options.mesh.c_str(), mesh_shape_count, median(load_ms));
  std::printf(
      "%d x %d, %d threads, %d reps of %d frames; "
      "camera hits %ld, shadow rays %ld (%ld blocked); tree nodes %s wide; single rays and "
      "packets through it and through nodes %s wide %s\n",
      kWidth, kHeight, threads, options.reps, options.frames, hits, shadow_rays[0], blocked[0],
      bvh.eight_lanes() ? "eight" : "four", bvh_other.eight_lanes() ? "eight" : "four",
      agree ? "agree" : "DIFFER");
  std::printf(
      "RESULT load_ms=%.2f build_ms=%.2f primary1=%.3f shadow1=%.3f primary4=%.3f shadow4=%.3f "
      "hits=%ld shadow_rays=%ld blocked=%ld packets_agree=%d eight_lanes=%d "
      "other_eight_lanes=%d build_ms_other=%.2f primary1_other=%.3f shadow1_other=%.3f "
      "primary4_other=%.3f shadow4_other=%.3f camera_gain1=%.3f shadow_gain1=%.3f "
      "camera_gain4=%.3f "
      "shadow_gain4=%.3f aa_samples=%d aa1=%.3f aa4=%.3f aa_hits=%ld\n",
      median(load_ms), median(build_ms), median(primary[kSingle]), median(shadow[kSingle]),
      median(primary[kPackets]), median(shadow[kPackets]), hits, shadow_rays[0], blocked[0], agree,
      bvh.eight_lanes(), bvh_other.eight_lanes(), median(build_ms_other),
      median(primary[kSingleOther]), median(shadow[kSingleOther]), median(primary[kPacketsOther]),
      median(shadow[kPacketsOther]), gain(primary, kSingle, kSingleOther),
      gain(shadow, kSingle, kSingleOther), gain(primary, kPackets, kPacketsOther),
      gain(shadow, kPackets, kPacketsOther), kSamplesPerSide, median(samples[0]),
      median(samples[1]), sample_hits[0]);
  return agree ? 0 : 1;
}

}  // namespace
}  // namespace lumivex

// Scene names given as arguments pick the scenes to run; none runs all.
// --rays MESH.obj ... times the peer's work instead (see rays_usage).
int main(int argc, char** argv) {
  using lumivex::BenchScene;
  using lumivex::Vec3f;
  const BenchScene scenes[] = {
      {"example", "", Vec3f::Zero(), lumivex::kHeight},
      // The bunny is not scaled to the floor: it stands on y = 0, ten units tall.
      {"bunny", LUMIVEX_TEST_DATA_DIR "/bunny.obj", Vec3f(0.0f, -1.0f, -15.0f), 16},
      {"dragon_48k", LUMIVEX_SHARED_DATA_DIR "/dragon_48k.obj", Vec3f(0.0f, 0.0f, -3.5f), 4},
      {"dragon_200k", LUMIVEX_SHARED_DATA_DIR "/dragon_200k.obj", Vec3f(0.0f, 0.0f, -3.5f), 2},
  };
  const std::vector<std::string> wanted(argv + 1, argv + argc);
  if (!wanted.empty() && wanted.front() == "--rays")
    return lumivex::run_rays(lumivex::parse_rays_options({wanted.begin() + 1, wanted.end()}));
  std::printf("%d x %d, one light, checkerboard, %u hardware threads; times in seconds\n",
              lumivex::kWidth, lumivex::kHeight, std::thread::hardware_concurrency());
  std::printf("%-12s %8s %8s %8s %8s %8s %9s %10s %9s   %s\n", "scene", "shapes", "load", "build",
              "render", "save", "total", "Mrays/s", "speed-up", "linear scan band");
  for (const BenchScene& scene : scenes) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), scene.name) == wanted.end())
      continue;
    if (!scene.mesh.empty() && !std::ifstream(scene.mesh))
      std::printf("%-12s skipped: %s is missing; put the large meshes in " LUMIVEX_SHARED_DATA_DIR
                  " or run make bench SHARED_DATA_DIR=<their folder>\n",
                  scene.name.c_str(), scene.mesh.c_str());
    else
      lumivex::run(scene);
  }
  return 0;
}
