// labels: unit utilities
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "numbers/math.hpp"

namespace {

using vardel::utils::ema;
using vardel::utils::linspace;

TEST(Ema, SmoothingFactorFirstThenSampleThenPrevious) {
  EXPECT_EQ(ema(0.25f, 100.0f, 0.0f), 25.0f);
  // With a zero sample only 0.75 × 100 = 75 remains; swapping sample and previous would give 25.
  EXPECT_EQ(ema(0.25f, 0.0f, 100.0f), 75.0f);
  EXPECT_EQ(ema(1.0f, 7.0f, 3.0f), 7.0f);
  EXPECT_EQ(ema(0.0f, 7.0f, 3.0f), 3.0f);
}

TEST(Ema, BitsOfTheSinglePrecisionFormula) {
  // Each product and the sum rounded to float, no fused multiply-add.
  const float cases[][3] = {{0.11f, 12345.678f, 12000.5f}, {0.02f, -3.3f, 1e7f}, {0.7f, 1e-3f, 0.1f}};
  for (const auto& c : cases) {
    // Repeats the steps of ema through named floats, so the results can be compared exactly
    // instead of within a tolerance.
    const float a = c[0] * c[1];
    const float b = (1.0f - c[0]) * c[2];
    const float expected = a + b;
    EXPECT_EQ(ema(c[0], c[1], c[2]), expected);
  }
}

TEST(Round, HalfAwayFromZeroAtTheGivenDecimals) {
  struct Case {
    float value;
    std::int32_t decimals;
    float expected;
  };
  // Rows with negative decimals use a scale below 1: for 1250 at -2, the product with 0.01f rounds
  // to 12.5, rounds away from zero to 13, and dividing by 0.01f gives 1300. For 1.235 at 1, 12.35
  // becomes 12 and then 1.2.
  const Case cases[] = {
      {2.5f, 0, 3.0f},        {-2.5f, 0, -3.0f},      {1.2345f, 2, 1.23f}, {1.235f, 1, 1.2f}, {-1.25f, 1, -1.3f},
      {1234.0f, -2, 1200.0f}, {1250.0f, -2, 1300.0f}, {0.0f, 3, 0.0f},     {1.5f, 60, 1.5f},  // 10^60 is no float:
                                                                                              // unchanged
      {3.0e38f, 2, 3.0e38f},  // value × 100 overflows: unchanged
      {123.0f, -60, 0.0f},    // 10^-60 is 0 as a float
  };
  for (const auto& c : cases) {
    // All rows share this check, so the streamed value and decimals tell which one failed.
    EXPECT_EQ(vardel::utils::round(c.value, c.decimals), c.expected) << c.value << " " << c.decimals;
  }
  // NaN compares unequal even to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(vardel::utils::round(std::numeric_limits<float>::quiet_NaN(), 2)));
  EXPECT_EQ(vardel::utils::round(std::numeric_limits<float>::infinity(), 2), std::numeric_limits<float>::infinity());
}

TEST(Linspace, CountsFromZero) {
  EXPECT_EQ(linspace(3), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(linspace(0).empty());
  EXPECT_EQ(linspace(1), (std::vector<std::uint64_t>{0}));
}

}  // namespace
