/*
 * Turns the camera and sampling settings of a parsed scene into checked values for the renderer,
 * throwing on the first one it cannot use. read_camera tests position, up, field of view and
 * look_at in that order, and builds the axes only once the cross product of view direction and up
 * has a usable length. Its error texts all go through refuse, which never returns, so the code
 * after a failed check can rely on the value.
 */
#include "scene_camera.h"

#include <cfloat>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace lumivex {

namespace {

[[noreturn]] void refuse(const std::string& source, const std::string& reason) {
  throw std::runtime_error("Invalid camera in " + source + ": " + reason);
}

// Stream formatting keeps small values readable: 1e-10 prints as 1e-10, where std::to_string would
// give 0.000000.
std::string number(float value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

Vec3f finite_point(const Scene_Pos& pos, const std::string& field, const std::string& source) {
  const Vec3f point(pos.x(), pos.y(), pos.z());
  const char* const axes[] = {"x", "y", "z"};
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(point[a]))
      refuse(source, field + "." + axes[a] + " is " + number(point[a]) + "; it must be finite");
  return point;
}

}  // namespace

CameraView read_camera(const Scene& scene, const std::string& source) {
  CameraView view;
  if (!scene.has_camera()) return view;
  const Scene_Camera& camera = scene.camera();
  if (camera.has_position())
    view.position = finite_point(camera.position(), "camera.position", source);
  const Vec3f up =
      camera.has_up() ? finite_point(camera.up(), "camera.up", source) : Vec3f(0.0f, 1.0f, 0.0f);
  const float fov = camera.fov();
  if (!std::isfinite(fov)) refuse(source, "camera.fov is " + number(fov) + "; it must be finite");
  if (!(fov > 0.0f && fov < 180.0f))
    refuse(source, "camera.fov is " + number(fov) +
                       " degrees; it must lie between 0 and 180 degrees, both excluded");

  // Stays in force without a look_at, so up alone can still roll the picture: up (1, 0, 0) gives
  // right (0, -1, 0).
  Vec3f forward(0.0f, 0.0f, -1.0f);
  if (camera.has_look_at()) {
    const Vec3f look_at = finite_point(camera.look_at(), "camera.look_at", source);
    if (look_at == view.position)
      refuse(source,
             "camera.look_at equals camera.position; the camera must look at another point");
    forward = look_at - view.position;
    // Beyond these the rounded squared length is zero, inexact or infinite,
    // and the direction would not come out of unit length.
    const float length2 = dot(forward, forward);
    if (!(length2 >= FLT_MIN && length2 <= FLT_MAX))
      refuse(source,
             "camera.look_at lies too near camera.position or too far from it to give a "
             "view direction");
    normalize(forward);
  }
  // The same product ViewAxes::facing normalises, tested first because a zero one has no
  // direction. Looking straight down, forward (0, -1, 0) with the default up (0, 1, 0) gives (0,
  // 0, 0) and is refused, so such a camera needs its own up.
  const Vec3f across = cross(forward, up);
  const float across2 = dot(across, across);
  if (!(across2 > 0.0f)) refuse(source, "camera.up is zero or parallel to the view direction");
  if (!(across2 <= FLT_MAX))
    refuse(source, "camera.up is too long to give the picture's right direction");
  view.axes = ViewAxes::facing(forward, up);
  view.fov = static_cast<float>(static_cast<double>(fov) * M_PI / 180.0);
  return view;
}

int read_antialiasing(const Scene& scene, const std::string& source) {
  const int samples = scene.antialiasing();
  if (samples < 1 || samples > kMaxAntialiasing)
    throw std::runtime_error("Invalid antialiasing in " + source + ": it is " +
                             std::to_string(samples) + "; it must be a whole number from 1 to " +
                             std::to_string(kMaxAntialiasing));
  return samples;
}

}  // namespace lumivex
