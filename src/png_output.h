#pragma once

#include <functional>
#include <string>

namespace lumivex {

// Encodes height rows of width pixels, channels bytes each and the top row
// first, as PNG and writes them to path through write_file_atomically.
// Throws std::runtime_error "Cannot save image '<path>': ..." for a picture
// without pixels or one too large for the encoder. before_writing runs once
// the picture is encoded; an exception from it leaves the file untouched.
void write_png(const std::string& path, const unsigned char* pixels, int width, int height,
               int channels, const std::function<void()>& before_writing = {});

}  // namespace lumivex
