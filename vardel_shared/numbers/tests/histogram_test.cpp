// labels: unit utilities
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "numbers/histogram.hpp"

namespace {

using vardel::utils::Histogram;
using vardel::utils::plain_decimal;

// Ten inner bins of width 1 from 0: inner bin i spans [i − 1, i).
Histogram ten_bins() { return *Histogram::make(0.0, 1.0, 10); }

TEST(Histogram, ValuesGoToInnerAndOutlierBins) {
  auto h = ten_bins();
  for (const double v : {-0.5, 0.0, 0.99, 1.0, 9.99, 10.0, 25.0}) h.add(v);
  h.add(std::numeric_limits<double>::quiet_NaN());  // not counted
  const std::vector<std::uint64_t> expected = {1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2};
  EXPECT_EQ(std::vector<std::uint64_t>(h.bins().begin(), h.bins().end()), expected);
  EXPECT_EQ(h.count(), 4u);
  EXPECT_EQ(h.count_all(), 7u);
  EXPECT_EQ(h.count_outliers(), 3u);
  EXPECT_EQ(h.minimum(), -0.5);
  EXPECT_EQ(h.maximum(), 25.0);
  EXPECT_EQ(h.end(), 10.0);
}

TEST(Histogram, StatisticsOverBinCentres) {
  auto h = ten_bins();
  for (const double v : {1.2, 1.7, 3.1, 3.9}) h.add(v);  // two in [1,2) (centre 1.5), two in [3,4) (3.5)
  h.add(-100.0);                                         // outliers do not move the statistics
  EXPECT_DOUBLE_EQ(h.average(), 2.5);
  EXPECT_DOUBLE_EQ(h.standard_deviation(), std::sqrt(4.0 / 3.0));
  // target = p × (count + 1) / 100, cut to a whole number.
  EXPECT_DOUBLE_EQ(h.percentile(0), 1.0);                       // target 0: lower edge of the first non-empty bin
  EXPECT_DOUBLE_EQ(h.percentile(40), 1.0 + 1.0 * (2.0 / 2.0));  // target 2 inside bin [1,2)
  EXPECT_DOUBLE_EQ(h.percentile(60), 3.0 + 1.0 * (1.0 / 2.0));  // target 3: 2 consumed, 1 of 2 in [3,4)
  EXPECT_DOUBLE_EQ(h.percentile(80), 3.0 + 1.0 * (2.0 / 2.0));
  EXPECT_TRUE(std::isnan(h.percentile(100)));  // target 5 exceeds what the bins hold
  EXPECT_DOUBLE_EQ(h.percentile(-50), 1.0);    // negative target becomes 0
}

TEST(Histogram, NothingToWorkOnGivesNaN) {
  auto h = ten_bins();
  h.add(5.5);
  h.add(-3.0);
  h.clear();
  EXPECT_EQ(h.count(), 0u);
  EXPECT_EQ(h.count_all(), 0u);
  EXPECT_TRUE(std::isnan(h.percentile(50)));
  EXPECT_TRUE(std::isnan(h.minimum()));
  EXPECT_TRUE(std::isnan(h.maximum()));
  EXPECT_TRUE(std::isnan(h.standard_deviation()));
  EXPECT_TRUE(std::isnan(h.average()));

  h.add(4.5);  // one value: an average but no deviation
  EXPECT_DOUBLE_EQ(h.average(), 4.5);
  EXPECT_TRUE(std::isnan(h.standard_deviation()));

  auto outliers_only = ten_bins();
  outliers_only.add(-1.0);
  outliers_only.add(50.0);
  EXPECT_TRUE(std::isnan(outliers_only.average()));
  EXPECT_TRUE(std::isnan(outliers_only.percentile(50)));
  EXPECT_EQ(outliers_only.minimum(), -1.0);
}

TEST(Histogram, ShapeIsChecked) {
  EXPECT_FALSE(Histogram::make(0.0, 0.0, 10).has_value());
  EXPECT_FALSE(Histogram::make(0.0, -1.0, 10).has_value());
  EXPECT_FALSE(Histogram::make(std::numeric_limits<double>::quiet_NaN(), 1.0, 10).has_value());
  EXPECT_FALSE(Histogram::make(0.0, std::numeric_limits<double>::infinity(), 10).has_value());
  EXPECT_FALSE(Histogram::make(0.0, 1e308, 1000).has_value());  // the end overflows
  EXPECT_FALSE(Histogram::make(0.0, 1.0, Histogram::kMaxInnerBins + 1).has_value());
  EXPECT_TRUE(Histogram::make(0.0, 1.0, Histogram::kMaxInnerBins).has_value());
  EXPECT_FALSE(Histogram::from_parts({1}, 0.0, 1.0, 0.0, 0.0).has_value());

  // Two bins only: everything is an outlier and the statistics are NaN.
  auto bare = *Histogram::make(5.0, 1.0, 0);
  bare.add(4.0);
  bare.add(5.0);
  EXPECT_EQ(bare.count(), 0u);
  EXPECT_EQ(bare.count_outliers(), 2u);
  EXPECT_TRUE(std::isnan(bare.percentile(10)));
}

TEST(Histogram, TextForm) {
  auto h = *Histogram::make(-0.5, 0.25, 4);
  EXPECT_EQ(h.to_string(),
            "Histogram(buckets=4, range=-0.5..0.5, precision=0.25, count=0, average=NaN, stddev=NaN, p10=NaN, "
            "p90=NaN, min=NaN, max=NaN, outliers=0)");
  for (const double v : {-0.4, -0.3, 0.1, 0.2, 0.3, 7.0}) h.add(v);
  EXPECT_EQ(h.to_string(),
            "Histogram(buckets=4, range=-0.5..0.5, precision=0.25, count=5, average=-0.025, "
            "stddev=0.33541019662496846, p10=-0.5, p90=0.5, min=-0.4, max=7, outliers=1)");
}

TEST(PlainDecimal, ShortestWithoutExponent) {
  EXPECT_EQ(plain_decimal(1.0), "1");
  EXPECT_EQ(plain_decimal(0.1), "0.1");
  EXPECT_EQ(plain_decimal(-2.5), "-2.5");
  EXPECT_EQ(plain_decimal(1e20), "100000000000000000000");
  EXPECT_EQ(plain_decimal(1e-7), "0.0000001");
  EXPECT_EQ(plain_decimal(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(plain_decimal(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(plain_decimal(std::numeric_limits<double>::max()).size(), 309u);
}

}  // namespace
