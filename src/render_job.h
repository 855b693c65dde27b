#pragma once

#include <memory>
#include <string>
#include <vector>

#include "renderer.h"
#include "scene.pb.h"
#include "shapes.h"
#include "vector_math.h"

namespace lumivex {

// The working state of one render job or example export.
struct SceneHolder {
  std::unique_ptr<Scene> parsed = std::make_unique<Scene>();
  Scene scene;
  Scene output;
  std::vector<Light> lights;
  std::vector<std::unique_ptr<Shape>> shapes;
  std::string path;
  int width = 800;
  int height = 400;
  bool show_checkerboard = false;
  bool show_elapsed_time = true;
  Vec3f background_color;
};

// Reads the scene file at path, renders it on every hardware thread and saves
// the picture when the scene asks for it.
void RenderScene(const char* path);

// The same job, which also hands back the frame. stop_requested is asked
// while the rows render and once the picture is encoded; when it says so,
// the job raises RenderInterrupted and saves nothing.
Image RenderSceneToImage(const char* path, const StopRequested& stop_requested);

}  // namespace lumivex
