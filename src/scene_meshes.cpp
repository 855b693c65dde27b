/*
 * Reads how a mesh entry is placed and smoothed, and how the scene turns its triangle normals.
 * read_mesh_options starts from default options and replaces translation and rotation only where
 * the entry has them, while scale and smooth are copied either way. An unusable scale or angle
 * throws, naming the field.
 */
#include "scene_meshes.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace lumivex {

namespace {

[[noreturn]] void refuse(const std::string& source, const std::string& field, float value,
                         const char* requirement) {
  std::ostringstream message;
  message << "Invalid mesh placement in " << source << ": " << field << " is " << value
          << "; it must be " << requirement;
  throw std::runtime_error(message.str());
}

}  // namespace

MeshOptions read_mesh_options(const Scene_Obj& entry, int index, const std::string& source) {
  // Prefix for error texts: index 2 and a bad y angle give obj[2].rotation.y.
  const std::string field = "obj[" + std::to_string(index) + "].";
  MeshOptions options;
  Placement& placement = options.placement;
  if (entry.has_translation()) {
    const Scene_Pos& t = entry.translation();
    placement.translation = Vec3f(t.x(), t.y(), t.z());
  }
  placement.scale = entry.scale();
  if (!(std::isfinite(placement.scale) && placement.scale > 0.0f))
    refuse(source, field + "scale", placement.scale, "finite and greater than 0");
  if (entry.has_rotation()) {
    const Scene_Pos& r = entry.rotation();
    const Vec3f degrees(r.x(), r.y(), r.z());
    const char* const axes[] = {"x", "y", "z"};
    // All three angles are checked before the matrix is built, since one that is not finite has no
    // sine or cosine.
    for (int a = 0; a < 3; ++a) {
      if (!std::isfinite(degrees[a]))
        refuse(source, field + "rotation." + axes[a], degrees[a], "finite");
    }
    placement.rotation = rotation_matrix(degrees);
  }
  options.smooth = entry.smooth();
  return options;
}

TriangleNormals read_triangle_normals(const Scene& scene) {
  switch (scene.triangle_normals()) {
    case Scene_TriangleNormals_as_wound: return TriangleNormals::kAsWound;
    case Scene_TriangleNormals_toward_ray: return TriangleNormals::kTowardRay;
    case Scene_TriangleNormals_z_positive: break;
  }
  // Serves both z_positive and a value that matches no case.
  return TriangleNormals::kZPositive;
}

}  // namespace lumivex
