#pragma once

#include <string>

#include "renderer.h"
#include "scene.pb.h"
#include "vector_math.h"

namespace lumivex {

// Where a scene's camera stands, where it looks and how wide it sees.
struct CameraView {
  Vec3f position = Vec3f(0.0f, 0.0f, 0.0f);
  ViewAxes axes;
  // The vertical field of view, in radians.
  float fov = static_cast<float>(60.0 * M_PI / 180.0);
};

// The view of scene's camera, the default one when it has none. A value that
// gives no view raises std::runtime_error naming source (such as "scene file 'a.txt'") and the
// field.
CameraView read_camera(const Scene& scene, const std::string& source);

// The samples per pixel side scene asks for. A value outside 1 to
// kMaxAntialiasing raises std::runtime_error naming source.
int read_antialiasing(const Scene& scene, const std::string& source);

}  // namespace lumivex
