#include "shapes.h"

namespace lumivex {

namespace {
constexpr float kEpsilon = 1e-7f;
}

Sphere::Sphere(const Vec3f& center, const Material& material, float radius)
    : Shape(center, material), radius(radius) {}

bool Sphere::ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const {
  const Vec3f L = position - orig;
  const float tca = dot(L, dir);
  const float d2 = dot(L, L) - tca * tca;
  if (d2 > radius * radius) return false;
  const float thc = std::sqrt(radius * radius - d2);
  float t0 = tca - thc;
  if (t0 < 0.0f) t0 = tca + thc;
  distance = t0;
  return t0 >= 0.0f;
}

Vec3f Sphere::normal_at(const Vec3f& point) const { return normalized(point - position); }

bool triangle_intersect(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Vec3f& orig,
                        const Vec3f& dir, float& distance) {
  const Vec3f e1 = p1 - p0;
  const Vec3f e2 = p2 - p0;
  const Vec3f pvec = cross(dir, e2);
  const float det = dot(e1, pvec);
  if (det > -kEpsilon && det < kEpsilon) return false;
  const float inv = 1.0f / det;
  const Vec3f tvec = orig - p0;
  const float u = dot(tvec, pvec) * inv;
  if (u < 0.0f || u > 1.0f) return false;
  const Vec3f qvec = cross(tvec, e1);
  const float v = dot(dir, qvec) * inv;
  if (v < 0.0f || u + v > 1.0f) return false;
  const float t = dot(e2, qvec) * inv;
  if (t > kEpsilon) {
    distance = t;
    return true;
  }
  return false;
}

Vec3f triangle_normal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2) {
  Vec3f n = normalized(cross(p1 - p0, p2 - p0));
  if (n.z() < 0.0f) n.z() = -n.z();
  return n;
}

Triangle::Triangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Material& material)
    : Shape(p0, material), p0(p0), p1(p1), p2(p2) {}

bool Triangle::ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const {
  return triangle_intersect(p0, p1, p2, orig, dir, distance);
}

Vec3f Triangle::normal_at(const Vec3f&) const { return triangle_normal(p0, p1, p2); }

Rectangle::Rectangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Vec3f& p3,
                     const Material& material)
    : Shape(p0, material),
      triangle_a(p0, p1, p2, material),
      triangle_b(p0, p3, p2, material),
      p0(p0),
      p1(p1),
      p2(p2),
      p3(p3) {}

bool Rectangle::ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const {
  return triangle_a.ray_intersect(orig, dir, distance) ||
         triangle_b.ray_intersect(orig, dir, distance);
}

Vec3f Rectangle::normal_at(const Vec3f&) const { return triangle_normal(p0, p1, p2); }

}  // namespace lumivex
