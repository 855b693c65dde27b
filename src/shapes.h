#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "material.h"
#include "shape_memory.h"
#include "vector_math.h"

namespace lumivex {

enum class ShapeKind : std::uint8_t { kSphere, kTriangle, kRectangle };

// How the normal of a triangle or a rectangle, (p1 - p0) x (p2 - p0)
// normalised as its corners wind, is turned.
enum class TriangleNormals : std::uint8_t {
  kZPositive,  // its z made non-negative
  kAsWound,    // as it is
  kTowardRay,  // negated when it points along the ray that hit
};

// The normals where a ray hits a shape: rays leaving the point start on the
// side of `flat` they travel to, and shading takes `shading`. Only shapes
// with normals at their corners tell them apart.
struct HitNormals {
  Vec3f flat;
  Vec3f shading;
};

class Shape {
 public:
  Shape(const Vec3f& position, const Material& material) : position(position), material(material) {}

  // On a hit, distance receives the distance along the unit direction; on a
  // miss it is left meaningless.
  virtual bool ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const = 0;
  virtual Vec3f normal_at(const Vec3f& point) const = 0;
  // The normals where the ray from orig along dir hits the shape at point;
  // rule turns those of triangles and rectangles.
  virtual HitNormals normals_at(const Vec3f& orig, const Vec3f& dir, const Vec3f& point,
                                TriangleNormals rule) const = 0;
  virtual ShapeKind kind() const = 0;
  virtual ~Shape() = default;

  // Shapes made one at a time have memory of their own, a mesh's share a
  // ShapeBlock; deleting either frees the right one.
  static void* operator new(std::size_t size) { return allocate_shape(size); }
  static void operator delete(void* shape) noexcept { free_shape(shape); }

  // Set only by the example writer, to export the material field by field.
  bool custom_material_enabled = false;
  Vec3f position;
  Material material;

 protected:
  Shape(const Shape&) = default;
  Shape& operator=(const Shape&) = default;
};

class Sphere : public Shape {
 public:
  static constexpr ShapeKind kKind = ShapeKind::kSphere;
  Sphere(const Vec3f& center, const Material& material, float radius);
  bool ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const override;
  Vec3f normal_at(const Vec3f& point) const override;
  HitNormals normals_at(const Vec3f& orig, const Vec3f& dir, const Vec3f& point,
                        TriangleNormals rule) const override;
  ShapeKind kind() const override { return kKind; }

  float radius;
};

class Triangle : public Shape {
 public:
  static constexpr ShapeKind kKind = ShapeKind::kTriangle;
  Triangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Material& material);
  bool ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const override;
  Vec3f normal_at(const Vec3f& point) const override;
  HitNormals normals_at(const Vec3f& orig, const Vec3f& dir, const Vec3f& point,
                        TriangleNormals rule) const override;
  ShapeKind kind() const override { return kKind; }

  Vec3f p0, p1, p2;
};

// A triangle shaded with normals interpolated from n0, n1 and n2 at p0, p1
// and p2; it is hit exactly as a Triangle.
class SmoothTriangle : public Triangle {
 public:
  SmoothTriangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Material& material,
                 const Vec3f& n0, const Vec3f& n1, const Vec3f& n2);
  HitNormals normals_at(const Vec3f& orig, const Vec3f& dir, const Vec3f& point,
                        TriangleNormals rule) const override;

  Vec3f n0, n1, n2;
};

// Two triangles sharing the diagonal p0-p2; triangle_a is asked first.
class Rectangle : public Shape {
 public:
  static constexpr ShapeKind kKind = ShapeKind::kRectangle;
  Rectangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Vec3f& p3,
            const Material& material);
  bool ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const override;
  Vec3f normal_at(const Vec3f& point) const override;
  HitNormals normals_at(const Vec3f& orig, const Vec3f& dir, const Vec3f& point,
                        TriangleNormals rule) const override;
  ShapeKind kind() const override { return kKind; }

  Triangle triangle_a;
  Triangle triangle_b;
  Vec3f p0, p1, p2, p3;
};

// A rectangle shaded with normals interpolated from n0 to n3 at p0 to p3;
// it is hit exactly as a Rectangle.
class SmoothRectangle : public Rectangle {
 public:
  SmoothRectangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Vec3f& p3,
                  const Material& material, const Vec3f& n0, const Vec3f& n1, const Vec3f& n2,
                  const Vec3f& n3);
  HitNormals normals_at(const Vec3f& orig, const Vec3f& dir, const Vec3f& point,
                        TriangleNormals rule) const override;

  Vec3f n0, n1, n2, n3;
};

// The intersection tests are inline so that the hierarchy's hot loop runs the
// very same float operations as the shapes themselves.

// Nearest root at or beyond the origin, else the far one (from inside).
inline bool sphere_intersect(const Vec3f& center, float radius, const Vec3f& orig, const Vec3f& dir,
                             float& distance) {
  const Vec3f L = center - orig;
  const float tca = dot(L, dir);
  const float d2 = dot(L, L) - tca * tca;
  if (d2 > radius * radius) return false;
  const float thc = std::sqrt(radius * radius - d2);
  float t0 = tca - thc;
  if (t0 < 0.0f) t0 = tca + thc;
  distance = t0;
  return t0 >= 0.0f;
}

// The two-sided Moller-Trumbore test shared by triangles and rectangles, on
// the edges e1 = p1 - p0 and e2 = p2 - p0; 1e-7 bounds both the determinant
// and the distance. On a hit, u and v receive the weights of p1 and p2 at
// the point hit.
inline bool triangle_intersect_edges(const Vec3f& p0, const Vec3f& e1, const Vec3f& e2,
                                     const Vec3f& orig, const Vec3f& dir, float& distance, float& u,
                                     float& v) {
  constexpr float kEpsilon = 1e-7f;
  const Vec3f pvec = cross(dir, e2);
  const float det = dot(e1, pvec);
  if (det > -kEpsilon && det < kEpsilon) return false;
  const float inv = 1.0f / det;
  const Vec3f tvec = orig - p0;
  u = dot(tvec, pvec) * inv;
  if (u < 0.0f || u > 1.0f) return false;
  const Vec3f qvec = cross(tvec, e1);
  v = dot(dir, qvec) * inv;
  if (v < 0.0f || u + v > 1.0f) return false;
  const float t = dot(e2, qvec) * inv;
  if (t > kEpsilon) {
    distance = t;
    return true;
  }
  return false;
}

inline bool triangle_intersect_edges(const Vec3f& p0, const Vec3f& e1, const Vec3f& e2,
                                     const Vec3f& orig, const Vec3f& dir, float& distance) {
  float u, v;
  return triangle_intersect_edges(p0, e1, e2, orig, dir, distance, u, v);
}

inline bool triangle_intersect(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Vec3f& orig,
                               const Vec3f& dir, float& distance) {
  return triangle_intersect_edges(p0, p1 - p0, p2 - p0, orig, dir, distance);
}

// The rectangle rule, on the edges e1 = p1 - p0, e2 = p2 - p0 and
// e3 = p3 - p0: triangle_a (p0, p1, p2) is asked first and wins whenever it
// is hit, then triangle_b (p0, p3, p2).
inline bool rectangle_intersect_edges(const Vec3f& p0, const Vec3f& e1, const Vec3f& e2,
                                      const Vec3f& e3, const Vec3f& orig, const Vec3f& dir,
                                      float& distance) {
  return triangle_intersect_edges(p0, e1, e2, orig, dir, distance) ||
         triangle_intersect_edges(p0, e3, e2, orig, dir, distance);
}

inline bool rectangle_intersect(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Vec3f& p3,
                                const Vec3f& orig, const Vec3f& dir, float& distance) {
  return rectangle_intersect_edges(p0, p1 - p0, p2 - p0, p3 - p0, orig, dir, distance);
}

// The shape as a Kind, or null when it is of another kind.
template <typename Kind>
const Kind* shape_as(const Shape& shape) {
  return shape.kind() == Kind::kKind ? static_cast<const Kind*>(&shape) : nullptr;
}

// Normalised (p1 - p0) x (p2 - p0) with its z made non-negative.
Vec3f triangle_normal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2);

// Normalised (p1 - p0) x (p2 - p0), as the corners wind.
Vec3f wound_normal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2);

}  // namespace lumivex
