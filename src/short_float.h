#pragma once

// The short floats the tree's nodes keep their error data in.

#include <cstdint>
#include <cstring>

#include "directed_rounding.h"

namespace lumivex {

// A short float: the upper 16 bits of a float, 8 bits of precision.
inline float from_short_float(std::uint16_t s) {
  const std::uint32_t bits = std::uint32_t{s} << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The short float nearest x on the side of up (above x) or down.
inline std::uint16_t to_short_float(double x, bool up) {
  const float f = up ? round_up(x) : round_down(x);
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  auto s = static_cast<std::uint16_t>(bits >> 16);
  // Cutting the low bits moves towards zero; a step away from zero goes
  // back past f.
  if ((bits & 0xffffu) != 0 && (f > 0.0f) == up) ++s;
  return s;
}

}  // namespace lumivex
