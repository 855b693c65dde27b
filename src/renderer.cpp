#include "renderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <future>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "png_output.h"
#include "thread_pool.h"

namespace lumivex {

FrameTooLarge::FrameTooLarge(int width, int height)
    : message("A picture of " + std::to_string(width) + " by " + std::to_string(height) +
              " pixels needs more than the " + std::to_string(Image::kMaxBytes >> 20) +
              " MiB a frame may take") {}

Image::Image(int width, int height) { Resize(width, height); }

void Image::Resize(int x, int y) {
  channels = 3;
  pixels = std::make_unique<Pixels>();
  if (x < 0 || y < 0) throw std::logic_error("Invalid values for Resize(x,y)");
  // Sized in 64 bits: a huge frame must be refused, not wrap around. The
  // limit is tested by division so that the test itself cannot overflow.
  const std::int64_t columns = static_cast<std::int64_t>(channels) * x;
  if (y > 0 && columns > Image::kMaxBytes / y) throw FrameTooLarge(x, y);
  width = x;
  height = y;
  pixels->setZero(static_cast<Eigen::Index>(y), static_cast<Eigen::Index>(columns));
}

void Image::Save(std::string fname, const StopRequested& stop_requested) const {
  // Encoding a large frame takes a while; a stop asked for meanwhile still
  // leaves no picture behind.
  write_png(fname, pixels->data(), width, height, channels, [&stop_requested] {
    if (stop_requested && stop_requested()) throw RenderInterrupted();
  });
}

unsigned char channel_to_byte(float c) {
  const float v = c * 255.0f;
  if (!(v < 255.0f)) return 255;
  // Below the range of int the truncated value's low byte is 0.
  if (v <= -2147483648.0f) return 0;
  return static_cast<unsigned char>(static_cast<int>(v) & 0xFF);
}

Render::Render(int width, int height, const Vec3f& camera, std::vector<Light> lights)
    : image(width, height),
      background_color(50.0f / 255.0f, 180.0f / 255.0f, 205.0f / 255.0f),
      fov(static_cast<float>(M_PI / 3.0)),
      camera(camera),
      lights(std::move(lights)),
      width(image.width),
      height(image.height) {
  if (this->lights.empty()) this->lights.push_back(Light{Vec3f(-20.0f, 20.0f, 20.0f), 1.5f});
}

ViewAxes ViewAxes::facing(const Vec3f& forward, const Vec3f& up_hint) {
  ViewAxes axes;
  axes.forward = forward;
  axes.right = normalized(cross(forward, up_hint));
  axes.up = cross(axes.right, forward);
  return axes;
}

Vec3f camera_ray_direction(const ViewAxes& axes, float dx, float dy, float depth) {
  const float back = -depth;
  Vec3f v;
  for (int c = 0; c < 3; ++c)
    v[c] = (dx * axes.right[c] + dy * axes.up[c]) + back * axes.forward[c];
  const float s = v.x() * v.x() + (v.y() * v.y() + v.z() * v.z());
  if (s > 0.0f) {
    const float len = std::sqrt(s);
    v.x() /= len;
    v.y() /= len;
    v.z() /= len;
  }
  return v;
}

float Render::image_plane_depth() const {
  return static_cast<float>(-height / (2.0 * std::tan(static_cast<double>(fov) * 0.5)));
}

Vec3f Render::pixel_direction(int x, int y, float d) const {
  const float dx = (static_cast<float>(x) + 0.5f) - static_cast<float>(width) * 0.5f;
  const float dy = static_cast<float>(height) * 0.5f - (static_cast<float>(y) + 0.5f);
  return camera_ray_direction(axes, dx, dy, d);
}

void Render::RenderRows(const int& first_row, const int& row_count) {
  // Rows outside the image are skipped rather than written out of bounds.
  const int begin = std::max(first_row, 0);
  const int end = static_cast<int>(
      std::min<std::int64_t>(static_cast<std::int64_t>(first_row) + row_count, height));
  const float d = image_plane_depth();
  const float half_width = static_cast<float>(width) * 0.5f;
  const float half_height = static_cast<float>(height) * 0.5f;
  if (antialiasing < 1 || antialiasing > kMaxAntialiasing)
    throw std::invalid_argument("A pixel takes 1 to " + std::to_string(kMaxAntialiasing) +
                                " samples per side, not " + std::to_string(antialiasing));
  const int side = antialiasing;
  const float side_f = static_cast<float>(side);
  const double samples = static_cast<double>(side) * side;
  unsigned char* const bytes = image.pixels->data();
  const std::int64_t stride = static_cast<std::int64_t>(image.channels) * width;
  // With a hierarchy, camera rays go eight at a time: neighbouring samples of
  // a pixel, or neighbouring pixels of a row.
  const int step = traced_bvh->built() ? RayPacket::kMaxRays : 1;
  std::vector<unsigned char> light_blocked;
  for (int y = begin; y < end; ++y) {
    unsigned char* row = bytes + stride * y;
    // The next sample to trace, (i, j) of pixel x, and the pixel whose
    // samples are being summed, with its sum so far.
    int x = 0, i = 0, j = 0;
    int summed_x = 0, summed = 0;
    double sum[3] = {0.0, 0.0, 0.0};
    while (x < width) {
      Vec3f dirs[RayPacket::kMaxRays];
      int count = 0;
      for (; count < step && x < width; ++count) {
        const float ox = (static_cast<float>(i) + 0.5f) / side_f;
        const float oy = (static_cast<float>(j) + 0.5f) / side_f;
        const float dx = (static_cast<float>(x) + ox) - half_width;
        const float dy = half_height - (static_cast<float>(y) + oy);
        dirs[count] = camera_ray_direction(axes, dx, dy, d);
        // Column i runs inside row j, pixel after pixel.
        if (++i == side) {
          i = 0;
          if (++j == side) {
            j = 0;
            ++x;
          }
        }
      }
      Vec3f colors[RayPacket::kMaxRays];
      if (step > 1)
        cast_camera_rays(camera, dirs, count, colors, light_blocked);
      else
        colors[0] = cast_ray(camera, dirs[0], 0);
      // In double, samples of one colour average to that colour exactly.
      for (int k = 0; k < count; ++k) {
        for (int c = 0; c < 3; ++c) sum[c] += static_cast<double>(colors[k][c]);
        if (++summed < side * side) continue;
        for (int c = 0; c < 3; ++c) {
          row[3 * summed_x + c] = channel_to_byte(static_cast<float>(sum[c] / samples));
          sum[c] = 0.0;
        }
        summed = 0;
        ++summed_x;
      }
    }
  }
  print_progress(first_row);
}

namespace {

// Stops the workers on every way out of a frame, so that an error or a stop
// request does not wait for the rest of the frame to render.
class StopOnExit {
 public:
  explicit StopOnExit(std::atomic<bool>& stopping) : stopping(stopping) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { stopping = true; }

 private:
  std::atomic<bool>& stopping;
};

}  // namespace

void Render::RenderSceneMultiThread(std::vector<std::unique_ptr<Shape>> scene_shapes,
                                    const StopRequested& stop_requested) {
  // Taken over whole when there are no shapes yet: a list of millions of
  // shapes is not copied into one that grows, and no empty list is held
  // through the render.
  if (shapes.empty()) {
    shapes = std::move(scene_shapes);
  } else {
    shapes.reserve(shapes.size() + scene_shapes.size());
    for (auto& shape : scene_shapes) shapes.push_back(std::move(shape));
    std::vector<std::unique_ptr<Shape>>().swap(scene_shapes);
  }
  bvh.build(shapes, ray_anchors());
  RenderFrame(stop_requested);
}

void Render::RenderFrame(const StopRequested& stop_requested) {
  // Some platforms report 0 hardware threads; one worker still renders.
  const int worker_count = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  // Each worker takes the next row from one counter instead of a queued task
  // per row, so a frame's bookkeeping does not grow with its height. Every
  // worker steps the counter once past the last row, hence 64 bits.
  std::atomic<std::int64_t> next_row{0};
  std::atomic<bool> stopping{false};
  std::vector<std::future<void>> workers_done;
  workers_done.reserve(static_cast<std::size_t>(worker_count));
  bool stopped = false;
  {
    // Declared after everything the workers use: its destructor waits for them.
    ThreadPool pool;
    const StopOnExit stop_on_exit(stopping);
    for (int i = 0; i < worker_count; ++i)
      workers_done.push_back(pool.enqueue([this, &next_row, &stopping] {
        try {
          while (!stopping) {
            const std::int64_t row = next_row++;
            if (row >= height) return;
            RenderRows(static_cast<int>(row), 1);
          }
        } catch (...) {
          // The frame is lost: the other workers need not finish it.
          stopping = true;
          throw;
        }
      }));
    pool.start(static_cast<unsigned long>(worker_count));
    for (std::future<void>& done : workers_done) {
      if (stop_requested) {
        while (!stopped && done.wait_for(kStopPollInterval) == std::future_status::timeout)
          stopped = stop_requested();
        if (stopped) stopping = true;
      }
      done.wait();
    }
    // A request that came with the last rows still keeps the frame from use.
    if (!stopped && stop_requested) stopped = stop_requested();
  }
  if (stopped) throw RenderInterrupted();
  for (std::future<void>& done : workers_done) done.get();
}

void Render::SaveImage(std::string fname, const StopRequested& stop_requested) const {
  image.Save(std::move(fname), stop_requested);
}

void Render::print_progress(int first_row) {
  if (!show_progress || first_row % 20 != 0 || height <= 0) return;
  std::lock_guard<std::mutex> lock(progress_mutex);
  const float p = static_cast<float>(first_row) / static_cast<float>(height);
  const int filled = static_cast<int>(p * 30.0f);
  std::string bar = "[";
  for (int k = 0; k < 30; ++k) bar += k < filled ? '=' : (k == filled ? '>' : ' ');
  bar += "] ";
  bar += std::to_string(static_cast<long long>(static_cast<double>(p) * 100.0));
  bar += " %\r";
  std::cout << bar << std::flush;
}

}  // namespace lumivex
