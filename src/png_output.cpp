/*
 * Turns pixels into a complete PNG in memory before handing the bytes to the file writer, so a
 * refused size or failed encoding throws before path is touched.
 */
#include "png_output.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "file_output.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace lumivex {

namespace {

// Ends without punctuation, since each caller appends its own reason.
std::string size_refusal(const std::string& path, int width, int height) {
  return "Cannot save image '" + path + "': the picture is " + std::to_string(width) + " by " +
         std::to_string(height) + " pixels";
}

}  // namespace

void write_png(const std::string& path, const unsigned char* pixels, int width, int height,
               int channels, const std::function<void()>& before_writing) {
  if (width == 0 || height == 0)
    throw std::runtime_error(size_refusal(path, width, height) +
                             "; a PNG needs at least one pixel");
  // The encoder sizes its buffers in int and doubles them as they grow.
  const std::int64_t row_bytes = static_cast<std::int64_t>(channels) * width;
  // The added byte is the filter type PNG puts before each row. With 3 channels and width 10000 a
  // row takes 30001 bytes, so 17895 rows pass and 17896 are refused.
  if ((row_bytes + 1) * height > std::numeric_limits<int>::max() / 4)
    throw std::runtime_error(size_refusal(path, width, height) + ", too large for the PNG encoder");

  int length = 0;
  // The encoder allocates with malloc, so free must release the buffer, also when before_writing
  // or the write throws.
  const std::unique_ptr<unsigned char, decltype(&std::free)> png(
      stbi_write_png_to_mem(pixels, static_cast<int>(row_bytes), width, height, channels, &length),
      &std::free);
  if (!png) throw std::bad_alloc();
  if (before_writing) before_writing();
  // The explicit length keeps the zero bytes inside the PNG from ending the string early.
  write_file_atomically(
      path, std::string(reinterpret_cast<const char*>(png.get()), static_cast<std::size_t>(length)),
      "image");
}

}  // namespace lumivex
