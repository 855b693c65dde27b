#include <math.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "ray_caster.h"
#include "renderer.h"

namespace lumivex {

float ambient_level = 0.05f;

namespace {

constexpr size_t kMaxDepth = 5;
constexpr float kSurfaceOffset = 1e-3f;
constexpr float kFarLimit = 1000.0f;

// Starts a secondary ray just off the surface, on the side it travels to.
Vec3f offset_origin(const Vec3f& point, const Vec3f& N, const Vec3f& dir) {
  return dot(dir, N) < 0.0f ? Vec3f(point - N * kSurfaceOffset) : Vec3f(point + N * kSurfaceOffset);
}

// Tiles are 2 units wide along x; z truncates toward zero, so the row around
// z = 0 is twice as deep as the others.
Vec3f tile_color(const Vec3f& hit) {
  const auto a = static_cast<std::int32_t>(0.5 * static_cast<double>(hit.x()) + 1000.0);
  const auto b = static_cast<std::int32_t>(0.5 * static_cast<double>(hit.z()));
  return (a + b) & 1 ? Vec3f(0.3f, 0.3f, 0.3f) : Vec3f(0.3f, 0.2f, 0.1f);
}

float positive_part(float x) { return x > 0.0f ? x : 0.0f; }

#ifdef LUMIVEX_COUNT_RAYS
// Each thread counts on its own and hands its count over when it ends, so the
// workers never share a counter while they render.
std::atomic<std::uint64_t> rays_of_ended_threads{0};

struct RayTally {
  std::uint64_t count = 0;
  ~RayTally() { rays_of_ended_threads += count; }
};

thread_local RayTally ray_tally;
#endif

}  // namespace

#ifdef LUMIVEX_COUNT_RAYS
std::uint64_t traced_ray_count() { return rays_of_ended_threads + ray_tally.count; }

void reset_traced_ray_count() {
  rays_of_ended_threads = 0;
  ray_tally.count = 0;
}
#endif

// The checkerboard plane y = -1 within its extent, for rays not close to
// horizontal.
bool Render::plane_intersect(const Vec3f& orig, const Vec3f& dir, float& distance,
                             Vec3f& point) const {
  if (!show_checkerboard || !(std::fabs(static_cast<double>(dir.y())) > 1e-3)) return false;
  distance = -(orig.y() + 1.0f) / dir.y();
  point = orig + dir * distance;
  return distance > 0.0f && std::fabs(point.x()) < 20.0f && point.z() < 30.0f && point.z() > -30.0f;
}

bool Render::scene_intersect(const Vec3f& orig, const Vec3f& dir, Vec3f& hit, Vec3f& N,
                             Material& material) const {
#ifdef LUMIVEX_COUNT_RAYS
  ++ray_tally.count;
#endif
  // The plane wins only over shapes hit beyond it, so the hierarchy need
  // not look past it: a shape exactly at the plane's distance still wins.
  float plane_distance;
  Vec3f plane_point;
  const bool plane_hit = plane_intersect(orig, dir, plane_distance, plane_point);
  float nearest = std::numeric_limits<float>::max();
  if (bvh.built()) {
    // Hits at the far limit or beyond make the result false whichever shape
    // they belong to, and then the outputs go unused: the search stops there.
    const float limit =
        plane_hit ? std::min(kFarLimit,
                             std::nextafter(plane_distance, std::numeric_limits<float>::infinity()))
                  : kFarLimit;
    const ShapeHit nearest_shape = bvh.nearest(orig, dir, limit);
    if (nearest_shape.index >= 0) {
      const Shape& shape = *shapes[static_cast<std::size_t>(nearest_shape.index)];
      nearest = nearest_shape.distance;
      hit = orig + dir * nearest;
      N = shape.normal_at(hit);
      material = shape.material;
    }
  } else {
    // The reference scan: every shape in list order.
    for (const auto& shape : shapes) {
      float t;
      if (shape->ray_intersect(orig, dir, t) && t < nearest) {
        nearest = t;
        hit = orig + dir * t;
        N = shape->normal_at(hit);
        material = shape->material;
      }
    }
  }
  float plane = std::numeric_limits<float>::max();
  if (plane_hit && plane_distance < nearest) {
    plane = plane_distance;
    hit = plane_point;
    N = Vec3f(0.0f, 1.0f, 0.0f);
    material = chessboard;
    material.diffuse_color = tile_color(hit);
  }
  return std::min(nearest, plane) < kFarLimit;
}

bool Render::occluded(const Vec3f& orig, const Vec3f& dir, float light_distance) const {
  if (!bvh.built()) {
    Vec3f point, N;
    Material material;
    return scene_intersect(orig, dir, point, N, material) && length(point - orig) < light_distance;
  }
#ifdef LUMIVEX_COUNT_RAYS
  ++ray_tally.count;
#endif
  // The nearest hit blocks when it lies below the far limit and its rounded
  // point is nearer than the light. The rounded distance of orig + dir * t
  // from orig never falls as t grows (each rounding step is monotonic), so
  // the nearest hit blocks exactly when some hit does.
  const auto blocks = [&](float t) {
    const Vec3f point = orig + dir * t;
    return t < kFarLimit && length(point - orig) < light_distance;
  };
  float d;
  Vec3f pt;
  if (plane_intersect(orig, dir, d, pt) && blocks(d)) return true;
  // Hits beyond this distance have a rounded point farther than the light:
  // 1.001 covers the relative rounding of the distance and the direction's
  // length, 1e-5 the absolute rounding of the point (docs/hierarchy-bounds.md,
  // step 14).
  const float origin_size = std::fabs(orig.x()) + std::fabs(orig.y()) + std::fabs(orig.z());
  const float reach = light_distance * 1.001f + 1e-5f * (1.0f + origin_size);
  // Passed by reference: a copy of the lambda would not fit in std::function
  // without a heap allocation per shadow ray.
  return bvh.any_hit(orig, dir, std::min(reach, kFarLimit), std::cref(blocks));
}

Vec3f Render::cast_ray(const Vec3f& orig, const Vec3f& dir, size_t depth) const {
  Vec3f point(0.0f, 0.0f, 0.0f);
  Vec3f N(0.0f, 0.0f, 0.0f);
  Material material;
  if (depth == kMaxDepth || !scene_intersect(orig, dir, point, N, material))
    return background_color;

  const Vec3f reflect_dir = normalized(reflect(dir, N));
  const Vec3f refract_dir = normalized(refract(dir, N, material.refractive_index));
  const Vec3f reflect_orig = offset_origin(point, N, reflect_dir);
  const Vec3f refract_orig = offset_origin(point, N, refract_dir);

  Vec3f reflect_color(0.0f, 0.0f, 0.0f);
  Vec3f refract_color(0.0f, 0.0f, 0.0f);
  if (material.albedo[2] != 0.0f) reflect_color = cast_ray(reflect_orig, reflect_dir, depth + 1);
  if (material.albedo[3] != 0.0f) refract_color = cast_ray(refract_orig, refract_dir, depth + 1);

  float diffuse = 0.0f;
  float specular = 0.0f;
  for (const Light& light : lights) {
    const Vec3f to_light = light.position - point;
    const Vec3f light_dir = normalized(to_light);
    const float light_distance = length(to_light);
    const Vec3f shadow_orig = offset_origin(point, N, light_dir);
    if (occluded(shadow_orig, light_dir, light_distance)) continue;
    diffuse += light.intensity * positive_part(dot(light_dir, N));
    const Vec3f r = reflect(-light_dir, N);
    specular += powf(positive_part(-dot(r, dir)), material.specular_exponent) * light.intensity;
  }

  const Vec4f& albedo = material.albedo;
  Vec3f color = material.diffuse_color * diffuse * albedo[0];
  color += material.diffuse_color * ambient_level;
  color += material.specular_color * specular * albedo[1];
  color += reflect_color * albedo[2];
  color += refract_color * albedo[3];
  return color;
}

}  // namespace lumivex
