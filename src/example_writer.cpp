/*
 * Builds a small fixed scene from runtime objects, converts it to a protobuf Scene message and
 * saves it as text that can be edited by hand. GenerateExample drives the steps in order: fill a
 * SceneHolder, export its fields, lights and shapes into the message the same holder carries,
 * print that message, then write it between a header and a commented-out mesh block. Materials
 * leave either as a preset's enum value or as a full custom message, depending on a flag on each
 * shape.
 */
#include "example_writer.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <google/protobuf/text_format.h>

#include "file_output.h"
#include "ray_caster.h"
#include "render_job.h"
#include "scene_materials.h"
#include "shapes.h"

namespace lumivex {

namespace {

// Protobuf text format treats # as the start of a comment, so neither this header nor the mesh
// block below changes the scene that is parsed.
constexpr char kHeader[] =
    "# proto-file: ./../proto/scene.proto \n"
    "# proto-message: Scene\n";

constexpr char kMeshExample[] =
    "\n#Example obj file usage - uncomment to use\n"
    "#obj{\n"
    "#  fname: \"./../obj/duck.obj\"\n"
    "#  translation{\n"
    "#    x: 1\n"
    "#    y: 3\n"
    "#    z: 1\n"
    "#  }\n"
    "#  material: pink_rubber\n"
    "#}\n";

// Runtime colours are on the 0..1 scale, scene colours on 0..255.
std::int32_t to_color_component(float value) { return static_cast<std::int32_t>(value * 255.0f); }

// The example is built the way the render job builds a loaded scene, so that
// exporting it exercises the same runtime objects a render would use.
void build_example(SceneHolder& holder) {
  holder.width = 600;
  holder.height = 300;
  holder.show_checkerboard = true;
  holder.background_color = Vec3f(0.1f, 0.2f, 0.3f);

  holder.lights.push_back(Light{Vec3f(0.0f, 5.0f, 1.0f), 1.25f});
  holder.lights.push_back(Light{Vec3f(4.0f, 6.0f, -7.0f), 0.8f});

  holder.shapes.push_back(std::make_unique<Sphere>(Vec3f(-5.0f, 0.0f, -6.0f), red_plastic, 1.0f));
  holder.shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 0.5f, -4.0f), mirror, 1.5f));
  const Material violet(Vec3f(180.0f, 10.0f, 220.0f), Vec4f(0.9f, 0.1f, 0.0f, 0.0f), 10.0f, 1.0f);
  auto custom_sphere = std::make_unique<Sphere>(Vec3f(-3.0f, 0.0f, -5.0f), violet, 1.0f);
  // This flag alone makes export_material write the material in full; without it the material goes
  // through the preset lookup, which returns ivory when nothing matches.
  custom_sphere->custom_material_enabled = true;
  holder.shapes.push_back(std::move(custom_sphere));
  holder.shapes.push_back(std::make_unique<Rectangle>(
      Vec3f(3.0f, 0.0f, -4.0f), Vec3f(3.0f, 2.0f, -4.0f), Vec3f(4.0f, 1.5f, -4.0f),
      Vec3f(4.0f, 0.0f, -4.0f), orange_rubber));
  holder.shapes.push_back(std::make_unique<Triangle>(
      Vec3f(4.0f, 2.0f, -8.0f), Vec3f(3.0f, 4.0f, -8.0f), Vec3f(5.0f, 4.0f, -8.0f), green_rubber));
}

void set_pos(Scene_Pos* pos, const Vec3f& point) {
  pos->set_x(point.x());
  pos->set_y(point.y());
  pos->set_z(point.z());
}

// A template because the generated sphere, triangle and rectangle messages share these setters by
// name but have no common base that declares them.
template <typename ShapeMessage>
void export_material(const Shape& shape, ShapeMessage* message) {
  if (shape.custom_material_enabled) {
    message->set_custom_material_enabled(true);
    // The message takes ownership of the pointer, so it must not be freed here.
    message->set_allocated_custom_material(CustomFromMaterial(shape.material));
  } else {
    message->set_material(TypeFromMaterial(shape.material));
  }
}

void export_shape(const Shape& shape, Scene& output) {
  // The casts below are unchecked, so kind() must agree with the object's real type. A kind
  // without a case adds nothing to the output.
  switch (shape.kind()) {
    case ShapeKind::kSphere: {
      const auto& sphere = static_cast<const Sphere&>(shape);
      Scene_Sphere* message = output.add_sphere();
      set_pos(message->mutable_position(), sphere.position);
      message->set_radius(sphere.radius);
      export_material(shape, message);
      break;
    }
    case ShapeKind::kTriangle: {
      const auto& triangle = static_cast<const Triangle&>(shape);
      Scene_Triangle* message = output.add_triangle();
      set_pos(message->mutable_p0(), triangle.p0);
      set_pos(message->mutable_p1(), triangle.p1);
      set_pos(message->mutable_p2(), triangle.p2);
      export_material(shape, message);
      break;
    }
    case ShapeKind::kRectangle: {
      const auto& rectangle = static_cast<const Rectangle&>(shape);
      Scene_Rectangle* message = output.add_rectangle();
      set_pos(message->mutable_p0(), rectangle.p0);
      set_pos(message->mutable_p1(), rectangle.p1);
      set_pos(message->mutable_p2(), rectangle.p2);
      set_pos(message->mutable_p3(), rectangle.p3);
      export_material(shape, message);
      break;
    }
  }
}

void export_example(const SceneHolder& holder, Scene& output) {
  output.set_width(holder.width);
  output.set_height(holder.height);
  output.set_savefile(true);
  output.set_fname("GeneratedSceneImg.png");
  output.set_ambient_light(ambient_level);
  output.set_show_checkerboard(holder.show_checkerboard);
  Scene_Color* background = output.mutable_background_color();
  // The conversion truncates: the example background of 0.1, 0.2, 0.3 becomes 25, 51, 76.
  background->set_r(to_color_component(holder.background_color.x()));
  background->set_g(to_color_component(holder.background_color.y()));
  background->set_b(to_color_component(holder.background_color.z()));

  for (const Light& light : holder.lights) {
    Scene_Light* message = output.add_light();
    set_pos(message->mutable_position(), light.position);
    message->set_intensity(light.intensity);
  }
  // Each kind of shape goes to its own repeated field, so the order of holder.shapes survives only
  // within a kind.
  for (const auto& shape : holder.shapes) export_shape(*shape, output);
}

}  // namespace

Scene_MaterialType TypeFromMaterial(const Material& material) {
  // Both ends are included, and the lowest enum value wins if two presets compare equal.
  for (int value = Scene::MaterialType_MIN; value <= Scene::MaterialType_MAX; ++value) {
    const auto type = static_cast<Scene_MaterialType>(value);
    if (MaterialFromType(type) == material) return type;
  }
  return Scene::ivory;
}

Scene_Material* CustomFromMaterial(const Material& material) {
  // Held by a unique_ptr so that an exception while filling it frees it; release() at the end
  // hands ownership to the caller.
  auto custom = std::make_unique<Scene_Material>();
  Scene_Material_Color_diff* color = custom->mutable_color();
  color->set_r(to_color_component(material.diffuse_color.x()));
  color->set_g(to_color_component(material.diffuse_color.y()));
  color->set_b(to_color_component(material.diffuse_color.z()));
  Scene_Material_Albedo* albedo = custom->mutable_albedo();
  albedo->set_a0(material.albedo[0]);
  albedo->set_a1(material.albedo[1]);
  albedo->set_a2(material.albedo[2]);
  albedo->set_a3(material.albedo[3]);
  custom->set_specular_comp(material.specular_exponent);
  custom->set_refractive_index(material.refractive_index);
  return custom.release();
}

void GenerateExample(const char* path) {
  if (path == nullptr) throw std::logic_error("No path given for the example scene file");

  SceneHolder holder;
  build_example(holder);
  // The holder is read while its own output member is written, which works because export_example
  // never reads holder.output.
  export_example(holder, holder.output);

  std::string printed;
  // Printed in full before the file is touched, so a failure here leaves whatever is at path as it
  // was.
  if (!google::protobuf::TextFormat::PrintToString(holder.output, &printed))
    throw std::runtime_error("Failed to print the example scene");
  write_file_atomically(path, kHeader + printed + kMeshExample, "scene file");
  std::cout << "Done" << std::endl;
}

}  // namespace lumivex
