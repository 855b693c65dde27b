// libFuzzer target: any bytes as a scene file must render or raise, nothing
// else. Runs in a private temporary directory so that pictures and meshes the
// scenes name stay out of the source tree.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include "render_job.h"
#include "scene.pb.h"

namespace {

// Keeps each input fast; the size checks themselves are exercised by tests.
constexpr std::int64_t kMaxPixels = 32 * 32;
// Camera rays an input may take, its samples a pixel counted.
constexpr std::int64_t kMaxCameraRays = 4 * kMaxPixels;

const char kSceneName[] = "scene.txt";

// A quad and a triangle that scenes may name as "mesh.obj".
const char kMesh[] = "v 0 0 -5\nv 1 0 -5\nv 1 1 -5\nv 0 1 -5\nf 1 2 3\nf 1 2 3 4\n";

void enter_private_directory() {
  char pattern[] = "/tmp/render_job_fuzz.XXXXXX";
  if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0) std::abort();
  std::ofstream("mesh.obj", std::ios::binary) << kMesh;
}

// The render job reports parse errors itself; this first look stays quiet.
class IgnoreErrors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
};

// Scenes that would take long to render, or write outside the directory.
bool worth_rendering(const std::string& text) {
  lumivex::Scene scene;
  IgnoreErrors quiet;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&quiet);
  parser.AllowPartialMessage(true);
  parser.SetRecursionLimit(100);
  parser.ParseFromString(text, &scene);
  const std::int64_t pixels = static_cast<std::int64_t>(scene.width()) * scene.height();
  if (pixels > kMaxPixels) return false;
  // Out-of-range values fail before any ray is traced.
  const std::int64_t side = std::min(std::max(scene.antialiasing(), 1), 16);
  if (pixels * side * side > kMaxCameraRays) return false;
  if (scene.fname().find('/') != std::string::npos) return false;
  for (const lumivex::Scene_Obj& obj : scene.obj())
    if (obj.fname().find('/') != std::string::npos) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_private_directory();
  // The stage messages and progress bars would drown the fuzzer's own output.
  std::cout.rdbuf(nullptr);
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!worth_rendering(text)) return -1;
  {
    std::ofstream scene(kSceneName, std::ios::binary | std::ios::trunc);
    scene << text;
  }
  try {
    lumivex::RenderScene(kSceneName);
  } catch (const std::exception&) {
    // A clear error is an accepted answer to a bad scene.
  }
  return 0;
}
