#pragma once

// Rounding a double to a float on a chosen side, so that a bound worked out
// in double stays a bound in float.

#include <cstdint>
#include <cstring>
#include <limits>

namespace lumivex {

// The float next to f below it (down) or above it; f is neither NaN nor the
// infinity it would step to. Stepping the bits spares a call per rounding.
inline float next_float(float f, bool down) {
  if (f == 0.0f)
    return down ? -std::numeric_limits<float>::denorm_min()
                : std::numeric_limits<float>::denorm_min();
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const bool away_from_zero = (bits >> 31 != 0) == down;
  bits = away_from_zero ? bits + 1 : bits - 1;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The largest float at or below x.
inline float round_down(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) > x ? next_float(f, true) : f;
}

// The smallest float at or above x; infinity beyond the largest float.
inline float round_up(double x) {
  if (x > static_cast<double>(std::numeric_limits<float>::max()))
    return std::numeric_limits<float>::infinity();
  const float f = static_cast<float>(x);
  return static_cast<double>(f) < x ? next_float(f, false) : f;
}

}  // namespace lumivex
