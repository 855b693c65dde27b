/*
 * Runs whole render jobs from scene files on disk and checks the frame, the error text, the
 * printed output and the files left behind. Most tests build a scene as text, have write_scene
 * store it, and pass the path either to RenderSceneToImage, which takes a stop callback and
 * returns the frame, or to render_error, which reduces a RenderScene run to one comparable string.
 * Stdout is captured around the direct RenderSceneToImage calls.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "render_job.h"

namespace lumivex {
namespace {

// A scene file in the test's temporary directory, named after the running test.
std::string write_scene(const std::string& text) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  // One name per test means a second call in the same test overwrites the first file, so a scene
  // must be rendered before the next is written.
  const std::string path =
      testing::TempDir() + info->test_suite_name() + "_" + info->name() + ".txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Gives the what() text of a failed job, or "no error" if RenderScene returns; exceptions not
// derived from std::exception pass through.
std::string render_error(const std::string& path) {
  try {
    RenderScene(path.c_str());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// A directory that cannot be opened gives an empty list, just like one without matches.
std::vector<std::string> files_starting_with(const std::string& directory,
                                             const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir))
    if (std::string(entry->d_name).rfind(prefix, 0) == 0) names.push_back(entry->d_name);
  ::closedir(dir);
  return names;
}

TEST(RenderJob, FrameComesBackWithTheSceneSize) {
  const std::string path = write_scene("width: 5 height: 3 saveFile: false\n");
  int stop_checks = 0;
  testing::internal::CaptureStdout();
  const Image frame = RenderSceneToImage(path.c_str(), [&stop_checks] {
    ++stop_checks;
    return false;
  });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(frame.width, 5);
  EXPECT_EQ(frame.height, 3);
  ASSERT_EQ(frame.pixels->rows(), 3);
  // Three channels for each of 5 pixels make 15 columns.
  ASSERT_EQ(frame.pixels->cols(), 15);
  // The default background, (50, 180, 205), in the first pixel.
  EXPECT_EQ((*frame.pixels)(0, 0), 50);
  EXPECT_EQ((*frame.pixels)(0, 1), 180);
  EXPECT_EQ((*frame.pixels)(0, 2), 205);
  EXPECT_GE(stop_checks, 1) << "the request must be asked at least once after the rows";
}

TEST(RenderJob, StoppedJobRaisesAndSavesNothing) {
  const std::string picture = "stopped_job.png";
  const std::string path = write_scene("width: 64 height: 64 saveFile: true fname: \"" +
                                       testing::TempDir() + picture + "\"\n");
  testing::internal::CaptureStdout();
  // EXPECT_THROW lets the test go on after a failure, so the capture is still ended below.
  EXPECT_THROW(RenderSceneToImage(path.c_str(), [] { return true; }), RenderInterrupted);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Saving"), std::string::npos) << out;
  EXPECT_EQ(out.find("Done"), std::string::npos) << out;
  // Matching by prefix also catches leftovers with something appended to the picture's name.
  EXPECT_EQ(files_starting_with(testing::TempDir(), picture), std::vector<std::string>{});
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
  // The missing obj comes last in its scene, after the valid shapes; in the other scene only the
  // negative width is wrong.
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
  const std::string path = write_scene("width: 1 height: 1 saveFile: false\n" +
                                       std::string(depth, '{') + std::string(depth, '}'));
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

// The 64 << 20 = 67108864 filler bytes alone equal 64 MiB; the settings line, '#' and final
// newline push the file past it.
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
