// libFuzzer target: any bytes as an OBJ file must load or raise, nothing else.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "material.h"
#include "obj_loader.h"

namespace {

// The loader reads from a path, so every input goes through one private file.
const std::string& input_path() {
  static const std::string path = [] {
    char pattern[] = "/tmp/obj_loader_fuzz.XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) std::abort();
    ::close(fd);
    std::atexit([] { std::remove(input_path().c_str()); });
    return std::string(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(input_path().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  lumivex::ObjLoader loader;
  try {
    loader.load(input_path().c_str(), lumivex::Vec3f(1.0f, -2.0f, 3.0f), lumivex::ivory);
  } catch (const std::exception&) {
    // A clear error is an accepted answer to a bad file.
  }
  return 0;
}
