#include "loaded_scene.h"

#include <cstddef>
#include <utility>

#include "obj_loader.h"
#include "scene_materials.h"

namespace lumivex {

namespace {

Vec3f to_vec3f(const Scene_Pos& pos) { return Vec3f(pos.x(), pos.y(), pos.z()); }

template <typename ShapeMessage>
Material material_of(const ShapeMessage& message) {
  return SelectMaterial(message.custom_material_enabled(), message.custom_material(),
                        message.material());
}

void report(const StageReport& stage, const char* message) {
  if (stage) stage(message);
}

}  // namespace

std::shared_ptr<const std::string> read_obj_source(const std::string& fname) {
  return std::make_shared<const std::string>(read_obj_file(fname.c_str()));
}

PictureSettings read_picture_settings(const Scene& scene) {
  PictureSettings settings;
  settings.width = scene.width();
  settings.height = scene.height();
  settings.show_checkerboard = scene.show_checkerboard();
  settings.show_elapsed_time = scene.show_elapsed_time();
  settings.has_ambient_light = scene.has_ambient_light();
  settings.ambient_light = scene.ambient_light();
  settings.has_background_color = scene.has_background_color();
  if (scene.has_background_color()) {
    const Scene_Color& color = scene.background_color();
    settings.background_color =
        Vec3f(static_cast<float>(color.r()) / 255.0f, static_cast<float>(color.g()) / 255.0f,
              static_cast<float>(color.b()) / 255.0f);
  }
  return settings;
}

void build_scene_objects(const Scene& scene, const ObjSource& obj_source, const StageReport& stage,
                         std::vector<Light>& lights, std::vector<std::unique_ptr<Shape>>& shapes) {
  report(stage, "Loading lights");
  for (const Scene_Light& light : scene.light())
    lights.push_back(Light{to_vec3f(light.position()), light.intensity()});

  report(stage, "Loading spheres");
  for (const Scene_Sphere& sphere : scene.sphere())
    shapes.push_back(std::make_unique<Sphere>(to_vec3f(sphere.position()), material_of(sphere),
                                              sphere.radius()));

  report(stage, "Loading triangles");
  for (const Scene_Triangle& triangle : scene.triangle())
    shapes.push_back(std::make_unique<Triangle>(to_vec3f(triangle.p0()), to_vec3f(triangle.p1()),
                                                to_vec3f(triangle.p2()), material_of(triangle)));

  report(stage, "Loading rectangles");
  for (const Scene_Rectangle& rectangle : scene.rectangle())
    shapes.push_back(std::make_unique<Rectangle>(to_vec3f(rectangle.p0()), to_vec3f(rectangle.p1()),
                                                 to_vec3f(rectangle.p2()), to_vec3f(rectangle.p3()),
                                                 material_of(rectangle)));

  report(stage, "Loading .obj files");
  // The cap on mesh triangles is for the scene's meshes together.
  std::size_t mesh_triangles = 0;
  for (const Scene_Obj& entry : scene.obj()) {
    const Vec3f translation =
        entry.has_translation() ? to_vec3f(entry.translation()) : Vec3f(0.0f, 0.0f, 0.0f);
    const std::shared_ptr<const std::string> content = obj_source(entry.fname());
    mesh_triangles = append_obj_shapes(*content, entry.fname().c_str(), translation,
                                       material_of(entry), shapes, mesh_triangles);
  }
}

void apply_picture_settings(const PictureSettings& settings, Render& render) {
  render.show_checkerboard = settings.show_checkerboard;
  if (settings.has_background_color) render.background_color = settings.background_color;
}

}  // namespace lumivex
