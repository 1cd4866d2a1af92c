/*
 * Turns a weight in kilograms into the value shown on the display. The weight is first converted
 * without rounding, then rounded to the step, and last forced into the display range. Units shown
 * with decimals are rounded in thousandths and then once more by magnitude; the others are rounded
 * in whole units.
 */
#include "domain/weight_utils.hpp"

#include <cmath>

namespace vardel::utils {

namespace {

constexpr float kPoundsPerKilogram = 2.2046225f;
constexpr float kCubicMetresPerBushel = 0.03523907f;
constexpr float kOneSixtieth = 0.016666668f;

// The unit conversion, before any rounding.
float convert_unit(DisplayUnit unit, float weight, float density) noexcept {
  switch (unit) {
    case DisplayUnit::Kilograms:
      return weight;
    case DisplayUnit::Pounds:
      return weight * kPoundsPerKilogram;
    case DisplayUnit::Tonnes:
      return weight * 0.001f;
    case DisplayUnit::Bushels:
      return weight * kPoundsPerKilogram / density;
    case DisplayUnit::CubicMetres:
      return weight * kPoundsPerKilogram * kCubicMetresPerBushel / density;
    case DisplayUnit::Sacks:
      return weight * kOneSixtieth;
  }
  // Reached only by a value outside the enumerators above; the weight then stays in kilograms.
  return weight;
}

}  // namespace

float apply_step_resolution(float value, std::uint32_t step) noexcept {
  const auto s = static_cast<float>(step);
  return std::round(value / s) * s;
}

float round_to_max_3_decimals(float value) noexcept {
  // NaN fails the comparisons below and keeps this scale, so it passes through for the caller to
  // handle.
  float scale = 1.0f;
  if (value < -10'000'000.0f) {
    scale = 1.0f;
  } else if (value < -999'999.9f) {
    scale = 10.0f;
  } else if (value < -99'999.9f) {
    scale = 100.0f;
  } else if (value < 99'999.9f) {
    scale = 1000.0f;
  } else if (value < 999'999.9f) {
    scale = 100.0f;
  } else if (value < 10'000'000.0f) {
    scale = 10.0f;
  }
  return std::round(value * scale) / scale;
}

float convert_and_apply_step_resolution(DisplayUnit unit, std::uint32_t step, float weight_kg, float density) noexcept {
  float value = convert_unit(unit, weight_kg, density);
  if (is_displayed_as_decimal(unit)) {
    const auto s = static_cast<float>(step);
    value = std::round(value * 1000.0f / s) * s / 1000.0f;
    // Large values lose decimals here: 123,456.789 becomes 123,456.79.
    value = round_to_max_3_decimals(value);
  } else {
    value = apply_step_resolution(value, step);
  }
  // NaN has no place on the scale; an infinity (a density of 0) is simply beyond either end.
  if (std::isnan(value)) return 0.0f;
  // NaN must be gone by now, since both comparisons are false for it and it would be returned.
  if (value > kDisplayMax) return kDisplayMax;
  if (value < kDisplayMin) return kDisplayMin;
  return value;
}

}  // namespace vardel::utils
