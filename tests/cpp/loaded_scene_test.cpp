/*
 * Checks that a LoadedScene, built once and rendered with different sizes and cameras, gives the
 * same pixels as a job that reads a scene file for a single frame. Most tests build both sides
 * from the same text, render one through LoadedScene and the other through job_frame, and compare
 * them exactly with same_pixels. Others compare a camera's list with a full scan, rebuild a scene
 * from its saved state, share one between threads, or check the passes and the error messages. The
 * ambient level is process-wide state, so the fixture puts it back after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/text_format.h>

#include "loaded_scene.h"
#include "material.h"
#include "obj_loader.h"
#include "ray_caster.h"
#include "render_job.h"
#include "scan_reference.h"

namespace lumivex {
namespace {

std::string temp_path(const std::string& name) {
  // The suite and test names keep tests that run side by side from writing over each other's
  // files. Within one test, the same name gives the same path again, so a later write replaces the
  // earlier file.
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  return testing::TempDir() + info->test_suite_name() + "_" + info->name() + "_" + name;
}

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = temp_path(name);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // path is returned. Binary mode keeps the bytes as given, line ends included.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Spheres, a mesh, the floor and two lights: camera rays meet every kind
// of surface, and reflections and shadows cross the hierarchy.
std::string scene_text(int width, int height) {
  // The text ends with a newline and names neither a camera nor an ambient light, so that tests
  // can append those fields themselves.
  return "width: " + std::to_string(width) + " height: " + std::to_string(height) +
         " saveFile: false show_elapsed_time: false show_checkerboard: true\n"
         "light { position { x: -2 y: 3 z: 1 } intensity: 1.5 }\n"
         "light { position { x: 4 y: 6 z: -2 } intensity: 0.7 }\n"
         "sphere { position { x: -1 y: 0 z: -6 } radius: 1 material: glass }\n"
         "sphere { position { x: 1.5 y: 0.5 z: -7 } radius: 1 material: mirror }\n"
         "obj { fname: \"" LUMIVEX_TEST_DATA_DIR
         "/panel.obj\" translation { x: 0.5 y: -0.5 z: -5 } material: red_rubber }\n";
}

Image job_frame(const std::string& text) {
  const std::string path = write_file("job.txt", text);
  // GoogleTest allows one capture of standard output at a time, so a caller must end its own
  // before calling this.
  testing::internal::CaptureStdout();
  Image frame = RenderSceneToImage(path.c_str(), {});
  testing::internal::GetCapturedStdout();
  return frame;
}

bool same_pixels(const Image& a, const Image& b) {
  // The sizes are compared first because Eigen's == expects matrices of equal dimensions.
  return a.width == b.width && a.height == b.height && *a.pixels == *b.pixels;
}

Scene_Camera camera_at(float x, float y, float z) {
  Scene_Camera camera;
  Scene_Pos* position = camera.mutable_position();
  position->set_x(x);
  position->set_y(y);
  position->set_z(z);
  // Every such camera looks at a point between the spheres and the panel, so that moving it still
  // keeps them in view.
  Scene_Pos* look_at = camera.mutable_look_at();
  look_at->set_x(0.0f);
  look_at->set_y(0.0f);
  look_at->set_z(-6.0f);
  return camera;
}

// Tests may set ambient_level freely: it is saved before each one and restored afterwards, even
// when an assertion has ended the test early.
class LoadedSceneTest : public testing::Test {
 protected:
  void SetUp() override { saved_ambient = ambient_level; }
  void TearDown() override { ambient_level = saved_ambient; }

  float saved_ambient = 0.0f;
};

TEST_F(LoadedSceneTest, RendersAsTheJobDoesForEveryCameraAndSize) {
  const std::unique_ptr<LoadedScene> scene = LoadedScene::from_text(scene_text(40, 30));
  const struct {
    int width, height;
    bool camera;
    // The last view repeats the first, to show that the other sizes and cameras leave nothing
    // behind in the scene. The scene itself was loaded at 40 by 30 and without a camera, so the
    // overrides alone account for the differences.
    float x, y, z;
  } views[] = {{40, 30, false, 0, 0, 0},
               {17, 9, false, 0, 0, 0},
               {40, 30, true, 3, 1, 0},
               {24, 24, true, -4, 2, -2},
               {40, 30, false, 0, 0, 0}};
  for (const auto& view : views) {
    // The loaded text names no ambient light, and such a scene is expected to render at 0.05; the
    // job is told that level outright.
    std::string text = scene_text(view.width, view.height) + "ambient_light: 0.05\n";
    RenderOverrides overrides;
    overrides.width = view.width;
    overrides.height = view.height;
    if (view.camera) {
      overrides.camera = camera_at(view.x, view.y, view.z);
      // to_string writes six decimals, which is exact for the whole numbers in views: -4 becomes
      // -4.000000 and parses back to the same float.
      text += "camera { position { x: " + std::to_string(view.x) + " y: " + std::to_string(view.y) +
              " z: " + std::to_string(view.z) + " } look_at { x: 0 y: 0 z: -6 } }\n";
    }
    testing::internal::CaptureStdout();
    const Image frame = scene->render(overrides, false, {});
    // The output is read before job_frame runs, both to end this capture and to show that the
    // render alone printed nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(same_pixels(frame, job_frame(text)))
        << view.width << "x" << view.height << " camera " << view.camera;
  }
}

TEST_F(LoadedSceneTest, AmbientLevelIsTheScenesOwnAndTheProcessLevelStays) {
  const std::unique_ptr<LoadedScene> plain = LoadedScene::from_text(scene_text(20, 10));
  const std::unique_ptr<LoadedScene> bright =
      LoadedScene::from_text(scene_text(20, 10) + "ambient_light: 2\n");
  // Set after loading and unlike either scene's level, so a render that read the process level
  // would give a different frame.
  ambient_level = 0.7f;
  const Image plain_frame = plain->render({}, false, {});
  const Image bright_frame = bright->render({}, false, {});
  // Checked before the jobs run, so that it speaks for the two render calls alone.
  EXPECT_EQ(ambient_level, 0.7f);
  EXPECT_TRUE(same_pixels(plain_frame, job_frame(scene_text(20, 10) + "ambient_light: 0.05\n")));
  EXPECT_TRUE(same_pixels(bright_frame, job_frame(scene_text(20, 10) + "ambient_light: 2\n")));
  // Without this, the test would also pass if the ambient level had no effect on the frame.
  EXPECT_FALSE(same_pixels(plain_frame, bright_frame));
}

// Run under ThreadSanitizer: the hierarchy is built once by whichever
// render comes first, and every frame is the frame rendered alone.
TEST_F(LoadedSceneTest, ConcurrentRendersOfOneSceneAndOfTwo) {
  const std::unique_ptr<LoadedScene> shared = LoadedScene::from_text(scene_text(32, 24));
  const std::unique_ptr<LoadedScene> other =
      LoadedScene::from_text(scene_text(32, 24) + "ambient_light: 0.8\n");
  RenderOverrides turned;
  turned.camera = camera_at(2, 1, -1);
  // The expected frames come from scenes of their own. Rendering shared here would build its
  // hierarchy before the threads start, and they would no longer compete for the first build.
  const std::unique_ptr<LoadedScene> alone = LoadedScene::from_text(scene_text(32, 24));
  const Image expected_front = alone->render({}, false, {});
  const Image expected_turned = alone->render(turned, false, {});
  const Image expected_other =
      LoadedScene::from_text(scene_text(32, 24) + "ambient_light: 0.8\n")->render({}, false, {});

  // Each thread appends to its own vector, and the vectors are read after the joins, so the test
  // adds no data race of its own.
  std::vector<Image> front, side, second;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) front.push_back(shared->render({}, false, {}));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) side.push_back(shared->render(turned, false, {}));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) second.push_back(other->render({}, false, {}));
  });
  for (std::thread& thread : threads) thread.join();
  for (const Image& frame : front) EXPECT_TRUE(same_pixels(frame, expected_front));
  for (const Image& frame : side) EXPECT_TRUE(same_pixels(frame, expected_turned));
  for (const Image& frame : second) EXPECT_TRUE(same_pixels(frame, expected_other));
  EXPECT_FALSE(same_pixels(expected_front, expected_turned));
}

// A ball of large faces, 1200 wide, 5000 in front of the origin: camera
// rays nearly graze many of them, which is what a camera's list is for.
std::string large_faces_obj() {
  constexpr int kSteps = 48;
  std::ostringstream obj;
  // There are 49 rings of 48 vertices around (-300, -200, -5000), running from pole to pole. The
  // first and last rings shrink to a single point, so next to a pole one of the two triangles in
  // each cell has two corners in the same place.
  for (int i = 0; i <= kSteps; ++i)
    for (int j = 0; j < kSteps; ++j) {
      const double theta = M_PI * i / kSteps, phi = 2.0 * M_PI * j / kSteps;
      obj << "v " << 1200.0 * std::sin(theta) * std::cos(phi) - 300.0 << " "
          << 1200.0 * std::cos(theta) - 200.0 << " "
          << 1200.0 * std::sin(theta) * std::sin(phi) - 5000.0 << "\n";
    }
  for (int i = 0; i < kSteps; ++i)
    for (int j = 0; j < kSteps; ++j) {
      // Vertex numbers in an .obj file start at 1, and the remainder joins the last column to the
      // first. For i = 0 and j = 47, a is 48 and b is 1, and their neighbours in the next ring are
      // 96 and 49.
      const int a = i * kSteps + j + 1, b = i * kSteps + (j + 1) % kSteps + 1;
      obj << "f " << a << " " << b << " " << b + kSteps << "\nf " << a << " " << b + kSteps << " "
          << a + kSteps << "\n";
    }
  return obj.str();
}

TEST_F(LoadedSceneTest, CameraListFindsWhatTheScanFindsFromAPointKnownAfterTheBuild) {
  const std::string mesh = write_file("ball.obj", large_faces_obj());
  testing_scan::ShapeList shapes;
  append_obj_shapes(mesh.c_str(), Vec3f(0.0f, 0.0f, 0.0f), ivory, shapes);
  Bvh bvh;
  // The build is not told of the camera; its list is made from the finished hierarchy below.
  bvh.build(shapes, {}, true);
  const Vec3f camera(1500.0f, 400.0f, -1000.0f);
  const GrazingIndex::AnchoredList list = bvh.camera_list(camera);
  // With an empty list the comparison would pass without testing what the list adds.
  ASSERT_FALSE(list.blocks.empty()) << "the camera's rays should graze some faces";
  // Rays through the faces' edges: those at the ball's outline from the
  // camera run almost in the faces' planes.
  int mismatches = 0;
  for (const std::unique_ptr<Shape>& shape : shapes) {
    // The cast holds only as long as append_obj_shapes adds nothing but Triangle objects.
    const auto& face = static_cast<const Triangle&>(*shape);
    for (const Vec3f& point : {Vec3f((face.p0 + face.p1) * 0.5f), Vec3f((face.p1 + face.p2) * 0.5f),
                               Vec3f((face.p2 + face.p0) * 0.5f)}) {
      const Vec3f dir = normalized(point - camera);
      // The scan is the reference: nearest, helped by the camera's list, must report the same hit
      // for each ray. Mismatches are counted rather than reported singly, since the three edge
      // midpoints of some 4,600 faces make nearly 14,000 rays.
      const ShapeHit expected = testing_scan::scan(shapes, camera, dir);
      if (!testing_scan::same_hit(
              bvh.nearest(camera, dir, std::numeric_limits<float>::max(), &list), expected))
        ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(LoadedSceneTest, MovedCamerasOverLargeFacesRenderAsTheirJobs) {
  const std::string mesh = write_file("ball.obj", large_faces_obj());
  const std::string text =
      "width: 48 height: 32 saveFile: false show_elapsed_time: false\n"
      "light { position { x: -20000 y: 20000 z: 20000 } intensity: 1.5 }\n"
      "obj { fname: \"" +
      mesh + "\" material: ivory }\n";
  const std::unique_ptr<LoadedScene> scene = LoadedScene::from_text(text);
  for (const Vec3f& position :
       {Vec3f(1500.0f, 400.0f, -1000.0f), Vec3f(-2000.0f, -100.0f, -3000.0f), Vec3f(0, 0, 0)}) {
    Scene_Camera camera;
    // Fills both points of the camera in one loop; the second is the centre of the ball.
    for (auto [point, value] : {std::pair<Scene_Pos*, Vec3f>{camera.mutable_position(), position},
                                {camera.mutable_look_at(), Vec3f(-300.0f, -200.0f, -5000.0f)}}) {
      point->set_x(value.x());
      point->set_y(value.y());
      point->set_z(value.z());
    }
    RenderOverrides overrides;
    overrides.camera = camera;
    std::string camera_text;
    // The job receives the same message printed as text, so a field left unset here is unset on
    // both sides.
    google::protobuf::TextFormat::PrintToString(camera, &camera_text);
    EXPECT_TRUE(
        same_pixels(scene->render(overrides, false, {}),
                    job_frame(text + "ambient_light: 0.05\ncamera {\n" + camera_text + "}\n")))
        << position.transpose();
  }
}

TEST_F(LoadedSceneTest, StateRebuildsTheSceneWithoutItsFiles) {
  const std::string mesh = write_file("mesh.obj", "v 0 0 -4\nv 1 0 -4\nv 0 1 -4\nf 1 2 3\n");
  const std::string text = "width: 16 height: 12 saveFile: false\nobj { fname: \"" + mesh +
                           "\" }\nobj { fname: \"" + mesh +
                           "\" translation { x: -1 y: 0 z: 0 } }\n";
  const std::unique_ptr<LoadedScene> scene = LoadedScene::from_text(text);
  // Both obj entries name the same path, and differ only in their translation.
  ASSERT_EQ(scene->obj_files().size(), 1u) << "a file named twice is read once";
  const LoadedScene::ObjFiles files = scene->obj_files();
  // With the file gone, the copy can get its mesh only from the bytes in files.
  std::remove(mesh.c_str());
  const std::unique_ptr<LoadedScene> copy = LoadedScene::from_state(scene->to_text(), files);
  // The mesh has one triangle and is placed twice.
  EXPECT_EQ(copy->shape_count(), 2u);
  EXPECT_TRUE(same_pixels(copy->render({}, false, {}), scene->render({}, false, {})));
}

TEST_F(LoadedSceneTest, MeshBytesFailAsTheFileWouldNamingItAndTheLine) {
  const std::string text = "width: 4 height: 4 saveFile: false\nobj { fname: \"m.obj\" }\n";
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"v 0 0 0\nv 1 0 0\nf 1 2 3\n",
       "Invalid face in the .obj file 'm.obj' at line 3: vertex 3 does not exist (2 vertices)"},
      {"v 0 0 0\n\nf 1 1 7 1\n",
       "Invalid face in the .obj file 'm.obj' at line 3: vertex 7 does not exist (1 vertices)"},
  };
  for (const auto& c : cases) {
    // The map goes from the name used in the scene text to the bytes of that mesh.
    LoadedScene::ObjFiles files{{"m.obj", std::make_shared<const std::string>(c.bytes)}};
    try {
      LoadedScene::from_state(text, files);
      ADD_FAILURE() << "no error for " << c.bytes;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    const std::string path = write_file("m.obj", c.bytes);
    // Stays empty if nothing is thrown, and then the comparison below fails.
    std::string from_file_message;
    try {
      LoadedScene::from_text("width: 4 height: 4 saveFile: false\nobj { fname: \"" + path +
                             "\" }\n");
    } catch (const std::exception& e) {
      from_file_message = e.what();
    }
    std::string expected = c.message;
    // The two messages may differ only in the name, so the five characters of m.obj give way to
    // the full path.
    expected.replace(expected.find("m.obj"), 5, path);
    EXPECT_EQ(from_file_message, expected);
  }
  // A mesh that the scene names but files does not hold is an error.
  EXPECT_THROW(LoadedScene::from_state(text, {}), std::runtime_error);
}

TEST_F(LoadedSceneTest, PassesAreWhatTheCameraRaysMeet) {
  const std::unique_ptr<LoadedScene> scene = LoadedScene::from_text(scene_text(40, 30));
  const RenderPasses passes = scene->render_passes({});
  const Image frame = scene->render({}, false, {});
  ASSERT_EQ(passes.shape.size(), 40u * 30u);
  bool seen[5] = {};  // nothing, floor, first sphere, second sphere, mesh
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      // Passes are stored row by row: at width 40, the pixel x = 5, y = 2 has index 85.
      const std::size_t i = static_cast<std::size_t>(y) * 40 + x;
      const int shape = passes.shape[i];
      // This must come before the next line, which uses shape + 2 as an index: anything below
      // kNothing would fall outside seen.
      ASSERT_GE(shape, Render::kNothing);
      // The spheres are shapes 0 and 1, and the mesh's faces follow from 2 upwards. The minimum
      // folds those into one slot, so shape 5 marks entry 4, as shape 2 does.
      seen[std::min(shape, 2) + 2] = true;
      if (shape == Render::kNothing) {
        EXPECT_EQ((*frame.pixels)(y, 3 * x), 50);
        EXPECT_EQ((*frame.pixels)(y, 3 * x + 1), 180);
        EXPECT_EQ((*frame.pixels)(y, 3 * x + 2), 205);
        EXPECT_TRUE(std::isinf(passes.depth[i]));
      } else {
        EXPECT_GT(passes.depth[i], 0.0f);
        EXPECT_LT(passes.depth[i], 1000.0f);
      }
      if (shape == Render::kFloor) {
        // The normal pass holds three floats per pixel, so this is the y component: the floor
        // faces straight up.
        EXPECT_EQ(passes.normal[3 * i + 1], 1.0f);
      }
    }
  // Every kind of surface must turn up in the frame, or the checks above could have been skipped
  // for one of them.
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(seen[k]) << k;
}

TEST_F(LoadedSceneTest, ConstructionRefusesWhatNoRenderCouldUse) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"width: 4 height: 4 saveFile: false\ncamera { fov: 0 }\n", "Invalid camera in scene text"},
      {"width: 4 height: 4 saveFile: false\nantialiasing: 0\n",
       "Invalid antialiasing in scene text"},
      {"width: 4\nheight: 4 saveFile: false nope: 1\n",
       "Failed to read scene text: line 2, column 31: Message type \"lumivex.Scene\" has no field "
       "named \"nope\"."},
  };
  for (const auto& c : cases) {
    try {
      LoadedScene::from_text(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::exception& e) {
      // rfind from position 0 matches only at the start, so the message may go on to give details
      // that are not checked here.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  try {
    // The same checks apply to a scene given as JSON, but the message calls it a scene mapping
    // rather than scene text.
    LoadedScene::from_json(
        R"({"width": 4, "height": 4, "saveFile": false, "camera": {"fov": 200}})");
    ADD_FAILURE() << "no error for a fov of 200";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Invalid camera in scene mapping", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace lumivex
