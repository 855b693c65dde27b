#include "render_job.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>

#include "obj_loader.h"
#include "ray_caster.h"
#include "scene_materials.h"

namespace lumivex {

namespace {

// Limits that keep a hostile scene file from exhausting memory or the stack:
// the text parser recurses once per nested message.
constexpr std::int64_t kMaxSceneFileBytes = std::int64_t{64} << 20;
constexpr int kMaxSceneNesting = 100;

// Python reads the captured descriptors, not our buffers: whatever was printed
// must be out before the call returns, by any path.
struct FlushStdoutOnExit {
  ~FlushStdoutOnExit() { std::cout.flush(); }
};

struct ParseError {
  int line;
  int column;
  std::string reason;
};

// Keeps the parser's complaints instead of letting the library log them, so
// they can be reported with the file name and turned into the raised error.
class ParseErrorCollector : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string& message) override {
    // The tokenizer counts from zero; editors count from one.
    errors.push_back(ParseError{line + 1, column + 1, message});
  }

  std::vector<ParseError> errors;
};

// report is the parser's or the system's account, one line per complaint.
[[noreturn]] void fail_to_read(const std::string& path, const std::string& report,
                               const std::string& reason) {
  std::cout.flush();
  std::cerr << report << "Failed to parse scene" << std::endl;
  throw std::runtime_error("Failed to read scene file '" + path + "': " + reason);
}

// Fills holder.parsed from the file at holder.path. A file that cannot be read
// to the end raises; one that only lacks required fields is reported and kept,
// since stored scenes may rely on the defaults of the fields they leave out.
void parse_scene_file(SceneHolder& holder) {
  std::ifstream file(holder.path);
  if (!file.is_open()) {
    const std::string reason = std::strerror(errno);
    fail_to_read(holder.path, holder.path + ": " + reason + "\n", reason);
  }

  google::protobuf::io::IstreamInputStream file_input(&file);
  // One byte past the limit tells a file at the limit from a larger one.
  google::protobuf::io::LimitingInputStream input(&file_input, kMaxSceneFileBytes + 1);
  ParseErrorCollector collector;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&collector);
  parser.SetRecursionLimit(kMaxSceneNesting);
  // Missing required fields are told apart from unreadable text below.
  parser.AllowPartialMessage(true);
  const bool read_to_end = parser.Parse(&input, holder.parsed.get());

  if (file.bad()) {
    const std::string reason = std::strerror(errno);
    fail_to_read(holder.path, holder.path + ": " + reason + "\n", reason);
  }
  if (input.ByteCount() > kMaxSceneFileBytes) {
    const std::string reason =
        "the file is larger than " + std::to_string(kMaxSceneFileBytes >> 20) + " MiB";
    fail_to_read(holder.path, holder.path + ": " + reason + "\n", reason);
  }
  if (!read_to_end) {
    std::ostringstream report;
    for (const ParseError& error : collector.errors)
      report << holder.path << ":" << error.line << ":" << error.column << ": " << error.reason
             << '\n';
    std::ostringstream reason;
    if (collector.errors.empty()) {
      reason << "the text cannot be parsed";
    } else {
      const ParseError& first = collector.errors.front();
      reason << "line " << first.line << ", column " << first.column << ": " << first.reason;
    }
    fail_to_read(holder.path, report.str(), reason.str());
  }

  if (!holder.parsed->IsInitialized()) {
    std::vector<std::string> missing;
    holder.parsed->FindInitializationErrors(&missing);
    std::cout.flush();
    std::cerr << holder.path << ": missing required fields:";
    const char* separator = " ";
    for (const std::string& field : missing) {
      std::cerr << separator << field;
      separator = ", ";
    }
    std::cerr << "\nFailed to parse scene" << std::endl;
  }
}

Vec3f to_vec3f(const Scene_Pos& pos) { return Vec3f(pos.x(), pos.y(), pos.z()); }

void load_scene_config(SceneHolder& holder) {
  const Scene& scene = holder.scene;
  holder.width = scene.width();
  holder.height = scene.height();
  holder.show_checkerboard = scene.show_checkerboard();
  holder.show_elapsed_time = scene.show_elapsed_time();
  if (scene.has_ambient_light()) ambient_level = scene.ambient_light();
  if (scene.has_background_color()) {
    const Scene_Color& color = scene.background_color();
    holder.background_color =
        Vec3f(static_cast<float>(color.r()) / 255.0f, static_cast<float>(color.g()) / 255.0f,
              static_cast<float>(color.b()) / 255.0f);
  }
}

template <typename ShapeMessage>
Material material_of(const ShapeMessage& message) {
  return SelectMaterial(message.custom_material_enabled(), message.custom_material(),
                        message.material());
}

// Returns the triangles of the scene's meshes with this one's, mesh_triangles
// being those of the meshes loaded before.
std::size_t load_obj(const Scene_Obj& entry, std::size_t mesh_triangles,
                     std::vector<std::unique_ptr<Shape>>& shapes) {
  const Vec3f translation =
      entry.has_translation() ? to_vec3f(entry.translation()) : Vec3f(0.0f, 0.0f, 0.0f);
  return append_obj_shapes(entry.fname().c_str(), translation, material_of(entry), shapes,
                           mesh_triangles);
}

}  // namespace

Image RenderSceneToImage(const char* path, const StopRequested& stop_requested) {
  if (path == nullptr) throw std::logic_error("No scene file path given");
  FlushStdoutOnExit flush_stdout;

  SceneHolder holder;
  holder.path = path;
  const auto start = std::chrono::system_clock::now();

  std::cout << "Loading proto file\n";
  parse_scene_file(holder);

  std::cout << "Loading scene config\n";
  holder.scene.CopyFrom(*holder.parsed);
  const Scene& scene = holder.scene;
  load_scene_config(holder);

  std::cout << "Loading lights\n";
  for (const Scene_Light& light : scene.light())
    holder.lights.push_back(Light{to_vec3f(light.position()), light.intensity()});

  std::cout << "Loading spheres\n";
  for (const Scene_Sphere& sphere : scene.sphere())
    holder.shapes.push_back(std::make_unique<Sphere>(to_vec3f(sphere.position()),
                                                     material_of(sphere), sphere.radius()));

  std::cout << "Loading triangles\n";
  for (const Scene_Triangle& triangle : scene.triangle())
    holder.shapes.push_back(
        std::make_unique<Triangle>(to_vec3f(triangle.p0()), to_vec3f(triangle.p1()),
                                   to_vec3f(triangle.p2()), material_of(triangle)));

  std::cout << "Loading rectangles\n";
  for (const Scene_Rectangle& rectangle : scene.rectangle())
    holder.shapes.push_back(std::make_unique<Rectangle>(
        to_vec3f(rectangle.p0()), to_vec3f(rectangle.p1()), to_vec3f(rectangle.p2()),
        to_vec3f(rectangle.p3()), material_of(rectangle)));

  std::cout << "Loading .obj files\n";
  std::size_t mesh_triangles = 0;
  for (const Scene_Obj& entry : scene.obj())
    mesh_triangles = load_obj(entry, mesh_triangles, holder.shapes);

  Render render(holder.width, holder.height, Vec3f(0.0f, 0.0f, 0.0f), holder.lights);
  render.show_checkerboard = holder.show_checkerboard;
  if (scene.has_background_color()) render.background_color = holder.background_color;

  std::cout << "Rendering\n";
  render.RenderSceneMultiThread(std::move(holder.shapes), stop_requested);

  if (scene.savefile()) {
    std::cout << "\nSaving file as " << scene.fname() << "\n";
    render.SaveImage(scene.fname(), stop_requested);
  }
  std::cout << "Done\n";

  const auto end = std::chrono::system_clock::now();
  if (holder.show_elapsed_time) {
    const std::int64_t elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    std::cout << "Completed " << scene.width() << "x" << scene.height() << " image in "
              << elapsed_ms << " ms\n";
  }
  return std::move(render.image);
}

void RenderScene(const char* path) { RenderSceneToImage(path, {}); }

}  // namespace lumivex
