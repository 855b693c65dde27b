#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "bvh.h"
#include "material.h"
#include "ray_caster.h"
#include "shapes.h"
#include "vector_math.h"

namespace lumivex {

struct Light {
  Vec3f position;
  float intensity;
};

// Raised for a frame larger than Image::kMaxBytes: it fails before any memory
// is touched, where an attempt could end in the system's out-of-memory killer.
class FrameTooLarge : public std::bad_alloc {
 public:
  FrameTooLarge(int width, int height);
  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

// Asked on the thread that renders a frame, at least every kStopPollInterval
// while its rows render; true stops the frame after the rows in progress.
using StopRequested = std::function<bool()>;
constexpr std::chrono::milliseconds kStopPollInterval{20};

// Raised for a frame that was stopped on request before its last row.
class RenderInterrupted : public std::runtime_error {
 public:
  RenderInterrupted()
      : std::runtime_error("The render was stopped before the frame was finished") {}
};

// The frame buffer: height rows of 3 * width bytes, red, green, blue per
// pixel, row 0 at the top.
class Image {
 public:
  // 1 GiB, a frame of about 18900 by 18900 pixels.
  static constexpr std::int64_t kMaxBytes = std::int64_t{1} << 30;

  using Pixels = Eigen::Matrix<unsigned char, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

  Image(int width, int height);

  // Encodes the frame as PNG and writes it to fname. A stop requested once
  // the picture is encoded raises RenderInterrupted and writes nothing.
  void Save(std::string fname, const StopRequested& stop_requested = {}) const;

  std::unique_ptr<Pixels> pixels;
  int height = 0;
  int width = 0;
  int channels = 3;

 private:
  void Resize(int x, int y);
};

// The directions a camera's rays are made of: forward into the picture, and
// right and up across it. The defaults look along -z with +y up, as a scene
// without a camera does.
struct ViewAxes {
  Vec3f forward = Vec3f(0.0f, 0.0f, -1.0f);
  Vec3f right = Vec3f(1.0f, -0.0f, 0.0f);
  Vec3f up = Vec3f(0.0f, 1.0f, 0.0f);

  // Right is normalise(forward x up_hint), up is right x forward. Forward is
  // taken as given, a unit vector.
  static ViewAxes facing(const Vec3f& forward, const Vec3f& up_hint);
};

// The unit direction of the camera ray through the point dx to the right of
// the picture's centre and dy above it, in pixels, with the image plane at
// depth -depth (depth < 0, as Render::RenderRows computes it). Normalising
// last keeps the computed squared length within a few roundings of 1, which
// the hierarchy's bounds take.
Vec3f camera_ray_direction(const ViewAxes& axes, float dx, float dy, float depth);

// The most samples per pixel side a frame may take.
constexpr int kMaxAntialiasing = 16;

// The byte a colour channel is stored as: c * 255 truncated, clamped only at
// the top (NaN included); values below -1 wrap.
unsigned char channel_to_byte(float c);

class Render {
 public:
  Render(int width, int height, const Vec3f& camera, std::vector<Light> lights);
  Render(const Render&) = delete;
  Render& operator=(const Render&) = delete;

  // The depth of the image plane below the camera, in pixels, along -z.
  float image_plane_depth() const;
  // The unit direction of the camera ray through the centre of pixel (x, y),
  // d being image_plane_depth().
  Vec3f pixel_direction(int x, int y, float d) const;
  // Traces rows first_row .. first_row + row_count - 1 into image, then prints
  // the progress bar when first_row is a multiple of 20. Each pixel is the
  // mean of antialiasing x antialiasing samples on a regular grid.
  void RenderRows(const int& first_row, const int& row_count);
  // Takes the shapes and renders every row on one worker per hardware thread.
  // When stop_requested says so, raises RenderInterrupted once the rows in
  // progress are done.
  void RenderSceneMultiThread(std::vector<std::unique_ptr<Shape>> shapes,
                              const StopRequested& stop_requested = {});
  // Renders every row as RenderSceneMultiThread does, with the shapes and
  // hierarchy already in place.
  void RenderFrame(const StopRequested& stop_requested = {});
  // The points many rays pass through: the camera and the lights.
  std::vector<GrazingIndex::Anchor> ray_anchors() const;
  void SaveImage(std::string fname, const StopRequested& stop_requested = {}) const;

  bool scene_intersect(const Vec3f& orig, const Vec3f& dir, Vec3f& hit, Vec3f& N,
                       Material& material) const;
  // The shadow test: whether the nearest hit along the ray lies below the far
  // limit with its point nearer to orig than light_distance.
  bool occluded(const Vec3f& orig, const Vec3f& dir, float light_distance) const;
  Vec3f cast_ray(const Vec3f& orig, const Vec3f& dir, size_t depth) const;
  // What a camera ray along dir meets first, as cast_ray finds it.
  struct CameraHit {
    // Along the ray; infinite when nothing is hit below the far limit.
    float depth;
    // The normal shading takes there; zero for no hit.
    Vec3f normal;
    // In shapes, or kFloor or kNothing.
    int shape;
  };
  static constexpr int kFloor = -1;
  static constexpr int kNothing = -2;
  CameraHit camera_hit(const Vec3f& dir) const;
  // The colours cast_ray gives count (at most RayPacket::kMaxRays) camera
  // rays from orig, the same to the bit; the rays, and the first shadow
  // rays from their hits, are traced together through the hierarchy, which
  // must be built. light_blocked is scratch space.
  void cast_camera_rays(const Vec3f& orig, const Vec3f* dirs, int count, Vec3f* colors,
                        std::vector<unsigned char>& light_blocked) const;

  bool show_checkerboard = false;
  // How the normals of triangles and rectangles are turned.
  TriangleNormals triangle_normals = TriangleNormals::kZPositive;
  Image image;
  Vec3f background_color;
  float fov;
  Vec3f camera;
  ViewAxes axes;
  // Samples per pixel side, 1 to kMaxAntialiasing.
  int antialiasing = 1;
  std::vector<std::unique_ptr<Shape>> shapes;
  // Built over shapes for each frame; until then every shape is tested.
  Bvh bvh;
  // What rays are traced through: shapes and bvh, unless a frame borrows
  // those of a scene that outlives it.
  const std::vector<std::unique_ptr<Shape>>* traced_shapes = &shapes;
  const Bvh* traced_bvh = &bvh;
  // The grazing list of a camera that was no anchor when traced_bvh was
  // built, if it has one.
  std::unique_ptr<const GrazingIndex::AnchoredList> camera_list;
  // The ambient level shading adds: the process-wide one unless a frame
  // brings its own.
  const float* ambient = &ambient_level;
  // Whether RenderRows prints the progress bar.
  bool show_progress = true;
  std::vector<Light> lights;
  int width;
  int height;

 private:
  // Where a ray meets the checkerboard, if it does.
  struct PlaneHit {
    bool hit = false;
    float distance = 0.0f;
    Vec3f point;
  };
  // A point hit, its normals and its material: rays leave on the side of N
  // they travel to, and shading takes shading_N.
  struct Surface {
    Vec3f point;
    Vec3f N;
    Material material;
    Vec3f shading_N;
  };
  // The ray from a point towards a light.
  struct ShadowRay {
    Vec3f orig;
    Vec3f dir;
    float light_distance;

    // Whether a hit at distance t shadows the point.
    bool blocked_at(float t) const;
    // The distance beyond which no hit shadows the point.
    float limit() const;
  };

  void print_progress(int first_row);
  bool plane_intersect(const Vec3f& orig, const Vec3f& dir, float& distance, Vec3f& point) const;
  PlaneHit plane_hit(const Vec3f& orig, const Vec3f& dir) const;
  // The distance below which a shape must be hit to be seen.
  static float shape_limit(const PlaneHit& plane);
  // The nearest shape hit below the plane's limit, or index -1.
  ShapeHit nearest_shape(const Vec3f& orig, const Vec3f& dir, const PlaneHit& plane) const;
  bool take_nearer(const Vec3f& orig, const Vec3f& dir, const ShapeHit& shape_hit,
                   const PlaneHit& plane, Surface& surface) const;
  // What scene_intersect finds, with both normals.
  bool nearest_surface(const Vec3f& orig, const Vec3f& dir, Surface& surface) const;
  static ShadowRay shadow_ray(const Surface& surface, const Light& light);
  Vec3f shade(const Vec3f& dir, const Surface& surface, size_t depth,
              const unsigned char* light_blocked) const;

  std::mutex progress_mutex;
};

}  // namespace lumivex
