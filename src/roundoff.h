#pragma once

// The unit of every rounding bound of the hierarchy (docs/hierarchy-bounds.md,
// step 2).

namespace lumivex {

// Step 2: the unit roundoff of float arithmetic, u = 2^-24.
constexpr double kUnitRoundoff = 0x1p-24;

// n units of roundoff, n u: every multiple of u in the bounds goes through
// here.
constexpr double roundoff(double n) { return n * kUnitRoundoff; }

// Step 3: the longest a direction of unit length within rounding is, as the
// bounds in double take it.
constexpr double kLongestUnitLength = 1.0 + 1e-6;

// Room for the rounding of arithmetic in double, per unit of the
// magnitudes it works on: far above double's own 2^-53.
constexpr double kDoubleRoom = 1e-12;

}  // namespace lumivex
