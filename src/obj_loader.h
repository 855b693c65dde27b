#pragma once

#include <array>
#include <vector>

#include <Eigen/Core>

#include "material.h"
#include "shapes.h"
#include "vector_math.h"

namespace lumivex {

// Reads the vertices and faces of a Wavefront OBJ file and builds one Triangle
// or Rectangle per face, placed at a translation and dressed in one material.
class ObjLoader {
 public:
  void load(const char* fname, const Vec3f& translation, const Material& material);

  std::vector<Vec3f> vertices;                           // as read, without the translation
  std::vector<std::array<int, 3>> triangle_faces;        // zero-based vertex indices
  std::vector<Eigen::Matrix<int, 4, 1>> quad_faces;      // zero-based vertex indices
  std::vector<Triangle> triangles;
  std::vector<Rectangle> rectangles;
};

}  // namespace lumivex
