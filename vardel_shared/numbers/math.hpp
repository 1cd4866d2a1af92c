#pragma once

// Small numeric helpers shared by the weight filters and the weight-log readers.

#include <cstdint>
#include <vector>

namespace vardel::utils {

// Exponential moving average, in single precision and in this order of operations:
//   alpha × sample + (1 − alpha) × previous
// Argument order: the smoothing factor FIRST, then the new sample, then the previous average.
//   ema(0.25f, new_value, old_average)
// (Code written against the (new, old, alpha) order must swap its arguments; the formula, and so
// every bit of the result, is the same either way.)
float ema(float alpha, float sample, float previous) noexcept;

// value rounded to `decimals` decimal places, half away from zero, in single precision:
// round(value × 10^decimals) ÷ 10^decimals. Negative `decimals` round to tens, hundreds, ...
// Where 10^decimals (or value × 10^decimals) is beyond what a float holds, the rounding cannot
// change the value and it is returned unchanged (rather than NaN); where 10^decimals underflows
// to 0 the result is 0.
float round(float value, std::int32_t decimals) noexcept;

// The `count` whole numbers 0, 1, ..., count − 1 in ascending order (empty for 0). Allocates
// `count` elements: a count the caller did not bound makes this throw std::bad_alloc or
// std::length_error like any vector of that size.
std::vector<std::uint64_t> linspace(std::uint64_t count);

}  // namespace vardel::utils
