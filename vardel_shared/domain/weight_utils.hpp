#pragma once

// Conversion of a weight into the unit the operator selected for the display, with the display's
// step resolution. Everything is computed in single precision; "round" is half away from zero.

#include <cstdint>

#include "domain/enums.hpp"

namespace vardel::utils {

// Largest and smallest value the display conversion gives (the limits are not symmetric).
inline constexpr float kDisplayMax = 100'000'000.0f;
inline constexpr float kDisplayMin = -9'999'999.0f;

// round(value ÷ step) × step.
float apply_step_resolution(float value, std::uint32_t step) noexcept;

// round(v × h) ÷ h with h = 1, 10, 100 or 1000 by the magnitude of v, so that at most seven
// significant digits are shown and at most three decimals.
float round_to_max_3_decimals(float value) noexcept;

// The weight (kilograms) in the display unit, rounded to the step resolution and clamped to
// [kDisplayMin, kDisplayMax]. For units shown with decimals the step counts thousandths of the
// unit. `density` is the active crop's density (used by the two volume units). An infinite result
// (a density of 0) is clamped like any other; a NaN result (a step of 0, a NaN weight or density,
// 0 ÷ 0) gives 0. So a caller that casts the result to an integer for the display never meets NaN
// or an infinity.
float convert_and_apply_step_resolution(DisplayUnit unit, std::uint32_t step, float weight_kg, float density) noexcept;

}  // namespace vardel::utils
