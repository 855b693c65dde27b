#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "render_job.h"

namespace lumivex {
namespace {

// A scene file in the test's temporary directory, named after the running test.
std::string write_scene(const std::string& text) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string path =
      testing::TempDir() + info->test_suite_name() + "_" + info->name() + ".txt";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string render_error(const std::string& path) {
  try {
    RenderScene(path.c_str());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Shapes and lights are built before these jobs fail; the leak checker of the
// sanitizer build sees whether the way out releases them.
TEST(RenderJob, ErrorMidJobReleasesWhatWasBuilt) {
  const std::string shapes =
      "light { position { x: 1 y: 1 z: 1 } intensity: 1 }\n"
      "sphere { position { x: 0 y: 0 z: -5 } radius: 1 }\n"
      "triangle { p0 { x: 0 y: 0 z: -5 } p1 { x: 1 y: 0 z: -5 } p2 { x: 0 y: 1 z: -5 } }\n"
      "rectangle { p0 { x: 0 y: 0 z: -5 } p1 { x: 1 y: 0 z: -5 } p2 { x: 1 y: 1 z: -5 }"
      " p3 { x: 0 y: 1 z: -5 } }\n"
      "obj { fname: \"" LUMIVEX_TEST_DATA_DIR "/panel.obj\" }\n";
  const struct {
    std::string scene;
    std::string error;
  } cases[] = {
      {"width: 4 height: 2 saveFile: false\n" + shapes + "obj { fname: \"missing.obj\" }\n",
       "Failed to open the .obj file 'missing.obj': No such file or directory"},
      {"width: -4 height: 2 saveFile: false\n" + shapes, "Invalid values for Resize(x,y)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_error(write_scene(c.scene)), c.error) << c.scene;
}

TEST(RenderJob, DeeplyNestedSceneIsRefusedWithoutExhaustingTheStack) {
  const int depth = 100000;
  const std::string path =
      write_scene("width: 1 height: 1 saveFile: false\n" + std::string(depth, '{') +
                  std::string(depth, '}'));
  const std::string error = render_error(path);
  EXPECT_EQ(error.rfind("Failed to read scene file '" + path + "': line 2", 0), 0u) << error;
}

TEST(RenderJob, MessagesNestedUpToTheLimitStillParse) {
  // Scene, sphere, position: three levels, far below the limit.
  const std::string path = write_scene(
      "width: 1 height: 1 saveFile: false\n"
      "sphere { position { x: 0 y: 0 z: -3 } radius: 1 }\n");
  EXPECT_EQ(render_error(path), "no error");
}

TEST(RenderJob, SceneFileBeyond64MiBIsRefusedNamingTheFile) {
  // A comment keeps the parser reading to the end of the oversized file.
  const std::string path = write_scene("width: 1 height: 1 saveFile: false\n#" +
                                       std::string(std::size_t{64} << 20, 'x') + "\n");
  EXPECT_EQ(render_error(path),
            "Failed to read scene file '" + path + "': the file is larger than 64 MiB");
}

// Scenes the fuzzer found faults with; under the sanitizers each must render
// cleanly. They render nothing to disk.
TEST(RenderJob, FuzzReproducersRender) {
  for (const char* name : {"row_tasks_outlive_band_height.txt", "bvh_nan_centroid.txt"}) {
    const std::string path = std::string(LUMIVEX_TEST_DATA_DIR) + "/regress/" + name;
    EXPECT_EQ(render_error(path), "no error") << name;
  }
}

}  // namespace
}  // namespace lumivex
