#pragma once
// Single-precision steps of the game client's own layout arithmetic.

namespace mini_torvek {

// f32(x): x rounded to the nearest IEEE-754 single-precision value (ties to
// even), used again as a double. The value passes through memory on purpose:
// GCC 12 at -O2 may vectorise a pair of such roundings into one double
// multiply and drop the rounding altogether.
inline double f32(double x) {
    volatile float rounded = static_cast<float>(x);
    return rounded;
}

}  // namespace mini_torvek
