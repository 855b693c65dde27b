#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "material.h"
#include "mesh_placement.h"
#include "shapes.h"
#include "vector_math.h"

namespace lumivex {

// The most triangles the meshes of one scene may hold, a quad counting two.
// A mesh triangle takes up to about 460 bytes at the peak of a render (its
// shape, and the hierarchy while it is built, most when every triangle is
// also filed by its normal; hierarchy_build_bench measures it), so a scene at
// the cap fits in 16 GiB with its frame.
constexpr std::size_t kMaxMeshTriangles = 32'000'000;

// Raised for meshes of more than kMaxMeshTriangles triangles, after reading
// their faces and before building any of their shapes.
class TooManyTriangles : public std::bad_alloc {
 public:
  explicit TooManyTriangles(std::size_t triangle_count);
  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

// Reads the vertices and faces of a Wavefront OBJ file.
class ObjLoader {
 public:
  // Parts of a file smaller than this are not worth a thread of their own.
  static constexpr std::size_t kMinPartBytes = std::size_t{1} << 18;

  // Reads the file, parsing it in parts on every hardware thread, with its
  // vertex normals and the faces' normal numbers when read_normals is set.
  // Keeps the previous content when it raises.
  void load(const char* fname, bool read_normals = false);
  // Reads content, the bytes of the file fname, as load reads the file.
  void load_content(const std::string& content, const char* fname, bool read_normals = false);
  // Parses content, the text of the file fname, split at line boundaries into
  // part_count parts parsed in parallel; the result does not depend on
  // part_count.
  void parse(const std::string& content, const char* fname, unsigned part_count,
             bool read_normals = false);

  // A triangle face counts one, a quad two.
  std::size_t triangle_count() const { return triangle_faces.size() + 2 * quad_faces.size(); }

  std::vector<Vec3f> vertices;                     // as read
  std::vector<std::array<int, 3>> triangle_faces;  // zero-based vertex indices
  std::vector<std::array<int, 4>> quad_faces;      // zero-based vertex indices

  // Read with the normals only, otherwise empty:
  std::vector<Vec3f> normals;  // one per "vn " line, as read
  // Each face's zero-based normal indices, or -1 at every corner of a face
  // whose entries do not all name a normal.
  std::vector<std::array<int, 3>> triangle_face_normals;
  std::vector<std::array<int, 4>> quad_face_normals;
  // One per face in file order: true for the next quad, false for the next
  // triangle.
  std::vector<bool> face_order;
};

// The bytes of the OBJ file fname; raises, naming the file, when it cannot
// be read whole.
std::string read_obj_file(const char* fname);

// How the shapes of a mesh are made from its faces.
struct MeshOptions {
  Placement placement;
  // Shaded with normals at the corners: the faces' own where each of their
  // entries names one, else the normalised sum of the cross products of the
  // placed triangles around each vertex. The mesh must be read with its
  // normals.
  bool smooth = false;
};

// Appends one triangle per triangle face, then one rectangle per quad face of
// mesh, each in file order, made as options say and in material.
void append_shapes(const ObjLoader& mesh, const MeshOptions& options, const Material& material,
                   std::vector<std::unique_ptr<Shape>>& shapes);
// The same for a mesh only moved by translation, and shaded flat.
void append_shapes(const ObjLoader& mesh, const Vec3f& translation, const Material& material,
                   std::vector<std::unique_ptr<Shape>>& shapes);

// Loads the OBJ file fname, with its normals when options ask for smooth
// shading, and appends its shapes as append_shapes does. scene_triangles
// counts the triangles of the meshes appended before; the count with this
// mesh's is returned, or TooManyTriangles raised before any shape is built
// when it passes kMaxMeshTriangles.
std::size_t append_obj_shapes(const char* fname, const MeshOptions& options,
                              const Material& material, std::vector<std::unique_ptr<Shape>>& shapes,
                              std::size_t scene_triangles = 0);
std::size_t append_obj_shapes(const char* fname, const Vec3f& translation, const Material& material,
                              std::vector<std::unique_ptr<Shape>>& shapes,
                              std::size_t scene_triangles = 0);
// The same for content, the bytes of the OBJ file fname.
std::size_t append_obj_shapes(const std::string& content, const char* fname,
                              const MeshOptions& options, const Material& material,
                              std::vector<std::unique_ptr<Shape>>& shapes,
                              std::size_t scene_triangles = 0);

}  // namespace lumivex
