#pragma once

// A fixed-bin histogram: bin 0 counts values below the range, the last bin values at or beyond
// its end, and the inner bins between split [start, start + inner × width) evenly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vardel::utils {

class Histogram {
 public:
  // Upper bound on the number of inner bins a histogram may be made with.
  static constexpr std::size_t kMaxInnerBins = std::size_t{1} << 20;

  // A histogram of `inner_bins` bins of `width` from `start`, all counts 0. Nothing when start or
  // width is not finite, width is not above 0, inner_bins is above kMaxInnerBins, or the end of
  // the range is not finite. With 0 inner bins every value is an outlier.
  static std::optional<Histogram> make(double start, double width, std::size_t inner_bins);

  // A histogram from stored parts (bins includes the two outlier bins). Nothing under the same
  // conditions as make (with inner bins = bins.size() − 2).
  static std::optional<Histogram> from_parts(std::vector<std::uint64_t> bins, double start, double width, double min,
                                             double max);

  // Counts a value: below start into bin 0, at or beyond the end into the last bin, otherwise into
  // the inner bin whose half-open span [lower, upper) holds it. NaN is not counted. Updates min/max.
  void add(double value) noexcept;

  std::span<const std::uint64_t> bins() const noexcept { return bins_; }
  double start() const noexcept { return start_; }
  double width() const noexcept { return width_; }
  std::size_t inner_bins() const noexcept { return bins_.size() - 2; }
  double end() const noexcept { return start_ + static_cast<double>(inner_bins()) * width_; }

  std::uint64_t count() const noexcept;           // sum of the inner bins
  std::uint64_t count_all() const noexcept;       // sum of all bins
  std::uint64_t count_outliers() const noexcept;  // first plus last bin

  double average() const noexcept;                         // NaN when the inner bins are empty
  double standard_deviation() const noexcept;              // sample deviation over bin centres; NaN for N ≤ 1
  double percentile(std::int32_t percent) const noexcept;  // NaN when empty
  double minimum() const noexcept;                         // smallest value seen; NaN when none
  double maximum() const noexcept;                         // largest value seen; NaN when none

  void clear() noexcept;

  // "Histogram(buckets=.., range=a..b, precision=.., count=.., average=.., stddev=.., p10=.., p90=..,
  //  min=.., max=.., outliers=..)" with floats in shortest plain decimal form (NaN as NaN).
  std::string to_string() const;

 private:
  Histogram(std::vector<std::uint64_t> bins, double start, double width, double min, double max)
      : bins_(std::move(bins)), start_(start), width_(width), min_(min), max_(max) {}

  double centre(std::size_t bin) const noexcept { return start_ + (static_cast<double>(bin) - 0.5) * width_; }

  std::vector<std::uint64_t> bins_;  // at least two: the outlier bins around the inner bins
  double start_;
  double width_;
  double min_;
  double max_;
};

// f64 in plain decimal notation, the shortest form that reads back to the same value: 1 → "1",
// 0.5 → "0.5", 1e20 → "100000000000000000000". NaN → "NaN", infinities → "inf" / "-inf".
std::string plain_decimal(double value);

}  // namespace vardel::utils
