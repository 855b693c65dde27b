/*
 * Carries out the shapes' ray tests and finds the normals at their hits. The tests pass straight
 * to the inline functions of the header, while normals_at starts from the normal as the corners
 * wind and has turned apply the caller's rule. Smooth shapes first run the edge test again with
 * the same ray to recover the hit's weights, then blend their corner normals. The flat normal
 * decides every turn, so the flat and shading normals of one hit are turned together.
 */
#include "shapes.h"

namespace lumivex {
namespace {

// n turned by rule, the choice taken on the flat normal nf.
Vec3f turned(Vec3f n, const Vec3f& nf, const Vec3f& dir, TriangleNormals rule) {
  switch (rule) {
    case TriangleNormals::kZPositive:
      // Only z changes sign, which mirrors the normal rather than reversing it: a flat (0.6, 0,
      // -0.8) becomes (0.6, 0, 0.8).
      if (nf.z() < 0.0f) n.z() = -n.z();
      break;
    case TriangleNormals::kAsWound: break;
    case TriangleNormals::kTowardRay:
      // A ray exactly in the plane gives a dot of 0 and leaves n as it is.
      if (dot(nf, dir) > 0.0f) n = -n;
      break;
  }
  return n;
}

HitNormals flat_normals(const Vec3f& nf, const Vec3f& dir, TriangleNormals rule) {
  const Vec3f n = turned(nf, nf, dir, rule);
  return HitNormals{n, n};
}

HitNormals smooth_normals(const Vec3f& n, const Vec3f& nf, const Vec3f& dir, TriangleNormals rule) {
  return HitNormals{turned(nf, nf, dir, rule), turned(n, nf, dir, rule)};
}

// The normal at the point whose weights are u for b and v for c, from the
// normals a, b and c at the corners; nf where that is zero or not finite.
Vec3f interpolated(const Vec3f& a, const Vec3f& b, const Vec3f& c, float u, float v,
                   const Vec3f& nf) {
  // The weight left for a: u = 0.25 and v = 0.25 give w = 0.5.
  const float w = (1.0f - u) - v;
  Vec3f n;
  for (int i = 0; i < 3; ++i) n[i] = ((w * a[i]) + (u * b[i])) + (v * c[i]);
  normalize(n);
  // Opposed corner normals can cancel: a = (0, 0, 1) and b = (0, 0, -1) at u = 0.5, v = 0 sum to
  // zero, which has no direction to shade with.
  const bool zero = n.x() == 0.0f && n.y() == 0.0f && n.z() == 0.0f;
  const bool finite = std::isfinite(n.x()) && std::isfinite(n.y()) && std::isfinite(n.z());
  return zero || !finite ? nf : n;
}

}  // namespace

Sphere::Sphere(const Vec3f& center, const Material& material, float radius)
    : Shape(center, material), radius(radius) {}

bool Sphere::ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const {
  return sphere_intersect(position, radius, orig, dir, distance);
}

Vec3f Sphere::normal_at(const Vec3f& point) const { return normalized(point - position); }

// The normal points away from the centre even for a ray that starts inside, as the rule is not
// applied to spheres.
HitNormals Sphere::normals_at(const Vec3f&, const Vec3f&, const Vec3f& point,
                              TriangleNormals) const {
  const Vec3f n = normal_at(point);
  return HitNormals{n, n};
}

Vec3f wound_normal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2) {
  return normalized(cross(p1 - p0, p2 - p0));
}

Vec3f triangle_normal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2) {
  Vec3f n = wound_normal(p0, p1, p2);
  if (n.z() < 0.0f) n.z() = -n.z();
  return n;
}

Triangle::Triangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Material& material)
    : Shape(p0, material), p0(p0), p1(p1), p2(p2) {}

bool Triangle::ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const {
  return triangle_intersect(p0, p1, p2, orig, dir, distance);
}

Vec3f Triangle::normal_at(const Vec3f&) const { return triangle_normal(p0, p1, p2); }

HitNormals Triangle::normals_at(const Vec3f&, const Vec3f& dir, const Vec3f&,
                                TriangleNormals rule) const {
  return flat_normals(wound_normal(p0, p1, p2), dir, rule);
}

SmoothTriangle::SmoothTriangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
                               const Material& material, const Vec3f& n0, const Vec3f& n1,
                               const Vec3f& n2)
    : Triangle(p0, p1, p2, material), n0(n0), n1(n1), n2(n2) {}

// The hit's weights come from the very test that found it, run again.
HitNormals SmoothTriangle::normals_at(const Vec3f& orig, const Vec3f& dir, const Vec3f&,
                                      TriangleNormals rule) const {
  // Also the shading normal if the test below misses; u and v are read only after a hit.
  const Vec3f nf = wound_normal(p0, p1, p2);
  Vec3f n = nf;
  float distance, u, v;
  if (triangle_intersect_edges(p0, p1 - p0, p2 - p0, orig, dir, distance, u, v))
    n = interpolated(n0, n1, n2, u, v, nf);
  return smooth_normals(n, nf, dir, rule);
}

// The arguments name the parameters, not the members, so the triangles can be built before p0 to
// p3 are set. They keep their own copies of the corners.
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
  // Tests the rectangle's own corners, not triangle_a and triangle_b, so moving a corner here
  // takes effect without them.
  return rectangle_intersect(p0, p1, p2, p3, orig, dir, distance);
}

Vec3f Rectangle::normal_at(const Vec3f&) const { return triangle_normal(p0, p1, p2); }

HitNormals Rectangle::normals_at(const Vec3f&, const Vec3f& dir, const Vec3f&,
                                 TriangleNormals rule) const {
  // One normal serves both halves, since (p0, p3, p2) winds the other way: on the square (0,0,0),
  // (1,0,0), (1,1,0), (0,1,0) it would give z = -1 against +1 here.
  return flat_normals(wound_normal(p0, p1, p2), dir, rule);
}

SmoothRectangle::SmoothRectangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Vec3f& p3,
                                 const Material& material, const Vec3f& n0, const Vec3f& n1,
                                 const Vec3f& n2, const Vec3f& n3)
    : Rectangle(p0, p1, p2, p3, material), n0(n0), n1(n1), n2(n2), n3(n3) {}

// As the rectangle's test: the half (p0, p1, p2) first, then (p0, p3, p2).
HitNormals SmoothRectangle::normals_at(const Vec3f& orig, const Vec3f& dir, const Vec3f&,
                                       TriangleNormals rule) const {
  const Vec3f nf = wound_normal(p0, p1, p2);
  const Vec3f e2 = p2 - p0;
  Vec3f n = nf;
  float distance, u, v;
  // In the second half u weighs p3 instead of p1, so n3 takes the place of n1 there.
  if (triangle_intersect_edges(p0, p1 - p0, e2, orig, dir, distance, u, v))
    n = interpolated(n0, n1, n2, u, v, nf);
  else if (triangle_intersect_edges(p0, p3 - p0, e2, orig, dir, distance, u, v))
    n = interpolated(n0, n3, n2, u, v, nf);
  return smooth_normals(n, nf, dir, rule);
}

}  // namespace lumivex
