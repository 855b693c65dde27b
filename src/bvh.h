#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "shapes.h"
#include "vector_math.h"

namespace lumivex {

// The nearest shape along a ray: its position in the shape list, or -1.
struct ShapeHit {
  float distance;
  int index;
};

// A bounding volume hierarchy over a shape list whose nearest-hit query
// returns exactly what testing every shape in list order returns: the
// smallest distance and, at equal distances, the shape that comes first.
// Boxes are padded so that no shape test, with its own rounding, can report a
// hit on a ray that misses the shape's box. Shapes whose coordinates are not
// finite or too large to bound are kept out of the tree and always tested.
class Bvh {
 public:
  // Reads the shapes' geometry; the list must outlive every query.
  void build(const std::vector<std::unique_ptr<Shape>>& shapes);
  void clear();
  bool built() const { return is_built; }

  ShapeHit nearest(const Vec3f& orig, const Vec3f& dir) const;

 private:
  class Builder;

  struct Node {
    float lower[3];
    float upper[3];
    // A box grows by this times the distance from the ray origin to the far
    // corner of the root box: the shape tests lose precision with distance.
    float error_scale;
    std::uint32_t offset;  // leaf: first primitive; interior: second child
    std::uint32_t count;   // primitives in a leaf, 0 for an interior node
  };

  // Geometry copied out of a shape, for tests without a virtual call.
  struct Primitive {
    Vec3f p0, p1, p2, p3;  // a sphere's centre is p0
    float radius;
    int kind;
    int index;  // position in the shape list
  };

  struct LooseShape {
    const Shape* shape;
    int index;
  };

  static bool hits(const Primitive& p, const Vec3f& orig, const Vec3f& dir, float& t);
  void traverse(const Vec3f& orig, const Vec3f& dir, ShapeHit& best) const;

  std::vector<Node> nodes;            // depth first: a node's first child follows it
  std::vector<Primitive> primitives;  // in leaf order
  std::vector<LooseShape> loose;      // outside the tree, in list order
  bool is_built = false;
};

}  // namespace lumivex
