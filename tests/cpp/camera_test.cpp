/*
 * Checks the camera and antialiasing by comparing whole pictures byte for byte, rendering one
 * scene from many viewpoints through the hierarchy and through a plain scan. Cameras come from a
 * table of cases that a helper turns into setup callbacks, applied to a renderer before it draws.
 * Other tests drive the renderer directly, checking ray directions, symmetry, aiming and the
 * averaging of samples. The last group goes through scene files: text is written to a temporary
 * file, rendered or refused, and the resulting bytes or error message are examined.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "material.h"
#include "obj_loader.h"
#include "ray_slack.h"
#include "render_job.h"
#include "renderer.h"
#include "scan_reference.h"
#include "scene_camera.h"
#include "shapes.h"
#include "test_data.h"

namespace lumivex {
namespace {

using testing_scan::LitScene;
using testing_scan::render_by_hierarchy;
using testing_scan::render_by_scan;
using testing_scan::RenderSetup;
using testing_scan::ShapeList;

const Vec3f kBunnyPlace(0.0f, -1.0f, -15.0f);

// The bunny between a mirror and a glass sphere, large walls that rays from
// far off graze, and a sphere behind the default camera, so that cameras
// anywhere see something and secondary rays reach the rest. Only the spheres
// reflect, which keeps the scan affordable.
LitScene surroundings() {
  // Shapes are held by unique_ptr and cannot be copied, so the scene carries a function that
  // builds a fresh list for each renderer instead of one shared list.
  const std::function<ShapeList()> make = [] {
    ShapeList shapes;
    shapes.push_back(std::make_unique<Sphere>(Vec3f(7.0f, 1.0f, -13.0f), mirror, 2.0f));
    shapes.push_back(std::make_unique<Sphere>(Vec3f(-7.0f, 0.5f, -12.0f), glass, 1.5f));
    shapes.push_back(std::make_unique<Sphere>(Vec3f(0.0f, 2.0f, 6.0f), red_rubber, 2.0f));
    shapes.push_back(std::make_unique<Triangle>(Vec3f(-30.0f, -1.0f, -25.0f),
                                                Vec3f(30.0f, -1.0f, -25.0f),
                                                Vec3f(0.0f, 25.0f, -25.0f), green_rubber));
    shapes.push_back(std::make_unique<Rectangle>(
        Vec3f(-12.0f, -1.0f, 5.0f), Vec3f(-12.0f, -1.0f, -25.0f), Vec3f(-12.0f, 9.0f, -25.0f),
        Vec3f(-12.0f, 9.0f, 5.0f), blue_rubber));
    append_obj_shapes(data_path("bunny.obj").c_str(), kBunnyPlace, pink_rubber, shapes);
    return shapes;
  };
  // The second light sits exactly where the "at a light" camera stands; moving one without the
  // other loses that case.
  return LitScene{make, {{Vec3f(-10.0f, 15.0f, 5.0f), 1.2f}, {Vec3f(8.0f, 6.0f, -5.0f), 0.7f}}};
}

// look_at is a point in the scene, not a direction, and must differ from position. up need be
// neither unit length nor perpendicular to the view, as the "rolled" case shows, but it must not
// be parallel to it.
struct CameraCase {
  const char* name;
  Vec3f position;
  Vec3f look_at;
  Vec3f up;
  float fov_degrees;
};

// Sets the renderer up as the render job does for a camera with these values.
RenderSetup camera_setup(const CameraCase& c, int antialiasing = 1) {
  // Captures the case by value, so the returned setup stays usable after the caller's loop
  // variable is gone.
  return [c, antialiasing](Render& render) {
    render.camera = c.position;
    render.axes = ViewAxes::facing(normalized(Vec3f(c.look_at - c.position)), c.up);
    // The conversion runs in double and is narrowed to float once at the end; another order of
    // rounding could shift rays and change bytes.
    render.fov = static_cast<float>(static_cast<double>(c.fov_degrees) * M_PI / 180.0);
    render.antialiasing = antialiasing;
  };
}

const Vec3f kUp(0.0f, 1.0f, 0.0f);
// Shares x and z with kBunnyPlace and lies 4.8 above it. The two are separate constants, so moving
// the mesh means changing both.
const Vec3f kBunnyMiddle(0.0f, 3.8f, -15.0f);

// Other tests pick entries by index: 0 is the front view, 4 grazes the floor and 7 is rolled.
// Append new cases at the end, or those tests silently change viewpoint. The view from straight
// above looks along -y, parallel to kUp, which is why it brings its own up vector.
const CameraCase kCameras[] = {
    {"front, a little left and above", Vec3f(-3.0f, 4.0f, 0.0f), kBunnyMiddle, kUp, 60.0f},
    {"behind, looking back along +z", Vec3f(1.0f, 2.0f, -30.0f), kBunnyMiddle, kUp, 50.0f},
    {"straight above", Vec3f(0.5f, 30.0f, -15.0f), Vec3f(0.5f, 0.0f, -15.0f),
     Vec3f(0.0f, 0.0f, -1.0f), 40.0f},
    {"below the floor", Vec3f(2.0f, -4.0f, -8.0f), kBunnyMiddle, kUp, 70.0f},
    {"grazing the floor", Vec3f(-9.0f, -0.97f, 2.0f), Vec3f(3.0f, -0.99f, -20.0f), kUp, 45.0f},
    {"inside the mesh's box", Vec3f(0.3f, 2.0f, -14.0f), Vec3f(-4.0f, 1.0f, -11.0f), kUp, 90.0f},
    {"at a light", Vec3f(8.0f, 6.0f, -5.0f), kBunnyMiddle, kUp, 60.0f},
    {"rolled", Vec3f(4.0f, 3.0f, 3.0f), kBunnyMiddle, Vec3f(1.0f, 1.0f, 0.3f), 60.0f},
    {"narrow", Vec3f(0.0f, 5.0f, 20.0f), Vec3f(1.2f, 4.0f, -15.0f), kUp, 2.0f},
    {"wide", Vec3f(0.0f, 1.0f, -9.0f), kBunnyMiddle, kUp, 170.0f},
};

// From anywhere, in any direction and at any field of view, the hierarchy
// gives the scan's picture.
TEST(Camera, PicturesFromEveryViewpointMatchTheScan) {
  const LitScene scene = surroundings();
  for (const CameraCase& c : kCameras) {
    SCOPED_TRACE(c.name);
    // The comparison is exact, with no tolerance, so both paths must find the same hits and do the
    // same arithmetic for each pixel.
    EXPECT_EQ(render_by_hierarchy(scene, 32, 20, camera_setup(c)),
              render_by_scan(scene, 32, 20, camera_setup(c)));
  }
}

TEST(Camera, SampledPicturesMatchTheScan) {
  const LitScene scene = surroundings();
  // The picture is smaller here because the work grows with k squared: 12 x 8 pixels at k = 3
  // already take 864 camera rays, against 640 for a 32 x 20 picture with one sample.
  for (const int k : {2, 3}) {
    for (const CameraCase& c : {kCameras[4], kCameras[7]}) {
      SCOPED_TRACE(std::string(c.name) + ", antialiasing " + std::to_string(k));
      EXPECT_EQ(render_by_hierarchy(scene, 12, 8, camera_setup(c, k)),
                render_by_scan(scene, 12, 8, camera_setup(c, k)));
    }
  }
}

// The hierarchy's bounds hold only for directions whose computed squared
// length stays below kLongestUnitDirection2; a longer one would be traced
// against every shape.
TEST(Camera, RayDirectionsStayUnitWithinRoundingForAnyOrientation) {
  // The fixed seed makes runs repeatable with one standard library, but the distributions may
  // yield other values with another, so the limits below must not depend on particular draws.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
  std::uniform_real_distribution<float> degrees(0.5f, 179.5f);
  float longest = 0.0f;
  for (int trial = 0; trial < 300; ++trial) {
    const Vec3f forward = normalized(Vec3f(coordinate(rng), coordinate(rng), coordinate(rng)));
    const ViewAxes axes =
        ViewAxes::facing(forward, Vec3f(coordinate(rng), coordinate(rng), coordinate(rng)));
    // Sizes grow from 40 x 20 to 339 x 169 over the trials, which varies the pixel offsets along
    // with the orientation.
    const int width = 40 + trial, height = 20 + trial / 2;
    const double fov = static_cast<double>(degrees(rng)) * M_PI / 180.0;
    // Distance to the picture plane in pixel units, negative by the camera's convention. For a
    // height of 20 and a field of view of 90 degrees it is -10.
    const float depth = static_cast<float>(-height / (2.0 * std::tan(fov * 0.5)));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // Offsets are taken from pixel centres: at width 40, x runs from -19.5 to 19.5. Row 0 is
        // the top, so dy falls as y grows.
        const float dx = (static_cast<float>(x) + 0.5f) - static_cast<float>(width) * 0.5f;
        const float dy = static_cast<float>(height) * 0.5f - (static_cast<float>(y) + 0.5f);
        const Vec3f dir = camera_ray_direction(axes, dx, dy, depth);
        longest = std::max(longest, dot(dir, dir));
      }
  }
  EXPECT_LE(longest, kLongestUnitDirection2);
  // Without a direction that rounds above 1, the upper limit would hold trivially and the sweep
  // would prove nothing about rounding.
  EXPECT_GT(longest, 1.0f) << "the sweep should reach directions that round long";
}

// Turned upside down, the camera sees the default picture turned half round,
// pixel for pixel.
TEST(Camera, UpsideDownCameraTurnsThePictureHalfRound) {
  const LitScene scene = surroundings();
  // With odd sizes the middle pixel (16, 8) maps onto itself, so the centre is covered as well.
  const int width = 33, height = 17;
  const std::vector<unsigned char> upright = render_by_hierarchy(scene, width, height);
  const std::vector<unsigned char> turned =
      render_by_hierarchy(scene, width, height, [](Render& render) {
        // Keeping the forward direction and negating up also reverses right, which makes this a
        // half turn and not a mirror image.
        render.axes = ViewAxes::facing(Vec3f(0.0f, 0.0f, -1.0f), Vec3f(0.0f, -1.0f, 0.0f));
      });
  int differing = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const std::size_t at = static_cast<std::size_t>(3 * (y * width + x) + c);
        // Both row and column are reversed while the channel order stays. Pixel (0, 0) is compared
        // with (32, 16), whose first byte is 3 * (16 * 33 + 32) = 1680.
        const std::size_t mirrored =
            static_cast<std::size_t>(3 * ((height - 1 - y) * width + (width - 1 - x)) + c);
        // Mismatches are counted so that a failure gives one total instead of a message for each
        // byte.
        differing += turned[at] != upright[mirrored];
      }
  EXPECT_EQ(differing, 0);
  // A picture that looked the same after a half turn would pass the count above whatever the
  // camera did, so this demands that the two differ.
  EXPECT_NE(turned, upright);
}

// The ray through the picture's centre runs along the view direction, and a
// camera looking at a sphere from any side sees it there.
TEST(Camera, LooksAtItsTarget) {
  const Vec3f target(1.0f, 2.0f, -3.0f);
  const Vec3f positions[] = {Vec3f(1.0f, 2.0f, 10.0f), Vec3f(-6.0f, 9.0f, -3.0f),
                             Vec3f(1.0f, -5.0f, -3.5f), Vec3f(20.0f, 2.0f, -40.0f)};
  for (const Vec3f& position : positions) {
    SCOPED_TRACE(::testing::PrintToString(position));
    // With nine pixels a side, the sample of pixel (4, 4) has offset 4.5 - 4.5 = 0 and lies
    // exactly on the view axis. That matters for the farthest position, about 41.6 away, where the
    // sphere's radius spans only about a quarter of a pixel; an even size could miss it.
    Render render(9, 9, position, {});
    render.axes = ViewAxes::facing(normalized(Vec3f(target - position)), kUp);
    render.fov = static_cast<float>(10.0 * M_PI / 180.0);
    render.shapes.push_back(std::make_unique<Sphere>(target, red_rubber, 0.2f));
    ::testing::internal::CaptureStdout();
    render.RenderRows(0, 9);
    ::testing::internal::GetCapturedStdout();
    const auto& pixels = *render.image.pixels;
    const unsigned char background[] = {50, 180, 205};
    bool centre_is_background = true, corner_is_background = true;
    for (int c = 0; c < 3; ++c) {
      // Pixels are indexed by row, then by three times the column plus the channel. Each flag
      // stays true only if all three channels match the background.
      centre_is_background &= pixels(4, 3 * 4 + c) == background[c];
      corner_is_background &= pixels(0, c) == background[c];
    }
    EXPECT_FALSE(centre_is_background);
    EXPECT_TRUE(corner_is_background);
    // With no sideways offset only the forward part remains, so the depth of -10 merely scales the
    // vector before it is normalised.
    const Vec3f centre = camera_ray_direction(render.axes, 0.0f, 0.0f, -10.0f);
    const Vec3f expected = normalized(Vec3f(target - position));
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(centre[a], expected[a], 1e-6f);
  }
}

// The colour a test-side tracer gives pixel (x, y): the k x k samples of
// the camera formula, traced one by one, averaged in double.
Vec3f averaged_pixel(const Render& render, int x, int y, int k) {
  // Negative, like the depth passed to camera_ray_direction, hence the -d in front of the forward
  // axis below.
  const float d =
      static_cast<float>(-render.height / (2.0 * std::tan(static_cast<double>(render.fov) * 0.5)));
  double sum[3] = {0.0, 0.0, 0.0};
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < k; ++i) {
      // Samples sit at the centres of a k x k grid inside the pixel: 0.25 and 0.75 for k = 2; 1/6,
      // 1/2 and 5/6 for k = 3.
      const float ox = (static_cast<float>(i) + 0.5f) / static_cast<float>(k);
      const float oy = (static_cast<float>(j) + 0.5f) / static_cast<float>(k);
      const float dx = (static_cast<float>(x) + ox) - static_cast<float>(render.width) * 0.5f;
      const float dy = static_cast<float>(render.height) * 0.5f - (static_cast<float>(y) + oy);
      Vec3f v;
      // Float addition is not associative, so the grouping here and in the squared length is part
      // of the formula. Regrouping can change the last bit of a direction and, through it, a byte.
      for (int c = 0; c < 3; ++c)
        v[c] = (dx * render.axes.right[c] + dy * render.axes.up[c]) + (-d) * render.axes.forward[c];
      const float s = v.x() * v.x() + (v.y() * v.y() + v.z() * v.z());
      const Vec3f dir = v / std::sqrt(s);
      const Vec3f color = render.cast_ray(render.camera, dir, 0);
      for (int c = 0; c < 3; ++c) sum[c] += static_cast<double>(color[c]);
    }
  // The mean is narrowed to float only after the division, so the sums keep double precision
  // throughout.
  const double n = static_cast<double>(k) * k;
  return Vec3f(static_cast<float>(sum[0] / n), static_cast<float>(sum[1] / n),
               static_cast<float>(sum[2] / n));
}

TEST(Antialiasing, EachPixelIsTheMeanOfItsSamples) {
  const LitScene scene = surroundings();
  const int width = 23, height = 11;
  for (const int k : {2, 3}) {
    SCOPED_TRACE("antialiasing " + std::to_string(k));
    const RenderSetup setup = camera_setup(kCameras[0], k);
    const std::vector<unsigned char> frame = render_by_hierarchy(scene, width, height, setup);
    // The camera position given here is a placeholder that setup replaces. The lights and the
    // checkerboard have to agree with the frame being checked.
    Render reference(width, height, Vec3f(0.0f, 0.0f, 0.0f), scene.lights);
    reference.show_checkerboard = true;
    setup(reference);
    // The shapes must be in place before the hierarchy is built from them.
    reference.shapes = scene.make();
    // Traced one by one through the hierarchy, which the scan tests prove.
    reference.bvh.build(reference.shapes);
    int differing = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const Vec3f color = averaged_pixel(reference, x, y, k);
        // The reference colour goes through channel_to_byte first, so the comparison is between
        // final bytes and not between floats.
        for (int c = 0; c < 3; ++c)
          differing +=
              frame[static_cast<std::size_t>(3 * (y * width + x) + c)] != channel_to_byte(color[c]);
      }
    EXPECT_EQ(differing, 0);
  }
}

// Summed in float and divided, k x k samples of the default background
// come out a byte darker in some channel for k = 5 to 9 and 11 to 15; summed
// in double they give the background's own bytes.
TEST(Antialiasing, SamplesOfOneColourKeepItsBytes) {
  const unsigned char background[] = {50, 180, 205};
  for (int k = 1; k <= kMaxAntialiasing; ++k) {
    SCOPED_TRACE("antialiasing " + std::to_string(k));
    // With no shapes every camera ray yields the background, so the mean of any number of samples
    // should be that same colour.
    Render render(3, 2, Vec3f(0.0f, 0.0f, 0.0f), {});
    render.antialiasing = k;
    ::testing::internal::CaptureStdout();
    render.RenderRows(0, 2);
    ::testing::internal::GetCapturedStdout();
    const auto& pixels = *render.image.pixels;
    int differing = 0;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        for (int c = 0; c < 3; ++c) differing += pixels(y, 3 * x + c) != background[c];
    EXPECT_EQ(differing, 0);
  }
}

// A scene file in the test's temporary directory, named after the running
// test and a tag.
std::string write_scene(const std::string& tag, const std::string& text) {
  // There is a current test only while one is running, so this helper must be called from within a
  // test body.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string path =
      ::testing::TempDir() + info->test_suite_name() + "_" + info->name() + "_" + tag + ".txt";
  // The temporary stream is flushed and closed at the end of this statement, before the path is
  // handed to a reader. Writing again with the same tag in one test replaces the earlier file.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::vector<unsigned char> rendered_bytes(const std::string& path) {
  ::testing::internal::CaptureStdout();
  const Image frame = RenderSceneToImage(path.c_str(), {});
  ::testing::internal::GetCapturedStdout();
  // Copies the pixels out while frame still owns them, so the result does not depend on the
  // image's lifetime.
  return std::vector<unsigned char>(frame.pixels->data(),
                                    frame.pixels->data() + frame.pixels->size());
}

TEST(SceneCamera, DefaultCameraAndOneSampleGiveTodaysBytes) {
  const std::string scene =
      "width: 41 height: 23 saveFile: false show_checkerboard: true\n"
      "light { position { x: -20 y: 20 z: 20 } intensity: 1.5 }\n"
      "sphere { position { x: -1 y: 0 z: -6 } radius: 1 material: mirror }\n"
      "sphere { position { x: 2 y: 0.5 z: -5 } radius: 0.8 material: glass }\n"
      "triangle { p0 { x: -3 y: -1 z: -9 } p1 { x: 3 y: -1 z: -9 } p2 { x: 0 y: 3 z: -9 } }\n"
      "obj { fname: \"" +
      data_path("bunny.obj") + "\" translation { x: 0 y: -1 z: -18 } material: ivory }\n";
  const std::vector<unsigned char> today = rendered_bytes(write_scene("none", scene));
  // Each entry adds an empty camera, or the defaults spelled out, to a scene that names neither
  // field. All of them must leave the bytes unchanged.
  const char* const same[] = {
      "camera {}",
      "antialiasing: 1",
      "camera { position { x: 0 y: 0 z: 0 } up { x: 0 y: 1 z: 0 } fov: 60 } antialiasing: 1",
  };
  for (const char* fields : same) {
    SCOPED_TRACE(fields);
    EXPECT_EQ(rendered_bytes(write_scene("same", scene + fields + "\n")), today);
  }
  // Moving the camera by half a unit must change the picture; otherwise the equalities above would
  // also hold if the camera field were ignored.
  EXPECT_NE(
      rendered_bytes(write_scene("moved", scene + "camera { position { x: 0.5 y: 0 z: 0 } }\n")),
      today);
}

// Returns the message of a std::runtime_error, or "no error" when the job finishes; callers
// compare against that exact text. Other exception types pass through to the test.
std::string job_error(const std::string& path) {
  ::testing::internal::CaptureStdout();
  std::string error = "no error";
  try {
    RenderScene(path.c_str());
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  ::testing::internal::GetCapturedStdout();
  return error;
}

TEST(SceneCamera, ValuesThatGiveNoViewAreRefusedNamingTheField) {
  struct Case {
    const char* fields;
    const char* named;
  };
  // Several cases rely on the defaults, a camera at the origin looking along -z with +y up: a
  // look_at of zero coincides with the position, and an up along z is parallel to the view. Others
  // leave float's range: 1e-30 squared vanishes, 6e38 between two points overflows, and so does
  // 1e30 squared.
  const Case cases[] = {
      {"camera { position { x: inf y: 0 z: 0 } }", "camera.position.x"},
      {"camera { look_at { x: 0 y: nan z: 1 } }", "camera.look_at.y"},
      {"camera { up { x: 0 y: 1 z: -inf } }", "camera.up.z"},
      {"camera { fov: nan }", "camera.fov"},
      {"camera { fov: 0 }", "camera.fov"},
      {"camera { fov: -10 }", "camera.fov"},
      {"camera { fov: 180 }", "camera.fov"},
      {"camera { fov: inf }", "camera.fov"},
      {"camera { position { x: 1 y: 2 z: 3 } look_at { x: 1 y: 2 z: 3 } }", "camera.look_at"},
      {"camera { look_at { x: 0 y: 0 z: 0 } }", "camera.look_at"},
      {"camera { look_at { x: 1e-30 y: 0 z: 0 } }", "camera.look_at"},
      {"camera { position { x: -3e38 y: 0 z: 0 } look_at { x: 3e38 y: 0 z: 0 } }",
       "camera.look_at"},
      {"camera { up { x: 0 y: 0 z: 0 } }", "camera.up"},
      {"camera { up { x: 0 y: 0 z: 2 } }", "camera.up"},
      {"camera { look_at { x: 0 y: 5 z: 0 } }", "camera.up"},
      {"camera { up { x: 1e30 y: 1e30 z: 0 } }", "camera.up"},
      {"antialiasing: 0", "antialiasing"},
      {"antialiasing: 17", "antialiasing"},
      {"antialiasing: -4", "antialiasing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string path =
        write_scene("bad", std::string("width: 4 height: 2 saveFile: false\n") + c.fields + "\n");
    const std::string error = job_error(path);
    // The message must quote the file's path as well as name the field. Both are substring checks,
    // so the wording around them is free.
    EXPECT_NE(error.find("'" + path + "'"), std::string::npos) << error;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
}

TEST(SceneCamera, ExtremeButValidValuesAreAccepted) {
  // These sit just inside the refused values: 16 samples against 17, and angles just short of 0
  // and 180. An up of 1e-20 squares to 1e-40, which float can still hold as a subnormal, unlike
  // the square of the refused 1e-30.
  const char* const fields[] = {
      "camera { fov: 0.001 }",
      "camera { fov: 179.999 }",
      "camera { position { x: 1e6 y: -1e6 z: 3 } look_at { x: -1e6 y: 1e6 z: 0 } }",
      "camera { up { x: 0 y: 1e-20 z: 0 } }",
      "antialiasing: 16",
  };
  for (const char* f : fields) {
    SCOPED_TRACE(f);
    EXPECT_EQ(job_error(write_scene(
                  "fine", std::string("width: 4 height: 2 saveFile: false\n") + f + "\n")),
              "no error");
  }
}

}  // namespace
}  // namespace lumivex
