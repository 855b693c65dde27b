#include "obj_loader.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace lumivex {
namespace {

// Numbers are read exactly as `std::istream >> float` and `>> int` read them
// in the "C" locale, but with std::from_chars on the file held in memory: a
// string stream per line made loading a large mesh several times slower.

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_space(const char* p, const char* end) {
  while (p < end && is_space(*p)) ++p;
  return p;
}

const char* skip_digits(const char* p, const char* end) {
  while (p < end && is_digit(*p)) ++p;
  return p;
}

// The characters a stream gathers for a float: a sign, digits with at most one
// point, and an exponent that may only follow a digit.
struct FloatToken {
  const char* begin;  // at the sign, if any
  const char* int_begin;
  const char* int_end;
  const char* frac_begin;
  const char* frac_end;
  const char* exponent;  // just past the 'e', or nullptr
  const char* end;

  bool negative() const { return *begin == '-'; }
  bool has_mantissa() const { return int_end != int_begin || frac_end != frac_begin; }
};

FloatToken scan_float(const char* begin, const char* end) {
  FloatToken token{};
  token.begin = begin;
  const char* p = begin;
  if (p < end && (*p == '+' || *p == '-')) ++p;
  token.int_begin = p;
  token.int_end = p = skip_digits(p, end);
  token.frac_begin = token.frac_end = p;
  if (p < end && *p == '.') {
    token.frac_begin = p + 1;
    token.frac_end = p = skip_digits(p + 1, end);
  }
  if (token.has_mantissa() && p < end && (*p == 'e' || *p == 'E')) {
    token.exponent = ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    p = skip_digits(p, end);
  }
  token.end = p;
  return token;
}

// "1e" and "1e+" are gathered by the stream but do not convert.
bool converts(const FloatToken& token) {
  if (!token.has_mantissa()) return false;
  if (token.exponent == nullptr) return true;
  const char* digits = token.exponent;
  if (*digits == '+' || *digits == '-') ++digits;
  return digits != token.end;
}

// Whether a number outside float range is large rather than tiny. Such numbers
// lie below 1e-45 or above 3e38, so the decimal order of the leading digit is
// enough to tell them apart.
bool is_large(const FloatToken& token) {
  constexpr long long kCap = 1'000'000'000'000'000LL;
  long long exponent = 0;
  if (token.exponent != nullptr) {
    const char* p = token.exponent;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p < token.end; ++p) exponent = std::min(exponent * 10 + (*p - '0'), kCap);
    if (negative) exponent = -exponent;
  }
  const char* lead = token.int_begin;
  while (lead < token.int_end && *lead == '0') ++lead;
  if (lead < token.int_end) return (token.int_end - lead) - 1 + exponent >= 0;
  lead = token.frac_begin;
  while (lead < token.frac_end && *lead == '0') ++lead;
  return exponent - (lead - token.frac_begin + 1) >= 0;
}

// Like `stream >> value`: false where the stream would set failbit, with value
// holding what the stream stores then (0, or the largest float on overflow).
// An underflow is no failure and gives the rounded value, as with the stream.
bool extract_float(const char*& p, const char* end, float& value) {
  const FloatToken token = scan_float(skip_space(p, end), end);
  p = token.end;
  if (!converts(token)) {
    value = 0.0f;
    return false;
  }
  // from_chars takes no '+'; on this grammar it fails only out of range.
  const char* number = token.negative() ? token.begin : token.int_begin;
  if (std::from_chars(number, token.end, value).ec == std::errc()) return true;
  if (is_large(token)) {
    value = token.negative() ? -FLT_MAX : FLT_MAX;
    return false;
  }
  value = token.negative() ? -0.0f : 0.0f;
  return true;
}

// Like `stream >> value` for int: a sign and decimal digits; a value outside
// int fails.
bool extract_int(const char*& p, const char* end, int& value) {
  const char* begin = skip_space(p, end);
  const char* digits = begin;
  if (digits < end && (*digits == '+' || *digits == '-')) ++digits;
  p = skip_digits(digits, end);
  if (p == digits) return false;
  const char* number = *begin == '-' ? begin : digits;
  return std::from_chars(number, p, value).ec == std::errc();
}

constexpr std::size_t kMaxObjFileBytes = std::size_t{512} << 20;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string read_file(const char* fname) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fname, "rb"));
  if (!file) {
    throw std::logic_error("Failed to open the .obj file '" + std::string(fname) +
                           "': " + std::strerror(errno));
  }
  constexpr std::size_t kChunk = 1 << 20;
  std::string content;
  // Room for the whole file up front, where it tells its size, so that the
  // content is never moved while it is read.
  if (std::fseek(file.get(), 0, SEEK_END) == 0) {
    const long length = std::ftell(file.get());
    if (length > 0) content.reserve(std::min(static_cast<std::size_t>(length), kMaxObjFileBytes) + kChunk);
    std::rewind(file.get());
  }
  std::size_t size = 0;
  for (;;) {
    content.resize(size + kChunk);
    const std::size_t read = std::fread(&content[size], 1, kChunk, file.get());
    size += read;
    // A named device such as /dev/zero never ends: stop before memory does.
    if (size > kMaxObjFileBytes) {
      throw std::logic_error("Failed to read the .obj file '" + std::string(fname) +
                             "': the file is larger than " +
                             std::to_string(kMaxObjFileBytes >> 20) + " MiB");
    }
    if (read == kChunk) continue;
    if (std::ferror(file.get())) {
      throw std::logic_error("Failed to read the .obj file '" + std::string(fname) +
                             "': " + std::strerror(errno));
    }
    break;
  }
  content.resize(size);
  return content;
}

// Collects vertices and faces line by line; face numbers are checked against
// the vertices once the whole file is known, since faces may name later ones.
class ObjParser {
 public:
  explicit ObjParser(const char* fname) : fname_(fname) {}

  void parse(const std::string& content) {
    const char* p = content.data();
    const char* const end = p + content.size();
    std::size_t line_number = 0;
    while (p < end) {
      const void* newline = std::memchr(p, '\n', end - p);
      const char* eol = newline ? static_cast<const char*>(newline) : end;
      ++line_number;
      if (eol - p >= 2 && p[1] == ' ') {
        if (p[0] == 'v') {
          read_vertex(p + 1, eol);
        } else if (p[0] == 'f') {
          read_face(p + 1, eol, line_number);
        }
      }
      p = eol == end ? end : eol + 1;
    }
    check_forward_references();
  }

  std::vector<Vec3f> vertices;
  std::vector<std::array<int, 3>> triangle_faces;
  std::vector<Eigen::Matrix<int, 4, 1>> quad_faces;

 private:
  struct ForwardReference {
    std::size_t line_number;
    int number;
  };

  void read_vertex(const char* p, const char* eol) {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    if (extract_float(p, eol, x) && extract_float(p, eol, y)) extract_float(p, eol, z);
    vertices.emplace_back(x, y, z);
  }

  void read_face(const char* p, const char* eol, std::size_t line_number) {
    entries_.clear();
    int largest = 0;
    int number = 0;
    while (extract_int(p, eol, number)) {
      entries_.push_back(index_of(number, line_number));
      largest = std::max(largest, number);
      // Texture and normal numbers after a slash are not used.
      if (p < eol && *p == '/') {
        while (p < eol && !is_space(*p)) ++p;
      }
    }
    if (largest > 0 && static_cast<std::size_t>(largest) > vertices.size()) {
      forward_references_.push_back({line_number, largest});
    }
    const std::size_t count = entries_.size();
    if (count == 3) {
      triangle_faces.push_back({entries_[0], entries_[1], entries_[2]});
    } else if (count == 4) {
      quad_faces.emplace_back(entries_[0], entries_[1], entries_[2], entries_[3]);
    } else if (count > 4) {
      for (std::size_t k = 1; k + 1 < count; ++k) {
        triangle_faces.push_back({entries_[0], entries_[k], entries_[k + 1]});
      }
    }
  }

  // One-based numbers count from the file's start, negative ones back from the
  // last vertex read so far.
  int index_of(int number, std::size_t line_number) const {
    const long long count = static_cast<long long>(vertices.size());
    if (number > 0) return number - 1;
    const long long index = count + number;
    if (number == 0 || index < 0) throw_missing_vertex(line_number, number, vertices.size());
    return static_cast<int>(index);
  }

  void check_forward_references() const {
    for (const ForwardReference& reference : forward_references_) {
      if (static_cast<std::size_t>(reference.number) > vertices.size()) {
        throw_missing_vertex(reference.line_number, reference.number, vertices.size());
      }
    }
  }

  [[noreturn]] void throw_missing_vertex(std::size_t line_number, int number,
                                         std::size_t vertex_count) const {
    throw std::logic_error("Invalid face in the .obj file '" + std::string(fname_) + "' at line " +
                           std::to_string(line_number) + ": vertex " + std::to_string(number) +
                           " does not exist (" + std::to_string(vertex_count) + " vertices)");
  }

  const char* fname_;
  std::vector<int> entries_;
  std::vector<ForwardReference> forward_references_;
};

}  // namespace

void ObjLoader::load(const char* fname, const Vec3f& translation, const Material& material) {
  ObjParser parser(fname);
  parser.parse(read_file(fname));

  std::vector<Triangle> built_triangles;
  built_triangles.reserve(parser.triangle_faces.size());
  for (const std::array<int, 3>& face : parser.triangle_faces) {
    built_triangles.emplace_back(parser.vertices[face[0]] + translation,
                                 parser.vertices[face[1]] + translation,
                                 parser.vertices[face[2]] + translation, material);
  }
  std::vector<Rectangle> built_rectangles;
  built_rectangles.reserve(parser.quad_faces.size());
  for (const Eigen::Matrix<int, 4, 1>& face : parser.quad_faces) {
    built_rectangles.emplace_back(
        parser.vertices[face[0]] + translation, parser.vertices[face[1]] + translation,
        parser.vertices[face[2]] + translation, parser.vertices[face[3]] + translation, material);
  }

  vertices = std::move(parser.vertices);
  triangle_faces = std::move(parser.triangle_faces);
  quad_faces = std::move(parser.quad_faces);
  triangles = std::move(built_triangles);
  rectangles = std::move(built_rectangles);
}

}  // namespace lumivex
