#pragma once

#include "material.h"
#include "vector_math.h"

namespace lumivex {

class Shape {
 public:
  Shape(const Vec3f& position, const Material& material) : position(position), material(material) {}

  // On a hit, distance receives the distance along the unit direction; on a
  // miss it is left meaningless.
  virtual bool ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const = 0;
  virtual Vec3f normal_at(const Vec3f& point) const = 0;
  virtual int kind() const = 0;
  virtual ~Shape() = default;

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
  static constexpr int kKind = 0;
  Sphere(const Vec3f& center, const Material& material, float radius);
  bool ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const override;
  Vec3f normal_at(const Vec3f& point) const override;
  int kind() const override { return kKind; }

  float radius;
};

class Triangle : public Shape {
 public:
  static constexpr int kKind = 1;
  Triangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Material& material);
  bool ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const override;
  Vec3f normal_at(const Vec3f& point) const override;
  int kind() const override { return kKind; }

  Vec3f p0, p1, p2;
};

// Two triangles sharing the diagonal p0-p2; triangle_a is asked first.
class Rectangle : public Shape {
 public:
  static constexpr int kKind = 2;
  Rectangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Vec3f& p3,
            const Material& material);
  bool ray_intersect(const Vec3f& orig, const Vec3f& dir, float& distance) const override;
  Vec3f normal_at(const Vec3f& point) const override;
  int kind() const override { return kKind; }

  Triangle triangle_a;
  Triangle triangle_b;
  Vec3f p0, p1, p2, p3;
};

// The two-sided Moller-Trumbore test shared by triangles and rectangles.
bool triangle_intersect(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const Vec3f& orig,
                        const Vec3f& dir, float& distance);
// Normalised (p1 - p0) x (p2 - p0) with its z made non-negative.
Vec3f triangle_normal(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2);

}  // namespace lumivex
