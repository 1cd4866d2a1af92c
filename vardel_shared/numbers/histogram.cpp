/*
 * Counts values in equal-width bins, with one extra bin at each end of the array for values below
 * the start or from the end upwards. Both factories accept a shape only after the same check, so
 * the other methods can rely on at least two bins and a positive, finite width. Adding a value
 * updates one counter and the exact extremes. The statistics are worked out from the counters on
 * each call, so average, deviation and percentiles are estimates as fine as the bin width and
 * leave the outliers out.
 */
#include "numbers/histogram.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "numbers/saturating_cast.hpp"

namespace vardel::utils {

namespace {

bool valid_shape(double start, double width, std::size_t inner_bins) {
  if (!std::isfinite(start) || !std::isfinite(width) || !(width > 0.0) || inner_bins > Histogram::kMaxInnerBins) {
    return false;
  }
  // Finite inputs can still overflow here: a width of 1e308 with 2 bins puts the end at infinity.
  return std::isfinite(start + static_cast<double>(inner_bins) * width);
}

}  // namespace

std::optional<Histogram> Histogram::make(double start, double width, std::size_t inner_bins) {
  if (!valid_shape(start, width, inner_bins)) {
    return std::nullopt;
  }
  // The extremes start at opposite infinities so that the first value added replaces both.
  return Histogram(std::vector<std::uint64_t>(inner_bins + 2, 0), start, width, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity());
}

std::optional<Histogram> Histogram::from_parts(std::vector<std::uint64_t> bins, double start, double width, double min,
                                               double max) {
  // The size test has to come first, because size() - 2 is unsigned and would wrap for fewer than
  // two bins.
  if (bins.size() < 2 || !valid_shape(start, width, bins.size() - 2)) {
    return std::nullopt;
  }
  return Histogram(std::move(bins), start, width, min, max);
}

void Histogram::add(double value) noexcept {
  if (std::isnan(value)) {
    return;
  }
  // The extremes are updated before a bin is chosen, so outliers count towards them too.
  if (value < min_) min_ = value;
  if (value > max_) max_ = value;
  const std::size_t last = bins_.size() - 1;
  if (value < start_) {
    ++bins_[0];
    return;
  }
  if (value >= end()) {
    ++bins_[last];
    return;
  }
  // value is inside [start, end): the quotient is below inner_bins() up to rounding, so cap it.
  std::size_t inner = saturating_cast<std::size_t>(std::floor((value - start_) / width_));
  if (inner >= inner_bins()) inner = inner_bins() - 1;
  // Inner bins are shifted by one past the low outlier bin: with start 0 and width 10, the value
  // 25 has quotient 2 and lands in bins_[3].
  ++bins_[inner + 1];
}

std::uint64_t Histogram::count() const noexcept {
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < bins_.size(); ++i) sum += bins_[i];
  return sum;
}

std::uint64_t Histogram::count_all() const noexcept {
  std::uint64_t sum = 0;
  for (const auto b : bins_) sum += b;
  return sum;
}

std::uint64_t Histogram::count_outliers() const noexcept { return bins_.front() + bins_.back(); }

double Histogram::average() const noexcept {
  double weighted = 0.0;
  double total = 0.0;
  for (std::size_t i = 1; i + 1 < bins_.size(); ++i) {
    const auto n = static_cast<double>(bins_[i]);
    weighted += centre(i) * n;
    total += n;
  }
  if (total == 0.0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return weighted / total;
}

double Histogram::standard_deviation() const noexcept {
  const std::uint64_t n = count();
  // The sum is divided by n - 1, so a single value has no deviation.
  if (n <= 1) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const double mean = average();
  double sum = 0.0;
  for (std::size_t i = 1; i + 1 < bins_.size(); ++i) {
    const double d = centre(i) - mean;
    sum += static_cast<double>(bins_[i]) * d * d;
  }
  return std::sqrt(sum / static_cast<double>(n - 1));
}

double Histogram::percentile(std::int32_t percent) const noexcept {
  const std::uint64_t n = count();
  if (n == 0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // The target is a rank among the inner values, interpolated within its bin. With start 0, width
  // 10 and inner counts 4 and 5, percent 50 gives rank 5; the first bin uses up 4, and rank 1 of 5
  // in the second gives 10 + 10 * 1/5 = 12.
  std::uint64_t target =
      saturating_cast<std::uint64_t>(static_cast<double>(percent) * static_cast<double>(n + 1) / 100.0);
  for (std::size_t i = 1; i + 1 < bins_.size(); ++i) {
    const std::uint64_t b = bins_[i];
    if (b > 0 && b >= target) {
      return start_ + static_cast<double>(i - 1) * width_ +
             width_ * (static_cast<double>(target) / static_cast<double>(b));
    }
    // This cannot wrap: a bin that gets here is either empty or holds less than the target.
    target -= b;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

double Histogram::minimum() const noexcept {
  // With no values added, min_ is still infinite, which is reported as NaN.
  return std::isfinite(min_) ? min_ : std::numeric_limits<double>::quiet_NaN();
}

double Histogram::maximum() const noexcept {
  return std::isfinite(max_) ? max_ : std::numeric_limits<double>::quiet_NaN();
}

// The start, the width and the number of bins stay as they are.
void Histogram::clear() noexcept {
  for (auto& b : bins_) b = 0;
  min_ = std::numeric_limits<double>::infinity();
  max_ = -std::numeric_limits<double>::infinity();
}

std::string Histogram::to_string() const {
  return fmt::format(
      "Histogram(buckets={}, range={}..{}, precision={}, count={}, average={}, stddev={}, p10={}, p90={}, min={}, "
      "max={}, outliers={})",
      inner_bins(), plain_decimal(start_), plain_decimal(end()), plain_decimal(width_), count(),
      plain_decimal(average()), plain_decimal(standard_deviation()), plain_decimal(percentile(10)),
      plain_decimal(percentile(90)), plain_decimal(minimum()), plain_decimal(maximum()), count_outliers());
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation of the largest double needs 309 digits before the point; the shortest
  // round-trip form of the smallest needs about 330 after it.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec != std::errc{}) {
    return fmt::format("{}", value);
  }
  // to_chars writes no terminating zero, so the length comes from result.ptr.
  return std::string(buffer, result.ptr);
}

}  // namespace vardel::utils
