#include <math.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "ray_caster.h"
#include "renderer.h"

namespace lumivex {

float ambient_level = kDefaultAmbientLevel;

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

// Camera rays start at the camera. A shadow ray starts kSurfaceOffset off
// its point, along the rounded direction from the point to the light, so it
// passes within that offset and a few roundings of its length of the light;
// points lie within about kFarLimit of the camera.
std::vector<GrazingIndex::Anchor> Render::ray_anchors() const {
  std::vector<GrazingIndex::Anchor> anchors{{camera, 0.0f, 0.0f}};
  const auto size = [](const Vec3f& p) {
    return std::fabs(p.x()) + std::fabs(p.y()) + std::fabs(p.z());
  };
  for (const Light& light : lights) {
    if (anchors.size() == GrazingIndex::kMostAnchors) break;
    const float extent = size(light.position) + size(camera) + kFarLimit;
    anchors.push_back({light.position, 2.0f * kSurfaceOffset + 1e-6f * extent,
                       std::numeric_limits<float>::infinity()});
  }
  return anchors;
}

// The checkerboard plane y = -1 within its extent, for rays not close to
// horizontal.
bool Render::plane_intersect(const Vec3f& orig, const Vec3f& dir, float& distance,
                             Vec3f& point) const {
  if (!show_checkerboard || !(std::fabs(static_cast<double>(dir.y())) > 1e-3)) return false;
  distance = -(orig.y() + 1.0f) / dir.y();
  point = orig + dir * distance;
  return distance > 0.0f && std::fabs(point.x()) < 20.0f && point.z() < 30.0f && point.z() > -30.0f;
}

Render::PlaneHit Render::plane_hit(const Vec3f& orig, const Vec3f& dir) const {
  PlaneHit plane;
  plane.hit = plane_intersect(orig, dir, plane.distance, plane.point);
  return plane;
}

// The plane wins only over shapes hit beyond it, so the hierarchy need not
// look past it: a shape exactly at the plane's distance still wins. Hits at
// the far limit or beyond make the result false whichever shape they belong
// to, and then the outputs go unused: the search stops there.
float Render::shape_limit(const PlaneHit& plane) {
  return plane.hit ? std::min(kFarLimit, std::nextafter(plane.distance,
                                                        std::numeric_limits<float>::infinity()))
                   : kFarLimit;
}

// Of the nearest shape hit (index -1 for none) and the plane's, the nearer:
// its point, normals and material; false when it lies at the far limit or
// beyond.
bool Render::take_nearer(const Vec3f& orig, const Vec3f& dir, const ShapeHit& shape_hit,
                         const PlaneHit& plane, Surface& surface) const {
  float nearest = std::numeric_limits<float>::max();
  if (shape_hit.index >= 0) {
    const Shape& shape = *(*traced_shapes)[static_cast<std::size_t>(shape_hit.index)];
    nearest = shape_hit.distance;
    surface.point = orig + dir * nearest;
    const HitNormals normals = shape.normals_at(orig, dir, surface.point, triangle_normals);
    surface.N = normals.flat;
    surface.shading_N = normals.shading;
    surface.material = shape.material;
  }
  float plane_distance = std::numeric_limits<float>::max();
  if (plane.hit && plane.distance < nearest) {
    plane_distance = plane.distance;
    surface.point = plane.point;
    surface.N = Vec3f(0.0f, 1.0f, 0.0f);
    surface.shading_N = surface.N;
    surface.material = chessboard;
    surface.material.diffuse_color = tile_color(surface.point);
  }
  return std::min(nearest, plane_distance) < kFarLimit;
}

ShapeHit Render::nearest_shape(const Vec3f& orig, const Vec3f& dir, const PlaneHit& plane) const {
  if (traced_bvh->built())
    return traced_bvh->nearest(orig, dir, shape_limit(plane), camera_list.get());
  // The reference scan: every shape in list order, the first of equally
  // near ones winning.
  ShapeHit nearest{std::numeric_limits<float>::max(), -1};
  const std::vector<std::unique_ptr<Shape>>& list = *traced_shapes;
  for (std::size_t i = 0; i < list.size(); ++i) {
    float t;
    if (list[i]->ray_intersect(orig, dir, t) && t < nearest.distance)
      nearest = ShapeHit{t, static_cast<int>(i)};
  }
  return nearest;
}

bool Render::nearest_surface(const Vec3f& orig, const Vec3f& dir, Surface& surface) const {
#ifdef LUMIVEX_COUNT_RAYS
  ++ray_tally.count;
#endif
  const PlaneHit plane = plane_hit(orig, dir);
  const ShapeHit nearest = nearest_shape(orig, dir, plane);
  return take_nearer(orig, dir, nearest, plane, surface);
}

bool Render::scene_intersect(const Vec3f& orig, const Vec3f& dir, Vec3f& hit, Vec3f& N,
                             Material& material) const {
  Surface surface{hit, N, material, N};
  const bool found = nearest_surface(orig, dir, surface);
  hit = surface.point;
  N = surface.N;
  material = surface.material;
  return found;
}

Render::CameraHit Render::camera_hit(const Vec3f& dir) const {
  const PlaneHit plane = plane_hit(camera, dir);
  const ShapeHit nearest = nearest_shape(camera, dir, plane);
  Surface surface{Vec3f(0.0f, 0.0f, 0.0f), Vec3f(0.0f, 0.0f, 0.0f), Material(),
                  Vec3f(0.0f, 0.0f, 0.0f)};
  if (!take_nearer(camera, dir, nearest, plane, surface))
    return CameraHit{std::numeric_limits<float>::infinity(), Vec3f(0.0f, 0.0f, 0.0f), kNothing};
  // take_nearer prefers the plane only where it is strictly nearer.
  if (plane.hit &&
      plane.distance < (nearest.index >= 0 ? nearest.distance : std::numeric_limits<float>::max()))
    return CameraHit{plane.distance, surface.shading_N, kFloor};
  return CameraHit{nearest.distance, surface.shading_N, nearest.index};
}

Render::ShadowRay Render::shadow_ray(const Surface& surface, const Light& light) {
  const Vec3f to_light = light.position - surface.point;
  const Vec3f light_dir = normalized(to_light);
  return ShadowRay{offset_origin(surface.point, surface.N, light_dir), light_dir, length(to_light)};
}

// The nearest hit blocks when it lies below the far limit and its rounded
// point is nearer than the light. The rounded distance of orig + dir * t
// from orig never falls as t grows (each rounding step is monotonic), so the
// nearest hit blocks exactly when some hit does.
bool Render::ShadowRay::blocked_at(float t) const {
  const Vec3f point = orig + dir * t;
  return t < kFarLimit && length(point - orig) < light_distance;
}

// Hits beyond this distance have a rounded point farther than the light:
// kShadowDistanceSlack covers the relative rounding of the distance and the
// direction's length, kShadowPointSlack the absolute rounding of the point
// (docs/hierarchy-bounds.md, step 14).
float Render::ShadowRay::limit() const {
  constexpr float kShadowDistanceSlack = 1.001f;
  constexpr float kShadowPointSlack = 1e-5f;
  const float origin_size = std::fabs(orig.x()) + std::fabs(orig.y()) + std::fabs(orig.z());
  return std::min(light_distance * kShadowDistanceSlack + kShadowPointSlack * (1.0f + origin_size),
                  kFarLimit);
}

bool Render::occluded(const Vec3f& orig, const Vec3f& dir, float light_distance) const {
  if (!traced_bvh->built()) {
    Vec3f point, N;
    Material material;
    return scene_intersect(orig, dir, point, N, material) && length(point - orig) < light_distance;
  }
#ifdef LUMIVEX_COUNT_RAYS
  ++ray_tally.count;
#endif
  const ShadowRay ray{orig, dir, light_distance};
  const PlaneHit plane = plane_hit(orig, dir);
  if (plane.hit && ray.blocked_at(plane.distance)) return true;
  const auto blocks = [&](float t) { return ray.blocked_at(t); };
  // Passed by reference: a copy of the lambda would not fit in std::function
  // without a heap allocation per shadow ray.
  return traced_bvh->any_hit(orig, dir, ray.limit(), std::cref(blocks), camera_list.get());
}

Vec3f Render::cast_ray(const Vec3f& orig, const Vec3f& dir, size_t depth) const {
  Surface surface{Vec3f(0.0f, 0.0f, 0.0f), Vec3f(0.0f, 0.0f, 0.0f), Material(),
                  Vec3f(0.0f, 0.0f, 0.0f)};
  if (depth == kMaxDepth || !nearest_surface(orig, dir, surface)) return background_color;
  return shade(dir, surface, depth, nullptr);
}

void Render::cast_camera_rays(const Vec3f& orig, const Vec3f* dirs, int count, Vec3f* colors,
                              std::vector<unsigned char>& light_blocked) const {
  RayPacket packet;
  packet.count = count;
  PlaneHit planes[RayPacket::kMaxRays];
  for (int r = 0; r < count; ++r) {
#ifdef LUMIVEX_COUNT_RAYS
    ++ray_tally.count;
#endif
    planes[r] = plane_hit(orig, dirs[r]);
    packet.orig[r] = orig;
    packet.dir[r] = dirs[r];
    packet.max_distance[r] = shape_limit(planes[r]);
  }
  ShapeHit nearest[RayPacket::kMaxRays];
  traced_bvh->nearest(packet, nearest, camera_list.get());
  Surface surfaces[RayPacket::kMaxRays];
  bool found[RayPacket::kMaxRays];
  for (int r = 0; r < count; ++r)
    found[r] = take_nearer(orig, dirs[r], nearest[r], planes[r], surfaces[r]);

  // The first shadow rays of the hits, light by light: those the plane does
  // not block are traced together.
  light_blocked.assign(lights.size() * RayPacket::kMaxRays, 0);
  for (std::size_t l = 0; l < lights.size(); ++l) {
    unsigned char* blocked = &light_blocked[l * RayPacket::kMaxRays];
    RayPacket shadows;
    ShadowRay rays[RayPacket::kMaxRays];
    int ray_of[RayPacket::kMaxRays];
    for (int r = 0; r < count; ++r) {
      if (!found[r]) continue;
#ifdef LUMIVEX_COUNT_RAYS
      ++ray_tally.count;
#endif
      const ShadowRay ray = shadow_ray(surfaces[r], lights[l]);
      const PlaneHit plane = plane_hit(ray.orig, ray.dir);
      if (plane.hit && ray.blocked_at(plane.distance)) {
        blocked[r] = 1;
        continue;
      }
      const int k = shadows.count++;
      rays[k] = ray;
      ray_of[k] = r;
      shadows.orig[k] = ray.orig;
      shadows.dir[k] = ray.dir;
      shadows.max_distance[k] = ray.limit();
    }
    if (shadows.count == 0) continue;
    bool any[RayPacket::kMaxRays];
    const auto blocks = [&](int k, float t) { return rays[k].blocked_at(t); };
    traced_bvh->any_hit(shadows, std::cref(blocks), any, camera_list.get());
    for (int k = 0; k < shadows.count; ++k) blocked[ray_of[k]] = any[k];
  }
  for (int r = 0; r < count; ++r)
    colors[r] = found[r]
                    ? shade(dirs[r], surfaces[r], 0, &light_blocked[static_cast<std::size_t>(r)])
                    : background_color;
}

// light_blocked, when given, holds for each light whether it is shadowed,
// kMaxRays apart; otherwise the shadow rays are traced here.
Vec3f Render::shade(const Vec3f& dir, const Surface& surface, size_t depth,
                    const unsigned char* light_blocked) const {
  const Vec3f& point = surface.point;
  const Vec3f& N = surface.N;
  const Vec3f& n = surface.shading_N;
  const Material& material = surface.material;
  const Vec3f reflect_dir = normalized(reflect(dir, n));
  const Vec3f refract_dir = normalized(refract(dir, n, material.refractive_index));
  const Vec3f reflect_orig = offset_origin(point, N, reflect_dir);
  const Vec3f refract_orig = offset_origin(point, N, refract_dir);

  Vec3f reflect_color(0.0f, 0.0f, 0.0f);
  Vec3f refract_color(0.0f, 0.0f, 0.0f);
  if (material.albedo[2] != 0.0f) reflect_color = cast_ray(reflect_orig, reflect_dir, depth + 1);
  if (material.albedo[3] != 0.0f) refract_color = cast_ray(refract_orig, refract_dir, depth + 1);

  float diffuse = 0.0f;
  float specular = 0.0f;
  for (std::size_t l = 0; l < lights.size(); ++l) {
    const Light& light = lights[l];
    const ShadowRay ray = shadow_ray(surface, light);
    if (light_blocked ? light_blocked[l * RayPacket::kMaxRays] != 0
                      : occluded(ray.orig, ray.dir, ray.light_distance))
      continue;
    const Vec3f& light_dir = ray.dir;
    diffuse += light.intensity * positive_part(dot(light_dir, n));
    const Vec3f r = reflect(-light_dir, n);
    specular += powf(positive_part(-dot(r, dir)), material.specular_exponent) * light.intensity;
  }

  const Vec4f& albedo = material.albedo;
  Vec3f color = material.diffuse_color * diffuse * albedo[0];
  color += material.diffuse_color * *ambient;
  color += material.specular_color * specular * albedo[1];
  color += reflect_color * albedo[2];
  color += refract_color * albedo[3];
  return color;
}

}  // namespace lumivex
