/*
 * Checks the PNG files that Image::Save and Render::SaveImage write, and what is left on disk when
 * saving fails. Each test works in a fresh directory made by the PngOutput fixture, saves a
 * picture there, then reads the bytes back and decodes them with stb_image, independently of the
 * code under test. The failure tests first put an old file or a directory at the target, and
 * compare both its content and the directory listing afterwards, so that a damaged target or a
 * leftover temporary file shows up.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "renderer.h"

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace lumivex {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// The caller makes sure that four bytes exist at the offset. The cast to unsigned char matters
// where char is signed: a byte of 0x80 or more would otherwise turn negative and set all the
// higher bits. Bytes 0 0 0 5 give 5.
std::uint32_t big_endian_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// The pixels of a PNG file decoded as 8-bit RGB, or empty when it does not decode.
struct DecodedPng {
  int width = 0;
  int height = 0;
  // The number of channels in the file itself; rgb holds three per pixel whatever this says.
  int components = 0;
  std::vector<unsigned char> rgb;
};

DecodedPng decode_png(const std::string& png) {
  DecodedPng decoded;
  // The decoder's buffer must go back through its own free function, which the pointer calls on
  // leaving. On failure the pointer is null and rgb stays empty. The final 3 asks for RGB output.
  const std::unique_ptr<unsigned char, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                            static_cast<int>(png.size()), &decoded.width, &decoded.height,
                            &decoded.components, 3),
      &stbi_image_free);
  if (pixels) decoded.rgb.assign(pixels.get(), pixels.get() + 3 * decoded.width * decoded.height);
  return decoded;
}

// Every byte differs from its neighbours and every row from the others, so a
// swapped channel, a wrong stride or a flipped picture all show.
Image patterned_image(int width, int height) {
  // Values wrap modulo 256: row 2, byte 5 is 194 + 65 + 5 = 264, stored as 8.
  Image image(width, height);
  for (int y = 0; y < height; ++y)
    for (int i = 0; i < 3 * width; ++i)
      (*image.pixels)(y, i) = static_cast<unsigned char>(y * 97 + i * 13 + 5);
  return image;
}

// Returns the message for comparison, or "no error" when the action succeeds, which then differs
// from the expected text. An exception of another type passes through and fails the test.
template <typename Error, typename Action>
std::string error_of(Action action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

class PngOutput : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "lumivex_png_XXXXXX";
    // mkdtemp writes the unique name over the X characters, so it needs the string's own writable
    // buffer, and the path can be copied only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    // Directory iteration has no fixed order; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
};

TEST_F(PngOutput, RoundTripKeepsEveryByteUnderAnRgbHeader) {
  const Image image = patterned_image(5, 3);
  const fs::path path = dir / "frame.png";
  image.Save(path);

  const std::string png = read_file(path);
  // The signature and the complete header chunk take 33 bytes, so the fixed offsets below are in
  // range.
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian_at(png, 16), 5u);
  EXPECT_EQ(big_endian_at(png, 20), 3u);
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 2) << "colour type";
  EXPECT_EQ(png[28], 0) << "interlace";

  const DecodedPng decoded = decode_png(png);
  ASSERT_FALSE(decoded.rgb.empty()) << stbi_failure_reason();
  ASSERT_EQ(decoded.width, 5);
  ASSERT_EQ(decoded.height, 3);
  EXPECT_EQ(decoded.components, 3);
  // The sizes were checked above, so this compares 5 * 3 * 3 = 45 bytes, row by row.
  EXPECT_TRUE(std::equal(decoded.rgb.begin(), decoded.rgb.end(), image.pixels->data()));
}

TEST_F(PngOutput, SavingReplacesALongerExistingFileWholly) {
  const fs::path path = dir / "frame.png";
  // Far longer than the new picture, so writing over it without shortening it would leave x
  // characters at the end.
  write_file(path, std::string(10000, 'x'));
  Render render(4, 2, Vec3f(0.0f, 0.0f, 0.0f), {});
  render.SaveImage(path);

  const std::string png = read_file(path);
  ASSERT_GE(png.size(), 12u);
  // The explicit length is needed because the text starts with zero bytes, where a plain C string
  // would end. These 12 bytes close a PNG, so nothing may follow them.
  EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12))
      << "the old file's tail is still there";
  const DecodedPng decoded = decode_png(png);
  ASSERT_FALSE(decoded.rgb.empty()) << stbi_failure_reason();
  EXPECT_EQ(decoded.rgb, std::vector<unsigned char>(4 * 2 * 3, 0));
  EXPECT_EQ(entries(), std::vector<std::string>{"frame.png"});
}

TEST_F(PngOutput, StopRequestedWhileEncodingWritesNothing) {
  const fs::path path = dir / "frame.png";
  write_file(path, "old picture");
  int stop_checks = 0;
  // The callback says stop the first time it is asked. The count of 1 below shows that it was
  // asked, and not again after that answer.
  EXPECT_THROW(patterned_image(4, 3).Save(path, [&stop_checks] { return ++stop_checks > 0; }),
               RenderInterrupted);
  EXPECT_EQ(stop_checks, 1);
  EXPECT_EQ(read_file(path), "old picture");
  EXPECT_EQ(entries(), std::vector<std::string>{"frame.png"});
}

TEST_F(PngOutput, MissingDirectoryIsReportedAndNothingIsCreated) {
  const std::string path = (dir / "missing" / "frame.png").string();
  // The message must name the path the caller gave, and the missing directory must not be created
  // on the way.
  EXPECT_EQ(error_of<std::runtime_error>([&] { patterned_image(2, 2).Save(path); }),
            "Failed to write image '" + path + "': No such file or directory");
  EXPECT_TRUE(entries().empty());
}

TEST_F(PngOutput, DirectoryAsTargetIsReportedAndLeftAlone) {
  const std::string path = (dir / "frame.png").string();
  fs::create_directory(path);
  EXPECT_EQ(error_of<std::runtime_error>([&] { patterned_image(2, 2).Save(path); }),
            "Failed to write image '" + path + "': Is a directory");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(entries(), std::vector<std::string>{"frame.png"});
}

TEST_F(PngOutput, PictureWithoutPixelsIsRefusedAndTheOldFileKept) {
  const fs::path path = dir / "frame.png";
  write_file(path, "old picture");
  const int sizes[][2] = {{0, 3}, {3, 0}, {0, 0}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size[0]) + " by " + std::to_string(size[1]));
    // The message gives the size as requested, even where both sides are zero, and the old file
    // must survive all three attempts.
    EXPECT_EQ(error_of<std::runtime_error>([&] { Image(size[0], size[1]).Save(path); }),
              "Cannot save image '" + path.string() + "': the picture is " +
                  std::to_string(size[0]) + " by " + std::to_string(size[1]) +
                  " pixels; a PNG needs at least one pixel");
  }
  EXPECT_EQ(read_file(path), "old picture");
  EXPECT_EQ(entries(), std::vector<std::string>{"frame.png"});
}

// Caps the size of files this process writes, so that a write fails part-way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_limit);
    // By default this signal ends the process, so it is ignored before the limit drops; the write
    // then fails with an error instead.
    saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_limit;
    // Lowers just the soft limit. The hard limit stays, so the destructor may raise the soft one
    // again without privileges.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes back first, so that no moment exists with a low limit and the default signal
    // action.
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    std::signal(SIGXFSZ, saved_handler);
  }

 private:
  rlimit saved_limit;
  void (*saved_handler)(int);
};

TEST_F(PngOutput, WriteFailingPartWayKeepsTheOldPictureAndLeavesNoTemporaryFile) {
  const fs::path path = dir / "frame.png";
  write_file(path, "old picture");
  const Image image = patterned_image(64, 64);
  // Declared outside the block so that the checks run after the limit is lifted. It applies to the
  // whole process and could also cut off test output sent to a file.
  std::string error;
  {
    // The old picture is already written by now, and 100 bytes are too few for the 64 by 64
    // pattern.
    FileSizeLimit limit(100);
    error = error_of<std::runtime_error>([&] { image.Save(path); });
  }
  EXPECT_EQ(error, "Failed to write image '" + path.string() + "': File too large");
  EXPECT_EQ(read_file(path), "old picture");
  EXPECT_EQ(entries(), std::vector<std::string>{"frame.png"});
}

}  // namespace
}  // namespace lumivex
