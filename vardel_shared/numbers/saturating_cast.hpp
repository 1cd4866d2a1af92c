#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace vardel::utils {

// Float to integer conversion that can never be undefined behaviour: out-of-range values clamp to
// the target's limits and NaN becomes 0. Every float-to-integer conversion goes through here.
template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From value) noexcept {
  if (std::isnan(value)) {
    return To{0};
  }
  // The limits converted to From may round up (e.g. INT64_MAX as double is 2^63), so compare with >=.
  constexpr From lo = static_cast<From>(std::numeric_limits<To>::min());
  constexpr From hi = static_cast<From>(std::numeric_limits<To>::max());
  if (value <= lo) {
    return std::numeric_limits<To>::min();
  }
  if (value >= hi) {
    return std::numeric_limits<To>::max();
  }
  return static_cast<To>(value);  // truncates toward zero, in range here
}

}  // namespace vardel::utils
