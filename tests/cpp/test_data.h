#pragma once

#include <string>

namespace lumivex {

// The small inputs live in the repository, in tests/data.
inline std::string data_path(const std::string& name) {
  return std::string(LUMIVEX_TEST_DATA_DIR) + "/" + name;
}

// The large meshes stay outside it, in the folder the build was configured
// with (the Makefile's SHARED_DATA_DIR).
inline std::string large_mesh_path(const std::string& name) {
  return std::string(LUMIVEX_SHARED_DATA_DIR) + "/" + name;
}

// Why a test that needs a large mesh is skipped, and how to give it one.
inline std::string large_mesh_missing(const std::string& path) {
  return path + " is missing: put the large meshes in " LUMIVEX_SHARED_DATA_DIR
                " or point the build at their folder (make test SHARED_DATA_DIR=<folder>)";
}

}  // namespace lumivex
