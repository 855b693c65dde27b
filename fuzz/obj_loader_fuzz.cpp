// libFuzzer target: any bytes as an OBJ file must load or raise, nothing else,
// with its normals or without, and parsing them in parts must give what one
// pass gives.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "material.h"
#include "obj_loader.h"
#include "shapes.h"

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

// What a parse gives, or the message it raises, as bytes to compare.
std::string outcome(const std::string& content, unsigned part_count, bool read_normals) {
  lumivex::ObjLoader loader;
  try {
    loader.parse(content, "input.obj", part_count, read_normals);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
  std::string bytes;
  const auto append = [&bytes](const void* data, std::size_t size) {
    bytes.append(static_cast<const char*>(data), size);
  };
  for (const lumivex::Vec3f& v : loader.vertices) append(v.data(), 3 * sizeof(float));
  bytes += '|';
  append(loader.triangle_faces.data(),
         loader.triangle_faces.size() * sizeof(loader.triangle_faces[0]));
  bytes += '|';
  append(loader.quad_faces.data(), loader.quad_faces.size() * sizeof(loader.quad_faces[0]));
  bytes += '|';
  for (const lumivex::Vec3f& n : loader.normals) append(n.data(), 3 * sizeof(float));
  bytes += '|';
  append(loader.triangle_face_normals.data(),
         loader.triangle_face_normals.size() * sizeof(loader.triangle_face_normals[0]));
  bytes += '|';
  append(loader.quad_face_normals.data(),
         loader.quad_face_normals.size() * sizeof(loader.quad_face_normals[0]));
  bytes += '|';
  for (const bool is_quad : loader.face_order) bytes += is_quad ? 'q' : 't';
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  for (const bool read_normals : {false, true}) {
    if (outcome(content, 1, read_normals) != outcome(content, 3, read_normals)) std::abort();
  }

  std::FILE* file = std::fopen(input_path().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  // Moved only, as meshes always were; scaled and turned; and shaded smooth.
  lumivex::MeshOptions options[3];
  for (lumivex::MeshOptions& option : options)
    option.placement.translation = lumivex::Vec3f(1.0f, -2.0f, 3.0f);
  for (lumivex::MeshOptions* option : {&options[1], &options[2]}) {
    option->placement.scale = 0.5f;
    option->placement.rotation = lumivex::rotation_matrix(lumivex::Vec3f(30.0f, -45.0f, 200.0f));
  }
  options[2].smooth = true;
  for (const lumivex::MeshOptions& option : options) {
    std::vector<std::unique_ptr<lumivex::Shape>> shapes;
    try {
      lumivex::append_obj_shapes(input_path().c_str(), option, lumivex::ivory, shapes);
    } catch (const std::exception&) {
      // A clear error is an accepted answer to a bad file.
    }
  }
  return 0;
}
