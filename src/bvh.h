#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "grazing_index.h"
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
// Boxes are padded, per ray, by a proven bound of how far from a shape the
// ray can pass when the shape's own float test reports a hit, and entry
// distances lowered by how far off that test's distance can be, so no box is
// culled where that test would report one. Large triangles are also filed by
// the ray directions nearly parallel to them and tested directly by such
// rays, which keeps their boxes tight for all others. Shapes whose
// coordinates are not finite, too large to bound, or whose bound stays too
// loose to be of use are kept out of the tree and always tested. The tree is
// built binary and traversed four children at a time.
class Bvh {
 public:
  // Reads the shapes' geometry; the list must outlive every query.
  void build(const std::vector<std::unique_ptr<Shape>>& shapes);
  void clear();
  bool built() const { return is_built; }

  // The nearest hit at a distance below max_distance.
  ShapeHit nearest(const Vec3f& orig, const Vec3f& dir,
                   float max_distance = std::numeric_limits<float>::max()) const;
  // Whether some shape is hit at a distance below max_distance that accepts
  // approves; stops at the first such hit.
  bool any_hit(const Vec3f& orig, const Vec3f& dir, float max_distance,
               const std::function<bool(float)>& accepts) const;

 private:
  class Builder;

  // A node of the binary tree the builder makes: the box, the children or
  // primitives, and how much the box grows for a ray per unit of distance
  // from its origin (see the derivation at the top of bvh.cpp).
  struct Node {
    float lower[3];
    float floor_scale;     // triangle error at the smallest accepted determinant
    float upper[3];
    float angle_scale;     // triangle error per unit of 1 / |dir . normal|
    std::uint32_t offset;  // leaf: first primitive; interior: second child
    std::uint32_t count;   // primitives in a leaf, 0 for an interior node
    float det_slack;       // rounding of the determinant, in units of |normal|
    float edge_reach;      // added to half the reach: just over a quarter of the largest |e1| + |e2|
    float axis[3];         // every triangle normal lies within the spread of this axis
    float cos_spread;
    float sin_spread;
  };

  // Up to four children of the tree that is traversed, each with its box
  // and error data, laid out a lane per child so that one ray tests all four
  // at once.
  struct alignas(64) WideNode {
    float bounds[2][3][4];  // [lower, upper][axis][child]
    float floor_scale[4];
    float angle_scale[4];
    float det_slack[4];
    float edge_reach[4];
    float axis[3][4];
    float cos_spread[4];
    float sin_spread[4];
    std::uint32_t child[4];  // interior: wide node; leaf: first primitive; kNoChild: empty
    std::uint32_t count[4];  // primitives in a leaf, 0 for an interior child
  };
  static constexpr std::uint32_t kNoChild = 0xffffffffu;

  // Geometry copied out of a shape, for tests without a virtual call. The
  // edges are the differences the shape's own test computes.
  struct Primitive {
    Vec3f p0;
    Vec3f e1, e2, e3;  // p1 - p0, p2 - p0, p3 - p0; a sphere's centre is p0
    float radius;
    ShapeKind kind;
    int index;  // position in the shape list
  };

  struct LooseShape {
    const Shape* shape;
    int index;
  };

  static bool hits(const Primitive& p, const Vec3f& orig, const Vec3f& dir, float& t);
  // Turns the binary subtree at nodes[index] into wide nodes, appended depth
  // first; returns the first one's position.
  std::uint32_t collapse(const Node* nodes, std::uint32_t index);
  // Tests the grazing members nearly parallel to dir; true when on_hit
  // asked to stop.
  template <typename OnHit>
  bool test_grazing(const Vec3f& orig, const Vec3f& dir, OnHit on_hit) const;
  // For a direction the tree's bounds do not cover (zero, not finite, or
  // longer than a unit vector), calls on_hit(index, distance) for each shape
  // it can hit and returns true; false for every other direction.
  template <typename OnHit>
  bool search_without_tree(const Vec3f& orig, const Vec3f& dir, OnHit on_hit) const;
  // Calls on_hit(index, distance) for every primitive hit in a box the
  // ray enters below limit, which on_hit may lower; stops when it returns true.
  // Nearest first visits the entered children nearest first and skips those
  // the lowered limit has passed; otherwise they are visited in any order.
  template <bool kNearestFirst, typename OnHit>
  void traverse(const Vec3f& orig, const Vec3f& dir, float& limit, OnHit on_hit) const;

  std::vector<WideNode> wide_nodes;   // depth first, the root first
  std::vector<Primitive> primitives;  // in leaf order
  std::vector<LooseShape> loose;      // outside the tree, in list order
  GrazingIndex grazing;
  std::vector<std::uint32_t> spheres;  // positions in primitives
  const std::vector<std::unique_ptr<Shape>>* shape_list = nullptr;
  bool is_built = false;
};

}  // namespace lumivex
