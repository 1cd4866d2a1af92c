#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace vardel::mcu_comm {

// The ordinary text of a duration: the largest unit of s, ms, µs and ns that is not above it, with
// the fraction that is not zero ("1.2ms", "700µs", "1s", "0ns"). Negative durations print as zero.
std::string duration_text(std::chrono::nanoseconds duration);

// A signed count of nanoseconds: the accumulated timing error of the pacing.
class SignedDuration {
 public:
  constexpr SignedDuration() noexcept = default;
  constexpr explicit SignedDuration(std::chrono::nanoseconds ns) noexcept : ns_(ns.count()) {}

  constexpr std::chrono::nanoseconds value() const noexcept { return std::chrono::nanoseconds(ns_); }
  constexpr std::int64_t count() const noexcept { return ns_; }
  // Magnitude, saturating at the largest value for the most negative one.
  constexpr std::chrono::nanoseconds abs() const noexcept {
    if (ns_ == INT64_MIN) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(ns_ < 0 ? -ns_ : ns_);
  }

  // Saturating arithmetic: an error never wraps around to the other sign.
  SignedDuration operator+(SignedDuration other) const noexcept;
  SignedDuration operator-(SignedDuration other) const noexcept;
  // Division rounding toward zero.
  constexpr SignedDuration operator/(std::int64_t divisor) const noexcept {
    return SignedDuration(std::chrono::nanoseconds(ns_ / divisor));
  }

  constexpr auto operator<=>(const SignedDuration&) const noexcept = default;

  // "-" for negative values, then the duration text of the magnitude ("-1.2ms").
  std::string debug() const;

 private:
  std::int64_t ns_ = 0;
};

}  // namespace vardel::mcu_comm
