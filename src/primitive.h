#pragma once

// What a leaf of the tree holds: a shape's geometry, copied out of the
// shape list in leaf order.

#include <cstdint>

#include "vector_math.h"

namespace lumivex {

// What a primitive is: a shape's, or a fan of triangles looked up in the
// hierarchy's FanIndex.
enum class PrimitiveKind : std::uint8_t { kSphere, kTriangle, kRectangle, kFan };

// Geometry copied out of a shape, for tests without a virtual call. The
// edges are the differences the shape's own test computes.
struct Primitive {
  Vec3f p0;
  Vec3f e1, e2, e3;  // p1 - p0, p2 - p0, p3 - p0; a sphere's centre is p0
  float radius;
  PrimitiveKind kind;
  int index;  // position in the shape list; a fan's number
};

}  // namespace lumivex
