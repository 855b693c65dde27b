#pragma once

// The unit of every rounding bound of the hierarchy (docs/hierarchy-bounds.md,
// step 2).

namespace lumivex {

// Step 2: the unit roundoff of float arithmetic, u = 2^-24.
constexpr double kUnitRoundoff = 0x1p-24;

// n units of roundoff, n u: every multiple of u in the bounds goes through
// here.
constexpr double roundoff(double n) { return n * kUnitRoundoff; }

}  // namespace lumivex
