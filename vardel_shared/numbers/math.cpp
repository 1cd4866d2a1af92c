#include "numbers/math.hpp"

#include <cmath>
#include <limits>

namespace vardel::utils {

float ema(float alpha, float sample, float previous) noexcept {
  // Two products and one sum, each rounded to float (the build has -ffp-contract=off, so no FMA).
  const float weighted_sample = alpha * sample;
  const float weighted_previous = (1.0f - alpha) * previous;
  return weighted_sample + weighted_previous;
}

float round(float value, std::int32_t decimals) noexcept {
  if (!std::isfinite(value)) {
    return value;
  }
  // 10^decimals computed in double and narrowed once: exact up to 10^10, correctly rounded beyond.
  const double wide_scale = std::pow(10.0, static_cast<double>(decimals));
  if (!(wide_scale <= static_cast<double>(std::numeric_limits<float>::max()))) {
    return value;  // more decimals than any float has
  }
  const float scale = static_cast<float>(wide_scale);
  if (scale == 0.0f) {
    return std::copysign(0.0f, value);
  }
  const float scaled = value * scale;
  if (!std::isfinite(scaled)) {
    return value;
  }
  return std::round(scaled) / scale;
}

std::vector<std::uint64_t> linspace(std::uint64_t count) {
  std::vector<std::uint64_t> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    out.push_back(i);
  }
  return out;
}

}  // namespace vardel::utils
