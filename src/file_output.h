#pragma once

#include <string>

namespace lumivex {

// Writes contents to a temporary file beside path and renames it into place,
// so path holds either its old contents or the new ones, never a part.
// Throws std::runtime_error "Failed to write <what> '<path>': <reason>".
void write_file_atomically(const std::string& path, const std::string& contents, const char* what);

}  // namespace lumivex
