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

#include <google/protobuf/io/zero_copy_stream_impl.h>

#include "loaded_scene.h"
#include "ray_caster.h"
#include "scene_camera.h"

namespace lumivex {

namespace {

// Python reads the captured descriptors, not our buffers: whatever was printed
// must be out before the call returns, by any path.
struct FlushStdoutOnExit {
  ~FlushStdoutOnExit() { std::cout.flush(); }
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
  std::vector<SceneTextError> errors;
  const bool read_to_end = parse_scene_text(input, *holder.parsed, errors);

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
    for (const SceneTextError& error : errors)
      report << holder.path << ":" << error.line << ":" << error.column << ": " << error.reason
             << '\n';
    fail_to_read(holder.path, report.str(), describe_first(errors));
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

void print_stage(const char* stage) { std::cout << stage << "\n"; }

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
  const PictureSettings settings = read_picture_settings(scene);
  holder.width = settings.width;
  holder.height = settings.height;
  holder.show_checkerboard = settings.show_checkerboard;
  holder.show_elapsed_time = settings.show_elapsed_time;
  if (settings.has_background_color) holder.background_color = settings.background_color;
  // Carries over to later jobs, whose scenes may not give one.
  if (settings.has_ambient_light) ambient_level = settings.ambient_light;
  const std::string source = "scene file '" + holder.path + "'";
  const CameraView view = read_camera(scene, source);
  const int antialiasing = read_antialiasing(scene, source);

  build_scene_objects(scene, source, read_obj_source, print_stage, holder.lights, holder.shapes);

  Render render(holder.width, holder.height, view.position, holder.lights);
  apply_picture_settings(settings, render);
  render.fov = view.fov;
  render.axes = view.axes;
  render.antialiasing = antialiasing;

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
