#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "renderer.h"
#include "scene.pb.h"
#include "shapes.h"
#include "vector_math.h"

namespace lumivex {

// What a scene says about its picture, apart from its lights and shapes.
struct PictureSettings {
  int width = 0;
  int height = 0;
  bool show_checkerboard = false;
  bool show_elapsed_time = true;
  bool has_background_color = false;
  // In 0..1 units, unclamped.
  Vec3f background_color{0.0f, 0.0f, 0.0f};
  bool has_ambient_light = false;
  float ambient_light = 0.0f;
};

// The bytes of the OBJ file a scene names, given the name as written there.
using ObjSource = std::function<std::shared_ptr<const std::string>(const std::string& fname)>;
// Reads each file from disk as it is asked for.
std::shared_ptr<const std::string> read_obj_source(const std::string& fname);

// Told the message of each stage of building a scene as it begins.
using StageReport = std::function<void(const char* stage)>;

PictureSettings read_picture_settings(const Scene& scene);

// Appends the scene's lights, in file order, and its shapes in the order the
// renderer lists them: spheres, triangles, rectangles, then each OBJ entry's
// triangles and rectangles. Raises on the first file or shape that fails;
// what was appended before stays.
void build_scene_objects(const Scene& scene, const ObjSource& obj_source, const StageReport& stage,
                         std::vector<Light>& lights, std::vector<std::unique_ptr<Shape>>& shapes);

// Gives render the settings that are the renderer's to keep.
void apply_picture_settings(const PictureSettings& settings, Render& render);

}  // namespace lumivex
