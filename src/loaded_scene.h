#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream.h>

#include "bvh.h"

#include "renderer.h"
#include "scene.pb.h"
#include "shapes.h"
#include "vector_math.h"

namespace lumivex {

// Keeps a hostile scene file from exhausting memory.
constexpr std::int64_t kMaxSceneFileBytes = std::int64_t{64} << 20;

// A complaint of the scene text parser, its line and column counted from one.
struct SceneTextError {
  int line;
  int column;
  std::string reason;
};

// Parses the text format from input into scene, missing required fields
// allowed; records the parser's complaints in errors. True when the text was
// read to its end.
bool parse_scene_text(google::protobuf::io::ZeroCopyInputStream& input, Scene& scene,
                      std::vector<SceneTextError>& errors);
// "line L, column C: reason" for the first complaint.
std::string describe_first(const std::vector<SceneTextError>& errors);

// What a scene says about its picture, apart from its lights and shapes.
struct PictureSettings {
  int width = 0;
  int height = 0;
  bool show_checkerboard = false;
  bool show_elapsed_time = true;
  TriangleNormals triangle_normals = TriangleNormals::kZPositive;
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
// triangles and rectangles. Raises on the first file or shape that fails,
// naming source (such as "scene file 'a.txt'") for a field that fails; what was appended
// before stays.
void build_scene_objects(const Scene& scene, const std::string& source, const ObjSource& obj_source,
                         const StageReport& stage, std::vector<Light>& lights,
                         std::vector<std::unique_ptr<Shape>>& shapes);

// Gives render the settings that are the renderer's to keep.
void apply_picture_settings(const PictureSettings& settings, Render& render);

// What one render of a loaded scene asks for in place of the scene's own
// values.
struct RenderOverrides {
  std::optional<Scene_Camera> camera;
  std::optional<int> width;
  std::optional<int> height;
  std::optional<int> antialiasing;
};

// For the camera ray through each pixel centre, row by row from the top:
// what it meets first.
struct RenderPasses {
  int width = 0;
  int height = 0;
  // Along the ray; infinite where nothing is hit below the far limit.
  std::vector<float> depth;
  // Three floats a pixel, the normal shading takes; zero where nothing is hit.
  std::vector<float> normal;
  // The shape's place in the shape list, Render::kFloor or Render::kNothing.
  std::vector<std::int32_t> shape;
};

// A scene read once and rendered many times: its OBJ files are read and its
// shapes built at construction, the hierarchy at the first render, and each
// render only lays out its own frame. Renders never read or write the
// process-wide ambient level, print nothing unless asked, and may run on
// several threads at once.
class LoadedScene {
 public:
  // The bytes of the OBJ files the scene read, by the names it gives them.
  using ObjFiles = std::map<std::string, std::shared_ptr<const std::string>>;

  // Errors name the file and line, or for JSON the field.
  static std::unique_ptr<LoadedScene> from_file(const std::string& path);
  static std::unique_ptr<LoadedScene> from_text(const std::string& text);
  // Field names as in the text format; enum values by name. Missing
  // required fields are an error.
  static std::unique_ptr<LoadedScene> from_json(const std::string& json);
  // A camera for RenderOverrides, from JSON as from_json reads the scene's.
  static Scene_Camera camera_from_json(const std::string& json);
  // From what to_text() and obj_files() give, reading no file.
  static std::unique_ptr<LoadedScene> from_state(const std::string& text, const ObjFiles& files);

  LoadedScene(const LoadedScene&) = delete;
  LoadedScene& operator=(const LoadedScene&) = delete;

  // The frame, as RenderSceneToImage renders the scene at this scene's
  // ambient level (0.05 unless it gives one); saves nothing.
  Image render(const RenderOverrides& overrides, bool progress,
               const StopRequested& stop_requested) const;
  RenderPasses render_passes(const RenderOverrides& overrides) const;
  // Builds the hierarchy now, as the first render would; once for the
  // scene's life, whatever threads ask.
  void build_hierarchy() const;

  const Scene& scene() const { return message; }
  std::string to_text() const;
  // The scene as from_json reads it: field names as in the text format,
  // enum values by name, fields left out absent.
  std::string to_json() const;
  const ObjFiles& obj_files() const { return files; }
  int width() const { return settings.width; }
  int height() const { return settings.height; }
  std::size_t shape_count() const { return shapes.size(); }
  // The min and max corners over every shape; zero for a scene without any.
  std::array<Vec3f, 2> bounds() const;

 private:
  // source names the scene in errors found after parsing.
  LoadedScene(Scene scene, std::string source, const ObjSource& obj_source);
  // The renderer for one frame, tracing through the hierarchy, built on the
  // first call.
  std::unique_ptr<Render> renderer(const RenderOverrides& overrides) const;

  Scene message;
  std::string source;
  ObjFiles files;
  PictureSettings settings;
  float ambient;
  std::vector<Light> lights;
  std::vector<std::unique_ptr<Shape>> shapes;
  mutable std::once_flag hierarchy_built;
  mutable Bvh hierarchy;
};

}  // namespace lumivex
