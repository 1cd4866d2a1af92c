/*
 * Formats nanosecond counts as text and adds or subtracts them with saturation. Both text
 * functions share one unsigned formatter, which picks the unit and drops trailing zeros; they
 * differ in how they treat a negative count, one clamping it to zero, the other printing a minus
 * sign.
 */
#include "mcu_comm/signed_duration.hpp"

#include <fmt/format.h>

namespace vardel::mcu_comm {

namespace {

std::string with_fraction(std::uint64_t ns, std::uint64_t unit, int digits, const char* suffix) {
  const std::uint64_t whole = ns / unit;
  std::uint64_t fraction = ns % unit;
  if (fraction == 0) {
    return fmt::format("{}{}", whole, suffix);
  }
  // Each zero cut from the end also takes one digit off the width, so leading zeros survive:
  // 1,050,000 ns gives fraction 50000 at width 6, then 5 at width 2, printed as 1.05ms.
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  return fmt::format("{}.{:0{}}{}", whole, fraction, digits, suffix);
}

std::string magnitude_text(std::uint64_t ns) {
  if (ns >= 1'000'000'000) return with_fraction(ns, 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns, 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns, 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  return magnitude_text(duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count()));
}

SignedDuration SignedDuration::operator+(SignedDuration other) const noexcept {
  std::int64_t result = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of `other` tells
  // which limit was passed.
  if (__builtin_add_overflow(ns_, other.ns_, &result)) {
    result = other.ns_ > 0 ? INT64_MAX : INT64_MIN;
  }
  return SignedDuration(std::chrono::nanoseconds(result));
}

SignedDuration SignedDuration::operator-(SignedDuration other) const noexcept {
  std::int64_t result = 0;
  // Here the direction flips: taking away a negative value overflows upward.
  if (__builtin_sub_overflow(ns_, other.ns_, &result)) {
    result = other.ns_ < 0 ? INT64_MAX : INT64_MIN;
  }
  return SignedDuration(std::chrono::nanoseconds(result));
}

std::string SignedDuration::debug() const {
  if (ns_ >= 0) return magnitude_text(static_cast<std::uint64_t>(ns_));
  // The magnitude of the most negative count does not fit the signed type; it does in unsigned.
  return "-" + magnitude_text(std::uint64_t{0} - static_cast<std::uint64_t>(ns_));
}

}  // namespace vardel::mcu_comm
