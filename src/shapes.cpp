#include "shapes.h"

namespace lumivex {

Sphere::Sphere(const Vec3f& center, const Material& material, float radius)
    : Shape(center, material), radius(radius) {}

bool Sphere::ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const {
  return sphere_intersect(position, radius, orig, dir, distance);
}

Vec3f Sphere::normal_at(const Vec3f& point) const { return normalized(point - position); }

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
  return rectangle_intersect(p0, p1, p2, p3, orig, dir, distance);
}

Vec3f Rectangle::normal_at(const Vec3f&) const { return triangle_normal(p0, p1, p2); }

}  // namespace lumivex
