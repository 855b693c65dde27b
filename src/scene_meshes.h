#pragma once

#include <string>

#include "obj_loader.h"
#include "scene.pb.h"
#include "shapes.h"

namespace lumivex {

// How the obj entry numbered index of a scene is placed and shaded. A scale
// that is not finite and above 0, or a rotation angle that is not finite,
// raises std::runtime_error naming source (such as "scene file 'a.txt'") and the field.
MeshOptions read_mesh_options(const Scene_Obj& entry, int index, const std::string& source);

// How the scene turns the normals of its triangles and rectangles.
TriangleNormals read_triangle_normals(const Scene& scene);

}  // namespace lumivex
