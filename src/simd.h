#pragma once

// Four floats side by side, for the hierarchy's traversal, its builder's bins
// and the grazing index. The only processor-specific code of lumivex lives
// here: SSE2 where the compiler targets it, and otherwise plain C++ that
// gives the very same floats (each lane one IEEE operation, in the same
// order; min and max return their second operand when either is NaN, as the
// instructions do). LUMIVEX_PLAIN_SIMD selects the plain code on any
// processor, so that its tests can run.
//
// Beside SSE2, eight floats side by side in AVX2: only functions marked
// LUMIVEX_AVX2 use them, and only once has_avx2() says the processor runs
// them. Each lane is the same IEEE operation as in four lanes.

#include <cstdint>

#if defined(__SSE2__) && !defined(LUMIVEX_PLAIN_SIMD)
#define LUMIVEX_SIMD_SSE2 1
#include <emmintrin.h>
#if defined(__GNUC__) && defined(__x86_64__)
#define LUMIVEX_SIMD_AVX2 1
#include <immintrin.h>
#endif
#else
#include <cmath>
#include <cstring>
#endif

namespace lumivex {
namespace simd {

// The lanes of a mask, one bit each, lane 0 in bit 0.
using LaneBits = unsigned;

// The lowest lane set in bits, which must not be zero.
inline int lowest_lane(LaneBits bits) { return __builtin_ctz(bits); }

// bits without its lowest lane.
inline LaneBits without_lowest_lane(LaneBits bits) { return bits & (bits - 1); }

#ifdef LUMIVEX_SIMD_SSE2

// A yes or no per lane.
struct Mask4 {
  __m128 v;
};

struct Float4 {
  __m128 v;

  Float4() = default;
  explicit Float4(__m128 v) : v(v) {}
  // The same value in every lane.
  explicit Float4(float x) : v(_mm_set1_ps(x)) {}

  // Four floats at a 16-byte boundary.
  static Float4 load(const float* p) { return Float4(_mm_load_ps(p)); }
  static Float4 load_unaligned(const float* p) { return Float4(_mm_loadu_ps(p)); }
  // Four short floats (the upper halves of floats) at an 8-byte boundary.
  static Float4 load_short(const std::uint16_t* p) {
    const __m128i halves = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return Float4(_mm_castsi128_ps(_mm_unpacklo_epi16(_mm_setzero_si128(), halves)));
  }
  void store(float* p) const { _mm_store_ps(p, v); }
};

inline Float4 operator+(Float4 a, Float4 b) { return Float4(_mm_add_ps(a.v, b.v)); }
inline Float4 operator-(Float4 a, Float4 b) { return Float4(_mm_sub_ps(a.v, b.v)); }
inline Float4 operator*(Float4 a, Float4 b) { return Float4(_mm_mul_ps(a.v, b.v)); }
inline Float4 operator/(Float4 a, Float4 b) { return Float4(_mm_div_ps(a.v, b.v)); }
// a < b ? a : b in each lane, so b where either is NaN.
inline Float4 min(Float4 a, Float4 b) { return Float4(_mm_min_ps(a.v, b.v)); }
// a > b ? a : b in each lane, so b where either is NaN.
inline Float4 max(Float4 a, Float4 b) { return Float4(_mm_max_ps(a.v, b.v)); }
inline Float4 sqrt(Float4 a) { return Float4(_mm_sqrt_ps(a.v)); }
// The magnitude: the sign bit cleared, NaN kept.
inline Float4 abs(Float4 a) {
  return Float4(_mm_and_ps(a.v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff))));
}
// a with its sign flipped in the lanes where signs, each +0 or -0, is -0.
inline Float4 flip_signs(Float4 a, Float4 signs) { return Float4(_mm_xor_ps(a.v, signs.v)); }

// Comparisons are false where either side is NaN.
inline Mask4 operator<(Float4 a, Float4 b) { return Mask4{_mm_cmplt_ps(a.v, b.v)}; }
inline Mask4 operator<=(Float4 a, Float4 b) { return Mask4{_mm_cmple_ps(a.v, b.v)}; }
inline Mask4 operator>(Float4 a, Float4 b) { return Mask4{_mm_cmpgt_ps(a.v, b.v)}; }
// The lanes of the four integers at p, at a 16-byte boundary, equal to value.
inline Mask4 lanes_equal(const std::uint32_t (&p)[4], std::uint32_t value) {
  return Mask4{_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(p)),
                                                _mm_set1_epi32(static_cast<int>(value))))};
}

// The lanes of a that are not in b.
inline Mask4 and_not(Mask4 a, Mask4 b) { return Mask4{_mm_andnot_ps(b.v, a.v)}; }
// yes where mask holds, otherwise no.
inline Float4 select(Mask4 mask, Float4 yes, Float4 no) {
  return Float4(_mm_or_ps(_mm_and_ps(mask.v, yes.v), _mm_andnot_ps(mask.v, no.v)));
}
inline LaneBits lane_bits(Mask4 mask) { return static_cast<LaneBits>(_mm_movemask_ps(mask.v)); }

#ifdef LUMIVEX_SIMD_AVX2

// Compiles a function for processors with AVX2; call it only when
// has_avx2() holds.
#define LUMIVEX_AVX2 [[gnu::target("avx2")]]

inline bool has_avx2() { return __builtin_cpu_supports("avx2"); }

// Whether eight lanes at a time are faster here than four, where AVX2 runs
// them at all. Not on the Skylake server processors (the first Xeon Scalable
// generation and its kin): there render_bench --rays found camera rays in
// packets slower at eight lanes on every shared mesh, and single rays no
// faster to within the machine's noise. Elsewhere no measurement says
// otherwise, and eight is kept.
inline bool eight_lanes_faster() { return has_avx2() && !__builtin_cpu_is("skylake-avx512"); }
#else
inline bool has_avx2() { return false; }
inline bool eight_lanes_faster() { return false; }
#endif

#ifdef LUMIVEX_SIMD_AVX2

struct Mask8 {
  __m256 v;
};

struct Float8 {
  __m256 v;

  Float8() = default;
  LUMIVEX_AVX2 explicit Float8(__m256 v) : v(v) {}
  LUMIVEX_AVX2 explicit Float8(float x) : v(_mm256_set1_ps(x)) {}

  // Eight floats at a 32-byte boundary.
  LUMIVEX_AVX2 static Float8 load(const float* p) { return Float8(_mm256_load_ps(p)); }
  // Eight short floats (the upper halves of floats) at a 16-byte boundary.
  LUMIVEX_AVX2 static Float8 load_short(const std::uint16_t* p) {
    const __m128i halves = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    return Float8(_mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(halves), 16)));
  }
  LUMIVEX_AVX2 void store(float* p) const { _mm256_store_ps(p, v); }
};

LUMIVEX_AVX2 inline Float8 operator+(Float8 a, Float8 b) { return Float8(_mm256_add_ps(a.v, b.v)); }
LUMIVEX_AVX2 inline Float8 operator-(Float8 a, Float8 b) { return Float8(_mm256_sub_ps(a.v, b.v)); }
LUMIVEX_AVX2 inline Float8 operator*(Float8 a, Float8 b) { return Float8(_mm256_mul_ps(a.v, b.v)); }
LUMIVEX_AVX2 inline Float8 operator/(Float8 a, Float8 b) { return Float8(_mm256_div_ps(a.v, b.v)); }
// As for four lanes: b where either is NaN.
LUMIVEX_AVX2 inline Float8 min(Float8 a, Float8 b) { return Float8(_mm256_min_ps(a.v, b.v)); }
LUMIVEX_AVX2 inline Float8 max(Float8 a, Float8 b) { return Float8(_mm256_max_ps(a.v, b.v)); }
LUMIVEX_AVX2 inline Float8 sqrt(Float8 a) { return Float8(_mm256_sqrt_ps(a.v)); }
LUMIVEX_AVX2 inline Float8 abs(Float8 a) {
  return Float8(_mm256_and_ps(a.v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))));
}
LUMIVEX_AVX2 inline Float8 flip_signs(Float8 a, Float8 signs) {
  return Float8(_mm256_xor_ps(a.v, signs.v));
}

// The predicates of the four-lane comparisons: false where either side is
// NaN.
LUMIVEX_AVX2 inline Mask8 operator<(Float8 a, Float8 b) {
  return Mask8{_mm256_cmp_ps(a.v, b.v, _CMP_LT_OS)};
}
LUMIVEX_AVX2 inline Mask8 operator<=(Float8 a, Float8 b) {
  return Mask8{_mm256_cmp_ps(a.v, b.v, _CMP_LE_OS)};
}
LUMIVEX_AVX2 inline Mask8 operator>(Float8 a, Float8 b) {
  return Mask8{_mm256_cmp_ps(a.v, b.v, _CMP_GT_OS)};
}
// The lanes of the eight integers at p, at a 32-byte boundary, equal to value.
LUMIVEX_AVX2 inline Mask8 lanes_equal(const std::uint32_t (&p)[8], std::uint32_t value) {
  return Mask8{
      _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)),
                                             _mm256_set1_epi32(static_cast<int>(value))))};
}

LUMIVEX_AVX2 inline Mask8 and_not(Mask8 a, Mask8 b) { return Mask8{_mm256_andnot_ps(b.v, a.v)}; }
LUMIVEX_AVX2 inline Float8 select(Mask8 mask, Float8 yes, Float8 no) {
  return Float8(_mm256_blendv_ps(no.v, yes.v, mask.v));
}
LUMIVEX_AVX2 inline LaneBits lane_bits(Mask8 mask) {
  return static_cast<LaneBits>(_mm256_movemask_ps(mask.v));
}

#endif

#else

inline bool has_avx2() { return false; }
inline bool eight_lanes_faster() { return false; }

struct Mask4 {
  bool lane[4];
};

struct Float4 {
  alignas(16) float lane[4];

  Float4() = default;
  explicit Float4(float x) : lane{x, x, x, x} {}

  static Float4 load(const float* p) { return load_unaligned(p); }
  static Float4 load_unaligned(const float* p) {
    Float4 r;
    for (int k = 0; k < 4; ++k) r.lane[k] = p[k];
    return r;
  }
  static Float4 load_short(const std::uint16_t* p);
  void store(float* p) const {
    for (int k = 0; k < 4; ++k) p[k] = lane[k];
  }
};

namespace plain {

template <typename Op>
Float4 each(Float4 a, Float4 b, Op op) {
  Float4 r;
  for (int k = 0; k < 4; ++k) r.lane[k] = op(a.lane[k], b.lane[k]);
  return r;
}

template <typename Op>
Mask4 compare(Float4 a, Float4 b, Op op) {
  Mask4 r;
  for (int k = 0; k < 4; ++k) r.lane[k] = op(a.lane[k], b.lane[k]);
  return r;
}

inline std::uint32_t bits_of(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

inline float float_of(std::uint32_t bits) {
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

}  // namespace plain

inline Float4 Float4::load_short(const std::uint16_t* p) {
  Float4 r;
  for (int k = 0; k < 4; ++k) r.lane[k] = plain::float_of(std::uint32_t{p[k]} << 16);
  return r;
}

inline Float4 operator+(Float4 a, Float4 b) {
  return plain::each(a, b, [](float x, float y) { return x + y; });
}
inline Float4 operator-(Float4 a, Float4 b) {
  return plain::each(a, b, [](float x, float y) { return x - y; });
}
inline Float4 operator*(Float4 a, Float4 b) {
  return plain::each(a, b, [](float x, float y) { return x * y; });
}
inline Float4 operator/(Float4 a, Float4 b) {
  return plain::each(a, b, [](float x, float y) { return x / y; });
}
inline Float4 min(Float4 a, Float4 b) {
  return plain::each(a, b, [](float x, float y) { return x < y ? x : y; });
}
inline Float4 max(Float4 a, Float4 b) {
  return plain::each(a, b, [](float x, float y) { return x > y ? x : y; });
}
inline Float4 sqrt(Float4 a) {
  Float4 r;
  for (int k = 0; k < 4; ++k) r.lane[k] = std::sqrt(a.lane[k]);
  return r;
}
inline Float4 abs(Float4 a) {
  Float4 r;
  for (int k = 0; k < 4; ++k) r.lane[k] = plain::float_of(plain::bits_of(a.lane[k]) & 0x7fffffffu);
  return r;
}
inline Float4 flip_signs(Float4 a, Float4 signs) {
  return plain::each(a, signs, [](float x, float s) {
    return plain::float_of(plain::bits_of(x) ^ plain::bits_of(s));
  });
}

inline Mask4 operator<(Float4 a, Float4 b) {
  return plain::compare(a, b, [](float x, float y) { return x < y; });
}
inline Mask4 operator<=(Float4 a, Float4 b) {
  return plain::compare(a, b, [](float x, float y) { return x <= y; });
}
inline Mask4 operator>(Float4 a, Float4 b) {
  return plain::compare(a, b, [](float x, float y) { return x > y; });
}
inline Mask4 lanes_equal(const std::uint32_t (&p)[4], std::uint32_t value) {
  Mask4 r;
  for (int k = 0; k < 4; ++k) r.lane[k] = p[k] == value;
  return r;
}

inline Mask4 and_not(Mask4 a, Mask4 b) {
  Mask4 r;
  for (int k = 0; k < 4; ++k) r.lane[k] = a.lane[k] && !b.lane[k];
  return r;
}
inline Float4 select(Mask4 mask, Float4 yes, Float4 no) {
  Float4 r;
  for (int k = 0; k < 4; ++k) r.lane[k] = mask.lane[k] ? yes.lane[k] : no.lane[k];
  return r;
}
inline LaneBits lane_bits(Mask4 mask) {
  LaneBits bits = 0;
  for (int k = 0; k < 4; ++k) bits |= mask.lane[k] ? LaneBits{1} << k : 0;
  return bits;
}

#endif

// Text sixteen places at a time, for counting the lines of a kind.
constexpr int kTextPlaces = 16;

// The places i of 0 .. 15 where p[i] is a newline followed by first and
// then second, one bit each, place 0 in bit 0; reads p[0] .. p[17].
#ifdef LUMIVEX_SIMD_SSE2
inline LaneBits line_starts(const char* p, char first, char second) {
  const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
  const __m128i found = _mm_and_si128(_mm_cmpeq_epi8(at, _mm_set1_epi8('\n')),
                                      _mm_and_si128(_mm_cmpeq_epi8(next, _mm_set1_epi8(first)),
                                                    _mm_cmpeq_epi8(after, _mm_set1_epi8(second))));
  return static_cast<LaneBits>(_mm_movemask_epi8(found));
}
#else
inline LaneBits line_starts(const char* p, char first, char second) {
  LaneBits bits = 0;
  for (int i = 0; i < kTextPlaces; ++i) {
    if (p[i] == '\n' && p[i + 1] == first && p[i + 2] == second) bits |= LaneBits{1} << i;
  }
  return bits;
}
#endif

}  // namespace simd
}  // namespace lumivex
