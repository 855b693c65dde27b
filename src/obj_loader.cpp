#include "obj_loader.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "simd.h"
#include "thread_pool.h"

namespace lumivex {
namespace {

// Numbers are read exactly as `std::istream >> float` and `>> int` read them
// in the "C" locale, but with std::from_chars on the file held in memory: a
// string stream per line made loading a large mesh several times slower.

// ' ', or one of '\t', '\n', '\v', '\f' and '\r', which follow each other.
bool is_space(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Numbers mostly follow a single space: that one is passed without the
// test of all six.
const char* skip_space(const char* p, const char* end) {
  if (p < end && *p == ' ') ++p;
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

// Decimal significands up to kExactSignificand and powers of ten up to
// kMaxPower are exact floats: one rounded multiplication or division of the
// two then gives the correctly rounded value.
constexpr float kPowersOfTen[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                  1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
constexpr int kMaxPower = 10;
constexpr std::uint64_t kExactSignificand = std::uint64_t{1} << 24;
constexpr std::ptrdiff_t kMaxDigits = 18;  // no overflow in 64 bits

// The correctly rounded value of a token whose decimal significand and power
// of ten are both exact floats. False for other tokens, left to from_chars.
bool exact_float_value(const FloatToken& token, float& value) {
  const std::ptrdiff_t int_digits = token.int_end - token.int_begin;
  const std::ptrdiff_t frac_digits = token.frac_end - token.frac_begin;
  if (int_digits + frac_digits > kMaxDigits) return false;
  std::uint64_t significand = 0;
  for (const char* d = token.int_begin; d < token.int_end; ++d) {
    significand = significand * 10 + static_cast<std::uint64_t>(*d - '0');
  }
  for (const char* d = token.frac_begin; d < token.frac_end; ++d) {
    significand = significand * 10 + static_cast<std::uint64_t>(*d - '0');
  }
  if (significand > kExactSignificand) return false;
  std::ptrdiff_t power = -frac_digits;
  if (token.exponent != nullptr) {
    const char* d = token.exponent;
    const bool negative = *d == '-';
    if (*d == '+' || *d == '-') ++d;
    if (token.end - d > 2) return false;
    std::ptrdiff_t exponent = 0;
    for (; d < token.end; ++d) exponent = exponent * 10 + (*d - '0');
    power += negative ? -exponent : exponent;
  }
  if (power < -kMaxPower || power > kMaxPower) return false;
  const float magnitude = power < 0 ? static_cast<float>(significand) / kPowersOfTen[-power]
                                    : static_cast<float>(significand) * kPowersOfTen[power];
  value = token.negative() ? -magnitude : magnitude;
  return true;
}

// Digit runs shorter than this are read a machine word at a time.
constexpr std::ptrdiff_t kWordDigits = 8;

// The length of the run of decimal digits at p, all eight bytes from p read
// at once, and the run's value when it is shorter than kWordDigits.
std::ptrdiff_t word_digit_run(const char* p, std::uint64_t& value) {
  std::uint64_t bytes;
  std::memcpy(&bytes, p, sizeof(bytes));
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte at p is the lowest");
  // A byte is a digit when its high half is 3 and its low half at most 9.
  const std::uint64_t low = bytes & 0x0F0F0F0F0F0F0F0FULL;
  const std::uint64_t not_digit = ((bytes & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL) |
                                  ((low + 0x0606060606060606ULL) & 0x1010101010101010ULL);
  if (not_digit == 0) return kWordDigits;
  const std::ptrdiff_t run = __builtin_ctzll(not_digit) / 8;
  if (run == 0) return 0;
  // The run's digits moved to the top, zeros before them, then summed by
  // pairs, fours and eights.
  std::uint64_t v = low << (8 * (kWordDigits - run));
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFULL;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFULL;
  value = (v * 10000 + (v >> 32)) & 0xFFFFFFFFULL;
  return run;
}

constexpr std::uint64_t kDecimalScales[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// Adds the digits at q to significand, each as `significand * 10 + digit`
// modulo 2^64, and moves q past them, none past end; their count. Bytes up
// to readable, at or past end, may be read ahead.
std::ptrdiff_t add_digits(const char*& q, const char* end, const char* readable,
                          std::uint64_t& significand) {
  if (readable - q >= kWordDigits) {
    std::uint64_t value = 0;
    const std::ptrdiff_t run = word_digit_run(q, value);
    if (run < kWordDigits && run <= end - q) {
      significand = significand * kDecimalScales[run] + value;
      q += run;
      return run;
    }
  }
  const char* const begin = q;
  for (; q < end && is_digit(*q); ++q) significand = significand * 10 + (*q - '0');
  return q - begin;
}

// The numbers of most files, a sign, digits and a point but no exponent,
// short enough to be exact in exact_float_value's way, in one pass over their
// characters: the value exact_float_value gives them, and p moved past them.
// False, with p unchanged, for every other token.
bool read_short_decimal(const char*& p, const char* end, const char* readable, float& value) {
  const char* q = p;
  const bool negative = q < end && *q == '-';
  if (q < end && (*q == '+' || *q == '-')) ++q;
  std::uint64_t significand = 0;
  std::ptrdiff_t digits = add_digits(q, end, readable, significand);
  std::ptrdiff_t frac_digits = 0;
  if (q < end && *q == '.') {
    ++q;
    frac_digits = add_digits(q, end, readable, significand);
    digits += frac_digits;
  }
  if (digits == 0 || digits > kMaxDigits || frac_digits > kMaxPower ||
      significand > kExactSignificand || (q < end && (*q == 'e' || *q == 'E'))) {
    return false;
  }
  const float magnitude = static_cast<float>(significand) / kPowersOfTen[frac_digits];
  value = negative ? -magnitude : magnitude;
  p = q;
  return true;
}

// Like `stream >> value`: false where the stream would set failbit, with value
// holding what the stream stores then (0, or the largest float on overflow).
// An underflow is no failure and gives the rounded value, as with the stream.
// Bytes up to readable, at or past end, may be read ahead.
bool extract_float(const char*& p, const char* end, const char* readable, float& value) {
  p = skip_space(p, end);
  if (read_short_decimal(p, end, readable, value)) return true;
  const FloatToken token = scan_float(p, end);
  p = token.end;
  if (!converts(token)) {
    value = 0.0f;
    return false;
  }
  if (exact_float_value(token, value)) return true;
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
// int fails. Bytes up to readable, at or past end, may be read ahead.
bool extract_int(const char*& p, const char* end, const char* readable, int& value) {
  const char* digits = skip_space(p, end);
  const bool negative = digits < end && *digits == '-';
  if (digits < end && (*digits == '+' || *digits == '-')) ++digits;
  if (readable - digits >= kWordDigits) {
    std::uint64_t word = 0;
    const std::ptrdiff_t run = word_digit_run(digits, word);
    if (run < kWordDigits && run <= end - digits) {
      p = digits + run;
      if (run == 0) return false;
      const auto magnitude = static_cast<int>(word);  // below 10^7
      value = negative ? -magnitude : magnitude;
      return true;
    }
  }
  // Digits past the int range are still read, but no longer added up. The
  // scan runs on a local pointer: through p, a char the file holds might
  // alias it, and each step would store it.
  constexpr std::int64_t kPastInt = std::int64_t{1} << 32;
  std::int64_t magnitude = 0;
  const char* q = digits;
  for (; q < end && is_digit(*q); ++q) {
    if (magnitude < kPastInt) magnitude = magnitude * 10 + (*q - '0');
  }
  p = q;
  if (q == digits) return false;
  const std::int64_t number = negative ? -magnitude : magnitude;
  if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
    return false;
  }
  value = static_cast<int>(number);
  return true;
}

constexpr std::size_t kMaxObjFileBytes = std::size_t{512} << 20;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string read_obj_file(const char* fname) {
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
    if (length > 0)
      content.reserve(std::min(static_cast<std::size_t>(length), kMaxObjFileBytes) + kChunk);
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

namespace {

// The file is split at line boundaries into parts parsed on threads of their
// own. Each thread first counts the vertex lines before its part, which is
// many times faster than parsing them: negative face numbers then resolve
// and fail exactly as in one pass over the whole file, and no thread waits
// for another.
struct FilePart {
  const char* begin;
  const char* end;
  const char* file_end;  // the numbers may read ahead up to it
};

bool is_vertex_line(const char* p, const char* eol) {
  return eol - p >= 2 && p[0] == 'v' && p[1] == ' ';
}

// The vertex lines of whole lines from begin to end: "v " at begin or after
// a newline; simd::kTextPlaces places are tested at once.
std::size_t count_vertex_lines(const char* begin, const char* end) {
  const char* p = begin;
  std::size_t count = is_vertex_line(p, end) ? 1 : 0;
  for (; end - p >= simd::kTextPlaces + 2; p += simd::kTextPlaces)
    count += static_cast<std::size_t>(__builtin_popcount(simd::line_starts(p, 'v', ' ')));
  for (; end - p >= 3; ++p) count += p[0] == '\n' && p[1] == 'v' && p[2] == ' ';
  return count;
}

// Whether the line from p to eol is a vertex normal line, "vn ".
bool is_normal_line(const char* p, const char* eol) {
  return eol - p >= 3 && p[0] == 'v' && p[1] == 'n' && p[2] == ' ';
}

// The vertex normal lines of whole lines from begin to end. Only meshes
// shaded smooth read their normals, so this is not on the common path.
std::size_t count_normal_lines(const char* begin, const char* end) {
  std::size_t count = 0;
  for (const char* p = begin; p < end;) {
    const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char* eol = newline ? static_cast<const char*>(newline) : end;
    count += is_normal_line(p, eol);
    p = eol + 1;
  }
  return count;
}

// Splits content after the first newline at or past each of part_count - 1
// even steps, into at most part_count parts, none empty but the first.
std::vector<FilePart> split_at_lines(const std::string& content, unsigned part_count) {
  std::vector<FilePart> parts;
  const char* const begin = content.data();
  const char* const end = begin + content.size();
  const char* part_begin = begin;
  for (unsigned k = 1; k <= part_count && (parts.empty() || part_begin < end); ++k) {
    const char* part_end = end;
    if (k < part_count) {
      const char* step = begin + content.size() / part_count * k;
      step = std::max(step, part_begin);
      const void* newline = std::memchr(step, '\n', end - step);
      part_end = newline ? static_cast<const char*>(newline) + 1 : end;
    }
    parts.push_back(FilePart{part_begin, part_end, end});
    part_begin = part_end;
  }
  return parts;
}

// A face number that names no vertex, or no vertex normal.
struct MissingReference {
  std::size_t line_number;
  int number;
  std::size_t count;  // vertices, or normals, read before the line
  bool normal;
};

// Parses one part's lines into lists of its own. Face numbers past the
// vertices (normals) read so far are kept to check once the whole file is
// known, since faces may name later ones; a number that can name none stops
// the part. Each parser has cache lines of its own, since its thread writes
// to it at every line. Normals are read only when kReadNormals is set, and
// the parser without them is compiled without their work.
template <bool kReadNormals>
class alignas(64) PartParser {
 public:
  explicit PartParser(const FilePart& part) : part_(part) {}

  // earlier_vertices, earlier_normals: the vertex and normal lines before
  // the part; room_bytes: the bytes of file whose vertices and triangles the
  // lists make room for, the part's or more.
  void parse(std::size_t earlier_vertices, std::size_t earlier_normals, std::size_t room_bytes) {
    vertex_count_ = earlier_vertices;
    normal_count_ = earlier_normals;
    // Meshes take some 30 bytes of file a triangle, and a vertex line as
    // many: room for that many spares regrowing the lists, and room never
    // written takes no memory.
    vertices.reserve(room_bytes / kFileBytesPerVertex);
    triangle_faces.reserve(room_bytes / kFileBytesPerTriangle);
    const char* p = part_.begin;
    while (p < part_.end) {
      const void* newline = std::memchr(p, '\n', part_.end - p);
      const char* eol = newline ? static_cast<const char*>(newline) : part_.end;
      ++line_number_;
      if (is_vertex_line(p, eol)) {
        vertices.push_back(read_point(p + 1, eol, part_.file_end));
        ++vertex_count_;
      } else if (kReadNormals && is_normal_line(p, eol)) {
        normals.push_back(read_point(p + 2, eol, part_.file_end));
        ++normal_count_;
      } else if (eol - p >= 2 && p[0] == 'f' && p[1] == ' ' && !read_face(p + 1, eol)) {
        return;
      }
      p = eol == part_.end ? part_.end : eol + 1;
    }
  }

  std::vector<Vec3f> vertices;
  std::vector<Vec3f> normals;
  std::vector<std::array<int, 3>> triangle_faces;
  std::vector<std::array<int, 4>> quad_faces;
  std::vector<std::array<int, 3>> triangle_face_normals;
  std::vector<std::array<int, 4>> quad_face_normals;
  std::vector<bool> face_order;
  // Line numbers count from the part's start.
  std::vector<MissingReference> forward_references;  // count is that of the whole file
  std::optional<MissingReference> missing;

 private:
  // Three numbers as a vertex line gives them; the missing ones are 0.
  static Vec3f read_point(const char* p, const char* eol, const char* readable) {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    if (extract_float(p, eol, readable, x) && extract_float(p, eol, readable, y))
      extract_float(p, eol, readable, z);
    return Vec3f(x, y, z);
  }

  // The number in the third field of a face entry, p at the slash after its
  // vertex number; none when that field is missing, empty or not a number.
  static std::optional<int> normal_number(const char* p, const char* eol, const char* readable) {
    ++p;
    while (p < eol && *p != '/' && !is_space(*p)) ++p;  // the texture number
    if (p == eol || *p != '/') return std::nullopt;
    ++p;
    int number = 0;
    if (p == eol || is_space(*p) || !extract_int(p, eol, readable, number)) return std::nullopt;
    return number;
  }

  // False when a number names no vertex, or no normal.
  bool read_face(const char* p, const char* eol) {
    entries_.clear();
    normal_numbers_.clear();
    int largest = 0;
    int number = 0;
    while (extract_int(p, eol, part_.file_end, number)) {
      // One-based numbers count from the file's start, negative ones back
      // from the last vertex read so far.
      const long long index =
          number > 0 ? number - 1LL : static_cast<long long>(vertex_count_) + number;
      if (number == 0 || index < 0) {
        missing = MissingReference{line_number_, number, vertex_count_, false};
        return false;
      }
      entries_.push_back(static_cast<int>(index));
      largest = std::max(largest, number);
      std::optional<int> normal;
      // Texture numbers are not used, and normal numbers only when asked for.
      if (p < eol && *p == '/') {
        if (kReadNormals) normal = normal_number(p, eol, part_.file_end);
        while (p < eol && !is_space(*p)) ++p;
      }
      if (kReadNormals) normal_numbers_.push_back(normal);
    }
    if (largest > 0 && static_cast<std::size_t>(largest) > vertex_count_) {
      forward_references.push_back({line_number_, largest, 0, false});
    }
    const std::size_t count = entries_.size();
    if (count < 3) return true;
    if (kReadNormals && !resolve_normals()) return false;
    if (count == 4) {
      quad_faces.push_back({entries_[0], entries_[1], entries_[2], entries_[3]});
      if (kReadNormals) {
        quad_face_normals.push_back(
            {normal_indices_[0], normal_indices_[1], normal_indices_[2], normal_indices_[3]});
        face_order.push_back(true);
      }
    } else {
      for (std::size_t k = 1; k + 1 < count; ++k) add_triangle(0, k, k + 1);
    }
    return true;
  }

  // Turns the normal numbers of a face that is kept into normal_indices_,
  // -1 at every corner unless each names one; false when a number can name
  // no normal.
  bool resolve_normals() {
    normal_indices_.clear();
    bool every_corner_named = true;
    int largest = 0;
    for (const std::optional<int>& number : normal_numbers_) {
      if (!number) {
        every_corner_named = false;
        normal_indices_.push_back(-1);
        continue;
      }
      const long long index =
          *number > 0 ? *number - 1LL : static_cast<long long>(normal_count_) + *number;
      if (*number == 0 || index < 0) {
        missing = MissingReference{line_number_, *number, normal_count_, true};
        return false;
      }
      normal_indices_.push_back(static_cast<int>(index));
      largest = std::max(largest, *number);
    }
    if (largest > 0 && static_cast<std::size_t>(largest) > normal_count_) {
      forward_references.push_back({line_number_, largest, 0, true});
    }
    if (!every_corner_named) std::fill(normal_indices_.begin(), normal_indices_.end(), -1);
    return true;
  }

  // The triangle of the face's entries a, b and c.
  void add_triangle(std::size_t a, std::size_t b, std::size_t c) {
    triangle_faces.push_back({entries_[a], entries_[b], entries_[c]});
    if (kReadNormals) {
      triangle_face_normals.push_back({normal_indices_[a], normal_indices_[b], normal_indices_[c]});
      face_order.push_back(false);
    }
  }

  static constexpr std::size_t kFileBytesPerTriangle = 24;
  static constexpr std::size_t kFileBytesPerVertex = 24;

  const FilePart& part_;
  std::size_t line_number_ = 0;
  std::size_t vertex_count_ = 0;  // in the whole file so far
  std::size_t normal_count_ = 0;  // in the whole file so far
  std::vector<int> entries_;
  std::vector<std::optional<int>> normal_numbers_;
  std::vector<int> normal_indices_;
};

// line_offset: the lines before the part the line number counts from.
[[noreturn]] void throw_missing_reference(const char* fname, const MissingReference& missing,
                                          std::size_t line_offset) {
  const char* const what = missing.normal ? "normal " : "vertex ";
  const char* const counted = missing.normal ? " normals)" : " vertices)";
  throw std::logic_error("Invalid face in the .obj file '" + std::string(fname) + "' at line " +
                         std::to_string(line_offset + missing.line_number) + ": " + what +
                         std::to_string(missing.number) + " does not exist (" +
                         std::to_string(missing.count) + counted);
}

// The parsers' lists of one kind end to end: the first parser's list, which
// has room for the whole file's as a rule, takes the others' at its end, each
// freed once copied.
template <typename Parser, typename Item>
std::vector<Item> concatenate(std::vector<Parser>& parsers, std::vector<Item> Parser::*list) {
  std::size_t total = 0;
  for (const Parser& parser : parsers) total += (parser.*list).size();
  std::vector<Item> all = std::move(parsers.front().*list);
  all.reserve(total);
  for (std::size_t k = 1; k < parsers.size(); ++k) {
    std::vector<Item>& part = parsers[k].*list;
    all.insert(all.end(), part.begin(), part.end());
    std::vector<Item>().swap(part);
  }
  return all;
}

template <bool kReadNormals>
void parse_parts(ObjLoader& mesh, const std::string& content, const char* fname,
                 unsigned part_count) {
  using Parser = PartParser<kReadNormals>;
  const std::vector<FilePart> parts = split_at_lines(content, std::max(part_count, 1u));
  std::vector<Parser> parsers(parts.begin(), parts.end());
  run_in_parallel(parts.size(), [&](std::size_t k) {
    const char* const before = content.data();
    // The first part's lists take the others' once all are read.
    const char* const room_end = k == 0 ? content.data() + content.size() : parts[k].end;
    parsers[k].parse(k == 0 ? 0 : count_vertex_lines(before, parts[k].begin),
                     k == 0 || !kReadNormals ? 0 : count_normal_lines(before, parts[k].begin),
                     static_cast<std::size_t>(room_end - parts[k].begin));
  });

  std::size_t vertex_total = 0;
  std::size_t normal_total = 0;
  for (const Parser& parser : parsers) {
    vertex_total += parser.vertices.size();
    normal_total += parser.normals.size();
  }
  // As in one pass: the first number that can name no vertex or normal
  // fails the load, else the first that names one past the last.
  const auto lines_before = [&](std::size_t k) {
    return static_cast<std::size_t>(std::count(content.data(), parts[k].begin, '\n'));
  };
  for (std::size_t k = 0; k < parsers.size(); ++k) {
    if (parsers[k].missing) throw_missing_reference(fname, *parsers[k].missing, lines_before(k));
  }
  for (std::size_t k = 0; k < parsers.size(); ++k) {
    for (MissingReference reference : parsers[k].forward_references) {
      const std::size_t total = reference.normal ? normal_total : vertex_total;
      if (static_cast<std::size_t>(reference.number) > total) {
        reference.count = total;
        throw_missing_reference(fname, reference, lines_before(k));
      }
    }
  }

  std::vector<Vec3f> all_vertices = concatenate(parsers, &Parser::vertices);
  std::vector<Vec3f> all_normals = concatenate(parsers, &Parser::normals);
  std::vector<std::array<int, 3>> all_triangles = concatenate(parsers, &Parser::triangle_faces);
  std::vector<std::array<int, 4>> all_quads = concatenate(parsers, &Parser::quad_faces);
  std::vector<std::array<int, 3>> all_triangle_normals =
      concatenate(parsers, &Parser::triangle_face_normals);
  std::vector<std::array<int, 4>> all_quad_normals =
      concatenate(parsers, &Parser::quad_face_normals);
  std::vector<bool> all_face_order = concatenate(parsers, &Parser::face_order);
  mesh.vertices = std::move(all_vertices);
  mesh.normals = std::move(all_normals);
  mesh.triangle_faces = std::move(all_triangles);
  mesh.quad_faces = std::move(all_quads);
  mesh.triangle_face_normals = std::move(all_triangle_normals);
  mesh.quad_face_normals = std::move(all_quad_normals);
  mesh.face_order = std::move(all_face_order);
}

}  // namespace

TooManyTriangles::TooManyTriangles(std::size_t triangle_count)
    : message("The scene's meshes hold " + std::to_string(triangle_count) +
              " triangles, more than the " + std::to_string(kMaxMeshTriangles) +
              " a scene may hold") {}

void ObjLoader::parse(const std::string& content, const char* fname, unsigned part_count,
                      bool read_normals) {
  if (read_normals) {
    parse_parts<true>(*this, content, fname, part_count);
  } else {
    parse_parts<false>(*this, content, fname, part_count);
  }
}

void ObjLoader::load(const char* fname, bool read_normals) {
  load_content(read_obj_file(fname), fname, read_normals);
}

void ObjLoader::load_content(const std::string& content, const char* fname, bool read_normals) {
  parse(content, fname, static_cast<unsigned>(parts_for(content.size(), kMinPartBytes)),
        read_normals);
}

namespace {

// Appends triangle_count shapes of TriangleKind, make_triangle(block, i) for
// i = 0 .. triangle_count - 1, then rectangle_count of RectangleKind made
// alike, to shapes. Each kind is made in a ShapeBlock of its own: one
// allocation for all, whose pages the threads first touch side by side.
template <typename TriangleKind, typename RectangleKind, typename MakeTriangle,
          typename MakeRectangle>
void append_made(std::size_t triangle_count, std::size_t rectangle_count,
                 const MakeTriangle& make_triangle, const MakeRectangle& make_rectangle,
                 std::vector<std::unique_ptr<Shape>>& shapes) {
  const std::size_t first = shapes.size();
  const std::size_t count = triangle_count + rectangle_count;
  // Exact room for one mesh; growth by half at least when many are appended.
  if (first + count > shapes.capacity()) shapes.reserve(std::max(first + count, first + first / 2));
  shapes.resize(first + count);
  try {
    const ShapeBlock<TriangleKind> triangles(triangle_count);
    const ShapeBlock<RectangleKind> rectangles(rectangle_count);
    const std::size_t part_count = parts_for(count, kMinPartItems);
    run_in_parallel(part_count, [&](std::size_t k) noexcept {
      const std::size_t begin = part_begin(count, k, part_count);
      const std::size_t end = part_begin(count, k + 1, part_count);
      const std::size_t split = std::clamp(triangle_count, begin, end);
      triangles.will_make(split - begin);
      rectangles.will_make(end - split);
      for (std::size_t i = begin; i < split; ++i) shapes[first + i] = make_triangle(triangles, i);
      for (std::size_t i = split; i < end; ++i)
        shapes[first + i] = make_rectangle(rectangles, i - triangle_count);
    });
  } catch (...) {
    shapes.resize(first);
    throw;
  }
}

std::vector<Vec3f> placed_vertices(const ObjLoader& mesh, const Placement& placement) {
  const std::vector<Vec3f>& v = mesh.vertices;
  std::vector<Vec3f> placed(v.size());
  const std::size_t part_count = parts_for(v.size(), kMinPartItems);
  run_in_parallel(part_count, [&](std::size_t k) {
    const std::size_t end = part_begin(v.size(), k + 1, part_count);
    for (std::size_t i = part_begin(v.size(), k, part_count); i < end; ++i)
      placed[i] = placement.place(v[i]);
  });
  return placed;
}

// For each vertex, the normalised float sum of the cross products of the
// triangles around it, faces in file order: a quad adds (p1 - p0) x (p2 - p0)
// and then (p2 - p0) x (p3 - p0), both wound as the quad is.
std::vector<Vec3f> vertex_normals(const ObjLoader& mesh, const std::vector<Vec3f>& placed) {
  std::vector<Vec3f> sums(placed.size(), Vec3f::Zero());
  const auto add = [&](int a, int b, int c) {
    const Vec3f n = cross(placed[b] - placed[a], placed[c] - placed[a]);
    sums[a] += n;
    sums[b] += n;
    sums[c] += n;
  };
  std::size_t triangle = 0;
  std::size_t quad = 0;
  for (const bool is_quad : mesh.face_order) {
    if (is_quad) {
      const std::array<int, 4>& f = mesh.quad_faces[quad++];
      add(f[0], f[1], f[2]);
      add(f[0], f[2], f[3]);
    } else {
      const std::array<int, 3>& f = mesh.triangle_faces[triangle++];
      add(f[0], f[1], f[2]);
    }
  }
  for (Vec3f& sum : sums) normalize(sum);
  return sums;
}

void append_smooth_shapes(const ObjLoader& mesh, const Placement& placement,
                          const Material& material, std::vector<std::unique_ptr<Shape>>& shapes) {
  if (mesh.triangle_face_normals.size() != mesh.triangle_faces.size() ||
      mesh.quad_face_normals.size() != mesh.quad_faces.size()) {
    throw std::invalid_argument("Smooth shapes need a mesh read with its normals");
  }
  const std::vector<Vec3f> placed = placed_vertices(mesh, placement);
  std::vector<Vec3f> file_normals(mesh.normals.size());
  for (std::size_t i = 0; i < file_normals.size(); ++i)
    file_normals[i] = placement.turn(mesh.normals[i]);
  const auto names_none = [](const auto& face_normals) { return face_normals[0] < 0; };
  const bool needs_vertex_normals =
      std::any_of(mesh.triangle_face_normals.begin(), mesh.triangle_face_normals.end(),
                  names_none) ||
      std::any_of(mesh.quad_face_normals.begin(), mesh.quad_face_normals.end(), names_none);
  const std::vector<Vec3f> around =
      needs_vertex_normals ? vertex_normals(mesh, placed) : std::vector<Vec3f>();
  // A face names a normal at every corner or at none.
  const auto normal_at = [&](int vertex, int normal) -> const Vec3f& {
    return normal >= 0 ? file_normals[static_cast<std::size_t>(normal)]
                       : around[static_cast<std::size_t>(vertex)];
  };
  append_made<SmoothTriangle, SmoothRectangle>(
      mesh.triangle_faces.size(), mesh.quad_faces.size(),
      [&](const ShapeBlock<SmoothTriangle>& block, std::size_t i) {
        const std::array<int, 3>& f = mesh.triangle_faces[i];
        const std::array<int, 3>& n = mesh.triangle_face_normals[i];
        return block.make(i, placed[f[0]], placed[f[1]], placed[f[2]], material,
                          normal_at(f[0], n[0]), normal_at(f[1], n[1]), normal_at(f[2], n[2]));
      },
      [&](const ShapeBlock<SmoothRectangle>& block, std::size_t i) {
        const std::array<int, 4>& f = mesh.quad_faces[i];
        const std::array<int, 4>& n = mesh.quad_face_normals[i];
        return block.make(i, placed[f[0]], placed[f[1]], placed[f[2]], placed[f[3]], material,
                          normal_at(f[0], n[0]), normal_at(f[1], n[1]), normal_at(f[2], n[2]),
                          normal_at(f[3], n[3]));
      },
      shapes);
}

// The triangles and rectangles of mesh with the corners corner(vertex index).
template <typename Corner>
void append_flat_shapes(const ObjLoader& mesh, const Corner& corner, const Material& material,
                        std::vector<std::unique_ptr<Shape>>& shapes) {
  append_made<Triangle, Rectangle>(
      mesh.triangle_faces.size(), mesh.quad_faces.size(),
      [&](const ShapeBlock<Triangle>& block, std::size_t i) {
        const std::array<int, 3>& face = mesh.triangle_faces[i];
        return block.make(i, corner(face[0]), corner(face[1]), corner(face[2]), material);
      },
      [&](const ShapeBlock<Rectangle>& block, std::size_t i) {
        const std::array<int, 4>& face = mesh.quad_faces[i];
        return block.make(i, corner(face[0]), corner(face[1]), corner(face[2]), corner(face[3]),
                          material);
      },
      shapes);
}

}  // namespace

void append_shapes(const ObjLoader& mesh, const MeshOptions& options, const Material& material,
                   std::vector<std::unique_ptr<Shape>>& shapes) {
  const Placement& placement = options.placement;
  if (options.smooth) {
    append_smooth_shapes(mesh, placement, material, shapes);
  } else if (placement.translates_only()) {
    // Translated corner by corner, as meshes always were: no list of moved
    // vertices is made.
    const std::vector<Vec3f>& v = mesh.vertices;
    const Vec3f& t = placement.translation;
    append_flat_shapes(
        mesh, [&](int index) { return Vec3f(v[index] + t); }, material, shapes);
  } else {
    const std::vector<Vec3f> placed = placed_vertices(mesh, placement);
    append_flat_shapes(
        mesh, [&](int index) -> const Vec3f& { return placed[index]; }, material, shapes);
  }
}

void append_shapes(const ObjLoader& mesh, const Vec3f& translation, const Material& material,
                   std::vector<std::unique_ptr<Shape>>& shapes) {
  MeshOptions options;
  options.placement.translation = translation;
  append_shapes(mesh, options, material, shapes);
}

std::size_t append_obj_shapes(const char* fname, const MeshOptions& options,
                              const Material& material, std::vector<std::unique_ptr<Shape>>& shapes,
                              std::size_t scene_triangles) {
  return append_obj_shapes(read_obj_file(fname), fname, options, material, shapes, scene_triangles);
}

std::size_t append_obj_shapes(const char* fname, const Vec3f& translation, const Material& material,
                              std::vector<std::unique_ptr<Shape>>& shapes,
                              std::size_t scene_triangles) {
  MeshOptions options;
  options.placement.translation = translation;
  return append_obj_shapes(fname, options, material, shapes, scene_triangles);
}

std::size_t append_obj_shapes(const std::string& content, const char* fname,
                              const MeshOptions& options, const Material& material,
                              std::vector<std::unique_ptr<Shape>>& shapes,
                              std::size_t scene_triangles) {
  ObjLoader mesh;
  mesh.load_content(content, fname, options.smooth);
  const std::size_t total = scene_triangles + mesh.triangle_count();
  if (total > kMaxMeshTriangles) throw TooManyTriangles(total);
  append_shapes(mesh, options, material, shapes);
  return total;
}

}  // namespace lumivex
