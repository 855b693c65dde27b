/*
 * Turns a scene from a file, text, JSON or saved state into a LoadedScene, then sets up a Render
 * for each frame asked of it. The from_ factories parse into a Scene message and pass it to the
 * private constructor with a source name for errors and a function that fetches OBJ bytes. The
 * constructor checks the camera and sampling, then fills the lights and shapes. Both kinds of
 * render go through renderer(), which builds the shared hierarchy on first use and gives the frame
 * raw pointers to the scene's ambient level, shapes and hierarchy. The LoadedScene must therefore
 * outlive its frames, and its shapes must not change afterwards.
 */
#include "loaded_scene.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include "obj_loader.h"
#include "scene_camera.h"
#include "scene_materials.h"
#include "scene_meshes.h"
#include "thread_pool.h"

namespace lumivex {

namespace {

// How errors found after parsing name a scene that comes from no file.
const char* const kTextSource = "scene text";
const char* const kMappingSource = "scene mapping";

Vec3f to_vec3f(const Scene_Pos& pos) { return Vec3f(pos.x(), pos.y(), pos.z()); }

// A template because each shape message is its own generated class; any message with these three
// accessors will do.
template <typename ShapeMessage>
Material material_of(const ShapeMessage& message) {
  return SelectMaterial(message.custom_material_enabled(), message.custom_material(),
                        message.material());
}

// Calling an empty std::function throws, so the test lets a caller pass {} for no reports, as the
// LoadedScene constructor does.
void report(const StageReport& stage, const char* message) {
  if (stage) stage(message);
}

// The text parser recurses once per nested message.
constexpr int kMaxSceneNesting = 100;

// Keeps the parser's complaints instead of letting the library log them.
class ParseErrorCollector : public google::protobuf::io::ErrorCollector {
 public:
  explicit ParseErrorCollector(std::vector<SceneTextError>& errors) : errors(errors) {}

  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string& message) override {
    // The tokenizer counts from zero; editors count from one.
    errors.push_back(SceneTextError{line + 1, column + 1, message});
  }

 private:
  // Held by reference, so the vector must outlive the collector; complaints are added after
  // whatever it already holds.
  std::vector<SceneTextError>& errors;
};

// what names the scene's source in messages, such as "scene file 'a.txt'".
Scene parse_text_or_raise(const std::string& text, const std::string& what) {
  // The stream reads text in place without copying it, so text must stay alive and unchanged until
  // parsing ends.
  google::protobuf::io::ArrayInputStream input(text.data(), static_cast<int>(text.size()));
  Scene scene;
  std::vector<SceneTextError> errors;
  if (!parse_scene_text(input, scene, errors))
    throw std::runtime_error("Failed to read " + what + ": " + describe_first(errors));
  return scene;
}

std::string read_scene_file(const std::string& path) {
  // Builds the exception but leaves the throw to the caller, so each exit from the function stays
  // visible where it happens.
  const auto fail = [&path](const std::string& reason) {
    return std::runtime_error("Failed to read scene file '" + path + "': " + reason);
  };
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) throw fail(std::strerror(errno));
  // Read a chunk at a time: a named device such as /dev/zero never ends.
  std::string text;
  char chunk[1 << 16];
  // The last, short read sets the fail state yet still delivers bytes, which gcount() reveals. A
  // file of 100000 bytes gives 65536, then 34464 with the stream failed, then 0, which ends the
  // loop.
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(file.gcount()));
    // Tested after each chunk, so text passes the cap by at most one chunk before the throw. A
    // file of exactly 64 MiB is accepted; the shift by 20 turns the byte count into the 64 of the
    // message.
    if (static_cast<std::int64_t>(text.size()) > kMaxSceneFileBytes)
      throw fail("the file is larger than " + std::to_string(kMaxSceneFileBytes >> 20) + " MiB");
  }
  // Reaching the end of the file also sets the fail bit, so only the bad bit tells a read error
  // from a normal end.
  if (file.bad()) throw fail(std::strerror(errno));
  return text;
}

// The JSON parser's complaint with the field's path in front, as in
// "obj[2]: missing field fname" or "light[0].bar: Cannot find field.".
std::string json_complaint(const std::string& message) {
  // An empty path leaves just the separator in front, which is dropped.
  if (message.rfind(": ", 0) == 0) return message.substr(2);
  if (message.empty() || message[0] != '(') return message;
  // A path comes wrapped in parentheses. Text that does not fit the expected shapes is returned
  // unchanged, so no complaint is lost.
  const std::size_t close = message.find(')');
  if (close == std::string::npos) return message;
  const std::string path = message.substr(1, close - 1);
  const std::string rest = message.substr(close + 1);
  // "(obj[2]): missing field fname" has the path "obj[2]" and the rest ": missing field fname",
  // which join as they are.
  if (rest.rfind(": ", 0) == 0) return path + rest;
  // "(light[0]) bar: Cannot find field." names a field inside the path, so the space becomes a
  // dot: "light[0].bar: Cannot find field."
  if (rest.rfind(" ", 0) == 0) return path + "." + rest.substr(1);
  return message;
}

// Every required field must be given: a mapping has no older files to keep
// reading.
void parse_json(const std::string& json, const std::string& what,
                google::protobuf::Message& message) {
  // With the default options a field name the message does not have is an error, so a misspelt
  // name is not passed over.
  const auto status = google::protobuf::util::JsonStringToMessage(json, &message);
  if (!status.ok())
    throw std::runtime_error("Failed to read " + what + ": " +
                             json_complaint(std::string(status.message())));
  std::vector<std::string> missing;
  // Collects the paths of unset required fields, nested ones included; only the first is reported.
  message.FindInitializationErrors(&missing);
  if (!missing.empty())
    throw std::runtime_error("Failed to read " + what + ": " + missing.front() + ": missing field");
}

}  // namespace

bool parse_scene_text(google::protobuf::io::ZeroCopyInputStream& input, Scene& scene,
                      std::vector<SceneTextError>& errors) {
  ParseErrorCollector collector(errors);
  google::protobuf::TextFormat::Parser parser;
  // The parser keeps this pointer, so the collector has to live until Parse returns.
  parser.RecordErrorsTo(&collector);
  // Text nested deeper than this makes Parse fail with a complaint instead of using up the stack.
  parser.SetRecursionLimit(kMaxSceneNesting);
  // Missing required fields are the caller's to judge.
  parser.AllowPartialMessage(true);
  // Parse clears scene before reading, so nothing set in it earlier survives. After a false result
  // its contents are not to be relied on.
  return parser.Parse(&input, &scene);
}

std::string describe_first(const std::vector<SceneTextError>& errors) {
  // Covers a failed parse that left no complaint, since front() on an empty vector is undefined.
  if (errors.empty()) return "the text cannot be parsed";
  const SceneTextError& first = errors.front();
  std::ostringstream reason;
  reason << "line " << first.line << ", column " << first.column << ": " << first.reason;
  return reason.str();
}

namespace {}  // namespace

// The bytes are shared and const, so a scene and any state taken from it can hold the same copy.
std::shared_ptr<const std::string> read_obj_source(const std::string& fname) {
  return std::make_shared<const std::string>(read_obj_file(fname.c_str()));
}

// Unset fields read as their defaults from the message. The has_ flags are copied as well, so that
// callers can tell an absent value from a given zero.
PictureSettings read_picture_settings(const Scene& scene) {
  PictureSettings settings;
  settings.width = scene.width();
  settings.height = scene.height();
  settings.show_checkerboard = scene.show_checkerboard();
  settings.show_elapsed_time = scene.show_elapsed_time();
  settings.has_ambient_light = scene.has_ambient_light();
  settings.ambient_light = scene.ambient_light();
  settings.triangle_normals = read_triangle_normals(scene);
  settings.has_background_color = scene.has_background_color();
  if (scene.has_background_color()) {
    // Channels are divided by 255, so 255 becomes 1.0 and 51 becomes 0.2.
    const Scene_Color& color = scene.background_color();
    settings.background_color =
        Vec3f(static_cast<float>(color.r()) / 255.0f, static_cast<float>(color.g()) / 255.0f,
              static_cast<float>(color.b()) / 255.0f);
  }
  return settings;
}

// The order of the loops fixes each shape's index, which RenderPasses::shape reports to callers.
// Adding a new kind between two others would shift the indices of all that follow.
void build_scene_objects(const Scene& scene, const std::string& source, const ObjSource& obj_source,
                         const StageReport& stage, std::vector<Light>& lights,
                         std::vector<std::unique_ptr<Shape>>& shapes) {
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
  for (int i = 0; i < scene.obj_size(); ++i) {
    const Scene_Obj& entry = scene.obj(i);
    // Options are read before the file is fetched, so a bad entry fails without its OBJ being
    // read. The index i and source let the error say which entry it was.
    const MeshOptions options = read_mesh_options(entry, i, source);
    // This pointer keeps the bytes alive while they are parsed, even if obj_source keeps none
    // itself.
    const std::shared_ptr<const std::string> content = obj_source(entry.fname());
    // Takes the count so far and returns the new total, which the next entry starts from.
    mesh_triangles = append_obj_shapes(*content, entry.fname().c_str(), options, material_of(entry),
                                       shapes, mesh_triangles);
  }
}

// Size and ambient level are not copied here: renderer() passes the size to the Render constructor
// and sets the ambient pointer itself.
void apply_picture_settings(const PictureSettings& settings, Render& render) {
  render.show_checkerboard = settings.show_checkerboard;
  render.triangle_normals = settings.triangle_normals;
  // Without a color in the scene, the one render already has stays in place.
  if (settings.has_background_color) render.background_color = settings.background_color;
}

std::unique_ptr<LoadedScene> LoadedScene::from_file(const std::string& path) {
  const std::string source = "scene file '" + path + "'";
  Scene scene = parse_text_or_raise(read_scene_file(path), source);
  // Plain new, because std::make_unique cannot reach the private constructor.
  return std::unique_ptr<LoadedScene>(new LoadedScene(std::move(scene), source, read_obj_source));
}

std::unique_ptr<LoadedScene> LoadedScene::from_text(const std::string& text) {
  Scene scene = parse_text_or_raise(text, kTextSource);
  return std::unique_ptr<LoadedScene>(
      new LoadedScene(std::move(scene), kTextSource, read_obj_source));
}

std::unique_ptr<LoadedScene> LoadedScene::from_json(const std::string& json) {
  Scene scene;
  parse_json(json, kMappingSource, scene);
  return std::unique_ptr<LoadedScene>(
      new LoadedScene(std::move(scene), kMappingSource, read_obj_source));
}

// Every required camera field must be present even though renderer() merges the override into the
// scene's camera; only optional fields may be left out to keep the scene's values.
Scene_Camera LoadedScene::camera_from_json(const std::string& json) {
  Scene_Camera camera;
  parse_json(json, "camera", camera);
  return camera;
}

std::unique_ptr<LoadedScene> LoadedScene::from_state(const std::string& text,
                                                     const ObjFiles& files) {
  Scene scene = parse_text_or_raise(text, kTextSource);
  // Capturing files by reference is sound because the constructor calls this only while it runs
  // and does not store it.
  const ObjSource from_files = [&files](const std::string& fname) {
    const auto file = files.find(fname);
    if (file == files.end())
      throw std::runtime_error("Failed to open the .obj file '" + fname +
                               "': its bytes are not among the scene's files");
    // Hands over a share of the same bytes rather than a copy.
    return file->second;
  };
  return std::unique_ptr<LoadedScene>(new LoadedScene(std::move(scene), kTextSource, from_files));
}

// Members are initialized in the order the class declares them, so message must stay declared
// before settings, which is read from it. The source parameter has been moved from by the time the
// body runs, hence this->source throughout.
LoadedScene::LoadedScene(Scene scene, std::string source, const ObjSource& obj_source)
    : message(std::move(scene)),
      source(std::move(source)),
      settings(read_picture_settings(message)) {
  // A camera or sample count that gives no picture fails here, not at the
  // first render.
  read_camera(message, this->source);
  // As with read_camera above, the result is dropped; the call is made for the error it raises.
  read_antialiasing(message, this->source);
  // Resolved once into a member, because each Render takes a pointer to it.
  ambient = settings.has_ambient_light ? settings.ambient_light : kDefaultAmbientLevel;
  // A file the scene names twice is read once.
  const ObjSource read_once = [this, &obj_source](const std::string& fname) {
    // The lookup inserts a null entry for a new name, and the reference lets the next line fill
    // it. If the fetch throws, construction fails, so no null entry is left in a finished scene.
    std::shared_ptr<const std::string>& content = files[fname];
    if (!content) content = obj_source(fname);
    return content;
  };
  build_scene_objects(message, this->source, read_once, {}, lights, shapes);
}

std::string LoadedScene::to_text() const {
  std::string text;
  google::protobuf::TextFormat::PrintToString(message, &text);
  return text;
}

std::string LoadedScene::to_json() const {
  google::protobuf::util::JsonPrintOptions options;
  // Otherwise names are written in lowerCamelCase, so show_checkerboard would come out as
  // showCheckerboard.
  options.preserve_proto_field_names = true;
  std::string json;
  const auto status = google::protobuf::util::MessageToJsonString(message, &json, options);
  if (!status.ok())
    throw std::runtime_error("Cannot write the scene as a mapping: " + status.ToString());
  return json;
}

std::array<Vec3f, 2> LoadedScene::bounds() const {
  if (shapes.empty()) return {Vec3f(0.0f, 0.0f, 0.0f), Vec3f(0.0f, 0.0f, 0.0f)};
  const float inf = std::numeric_limits<float>::infinity();
  // The box starts inside out, so the first shape replaces both corners. A lone sphere at (1, 2,
  // 3) with radius 2 gives (-1, 0, 1) and (3, 4, 5).
  Vec3f low(inf, inf, inf), high(-inf, -inf, -inf);
  const auto take = [&](const Vec3f& lower, const Vec3f& upper) {
    low = low.cwiseMin(lower);
    high = high.cwiseMax(upper);
  };
  // Each kind of shape needs its own branch here; one without it would be left out of the box
  // without an error.
  for (const std::unique_ptr<Shape>& shape : shapes) {
    if (const auto* sphere = dynamic_cast<const Sphere*>(shape.get())) {
      const Vec3f r(sphere->radius, sphere->radius, sphere->radius);
      take(sphere->position - r, sphere->position + r);
    } else if (const auto* triangle = dynamic_cast<const Triangle*>(shape.get())) {
      // A single point serves as both the lower and the upper corner.
      for (const Vec3f* p : {&triangle->p0, &triangle->p1, &triangle->p2}) take(*p, *p);
    } else if (const auto* rectangle = dynamic_cast<const Rectangle*>(shape.get())) {
      for (const Vec3f* p : {&rectangle->p0, &rectangle->p1, &rectangle->p2, &rectangle->p3})
        take(*p, *p);
    }
  }
  return {low, high};
}

void LoadedScene::build_hierarchy() const {
  // Threads that arrive during the build wait for it to finish, and later calls return at once. If
  // the build throws, the flag stays unset and the next call tries again. The const method can
  // fill hierarchy because both members are mutable.
  std::call_once(hierarchy_built, [this] {
    // Any anchors give the same pictures: those of the scene's own camera
    // and its lights; a frame from elsewhere brings its camera's list.
    const Render own_view(0, 0, read_camera(message, source).position, lights);
    // The 0 by 0 Render above traces nothing; it only supplies the anchors.
    hierarchy.build(shapes, own_view.ray_anchors(), true);
  });
}

std::unique_ptr<Render> LoadedScene::renderer(const RenderOverrides& overrides) const {
  // The picture fields of the scene with this render's overrides, read and
  // checked as the scene's own.
  Scene view;
  // Overrides go into a scratch message so that they pass through the same readers as the scene's
  // own values. Lights and shapes are not copied into it, which keeps the work per frame small.
  view.set_width(overrides.width ? *overrides.width : message.width());
  view.set_height(overrides.height ? *overrides.height : message.height());
  view.set_show_checkerboard(message.show_checkerboard());
  view.set_show_elapsed_time(message.show_elapsed_time());
  view.set_triangle_normals(message.triangle_normals());
  if (message.has_background_color()) *view.mutable_background_color() = message.background_color();
  // The override's fields replace the scene camera's; the others stay.
  if (message.has_camera()) *view.mutable_camera() = message.camera();
  if (overrides.camera) view.mutable_camera()->MergeFrom(*overrides.camera);
  // With neither an override nor a scene value the field stays unset, so read_antialiasing sees it
  // as absent rather than as a given number.
  if (overrides.antialiasing)
    view.set_antialiasing(*overrides.antialiasing);
  else if (message.has_antialiasing())
    view.set_antialiasing(message.antialiasing());
  const PictureSettings frame = read_picture_settings(view);
  const CameraView camera = read_camera(view, source);
  const int antialiasing = read_antialiasing(view, source);

  auto render = std::make_unique<Render>(frame.width, frame.height, camera.position, lights);
  apply_picture_settings(frame, *render);
  render->fov = camera.fov;
  render->axes = camera.axes;
  render->antialiasing = antialiasing;
  // Points at this scene's own level, which is how scenes with different levels can render at the
  // same time.
  render->ambient = &ambient;
  // Has to come before camera_list() is called on the hierarchy below. A frame from the scene's
  // own camera position skips that call, since the hierarchy was built with that camera's anchors.
  build_hierarchy();
  render->traced_shapes = &shapes;
  render->traced_bvh = &hierarchy;
  // Only the camera's own grazing list is made for each frame.
  if (!(camera.position == read_camera(message, source).position))
    render->camera_list =
        std::make_unique<const GrazingIndex::AnchoredList>(hierarchy.camera_list(camera.position));
  return render;
}

Image LoadedScene::render(const RenderOverrides& overrides, bool progress,
                          const StopRequested& stop_requested) const {
  const std::unique_ptr<Render> frame = renderer(overrides);
  frame->show_progress = progress;
  frame->RenderFrame(stop_requested);
  // The unique_ptr is const but the Render it owns is not, so the image can be moved out instead
  // of copied before the frame is destroyed.
  return std::move(frame->image);
}

// Casts one ray per pixel whatever the antialiasing value, though renderer() still checks that
// value.
RenderPasses LoadedScene::render_passes(const RenderOverrides& overrides) const {
  const std::unique_ptr<Render> frame = renderer(overrides);
  RenderPasses passes;
  passes.width = frame->width;
  passes.height = frame->height;
  // The cast comes before the multiplication, so the product is formed in size_t and not in int.
  const std::size_t pixels = static_cast<std::size_t>(frame->width) * frame->height;
  // A depth, a normal and a shape: 20 bytes a pixel, held to a frame's limit.
  if (static_cast<std::int64_t>(pixels) > Image::kMaxBytes / 20)
    throw FrameTooLarge(frame->width, frame->height);
  // All three arrays reach full size before the threads start, so workers only write elements and
  // none can move.
  passes.depth.resize(pixels);
  passes.normal.resize(3 * pixels);
  passes.shape.resize(pixels);
  const float d = frame->image_plane_depth();
  const auto rows = static_cast<std::size_t>(frame->height);
  const std::size_t part_count = parts_for(rows, 1);
  run_in_parallel(part_count, [&](std::size_t part) {
    // A part ends where the next begins, so the parts cover the rows without gap or overlap.
    const std::size_t end = part_begin(rows, part + 1, part_count);
    for (std::size_t row = part_begin(rows, part, part_count); row < end; ++row)
      for (int x = 0; x < frame->width; ++x) {
        // In a frame 4 pixels wide, row 2 and x 1 give i = 9, with the normal at 27 to 29. No two
        // parts share a row, so their writes need no lock.
        const std::size_t i = row * static_cast<std::size_t>(frame->width) + x;
        const Render::CameraHit hit =
            frame->camera_hit(frame->pixel_direction(x, static_cast<int>(row), d));
        passes.depth[i] = hit.depth;
        for (int a = 0; a < 3; ++a) passes.normal[3 * i + a] = hit.normal[a];
        passes.shape[i] = hit.shape;
      }
  });
  return passes;
}

}  // namespace lumivex
