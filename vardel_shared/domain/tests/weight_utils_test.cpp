// labels: unit utilities
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "domain/enums.hpp"
#include "domain/weight_utils.hpp"

namespace {

using vardel::utils::convert_and_apply_step_resolution;
using vardel::utils::DisplayUnit;

constexpr float kFloatNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One table row: the four arguments of the conversion, then the result wanted. Units that ignore
// density get 0.0f.
struct WeightCase {
  DisplayUnit unit;
  std::uint32_t step;
  float weight;
  float density;
  float expected;
};

// EXPECT_EQ wants the exact float. The first row by hand: 12,345.6 kg is about 27,217.4 lb, or
// 2,721.74 steps of 10, which rounds to 2,722 steps and gives 27,220. The 2.5 and -2.5 rows pin
// halves going away from zero, and the last two rows pin the clamps.
TEST(DisplayConversion, WorkedExamples) {
  const WeightCase cases[] = {
      {DisplayUnit::Pounds, 10, 12'345.6f, 0.0f, 27'220.0f},
      {DisplayUnit::Kilograms, 20, 1'234.0f, 0.0f, 1'240.0f},
      {DisplayUnit::Tonnes, 5, 12'345.6f, 0.0f, 12.345f},
      {DisplayUnit::CubicMetres, 1, 12'345.6f, 56.0f, 17.127f},
      {DisplayUnit::Sacks, 1, 12'345.6f, 0.0f, 206.0f},
      {DisplayUnit::Kilograms, 1, 2.5f, 0.0f, 3.0f},
      {DisplayUnit::Kilograms, 1, -2.5f, 0.0f, -3.0f},
      {DisplayUnit::Kilograms, 1, 200'000'000.0f, 0.0f, 100'000'000.0f},
      {DisplayUnit::Kilograms, 1, -20'000'000.0f, 0.0f, -9'999'999.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_and_apply_step_resolution(c.unit, c.step, c.weight, c.density), c.expected)
        << vardel::utils::enum_code(c.unit) << " step " << c.step << " weight " << c.weight;
  }
}

// EXPECT_FLOAT_EQ allows a difference of four units in the last place. In the pounds row, -1,000
// kg is about -2,204.6 lb, or -44.09 steps of 50, so -44 steps remain and give -2,200.
TEST(DisplayConversion, UnitsAndSteps) {
  const WeightCase cases[] = {
      {DisplayUnit::Bushels, 1, 1'000.0f, 56.0f, 39.0f},  // 2204.6225 / 56 = 39.37
      {DisplayUnit::Bushels, 10, 1'000.0f, 56.0f, 40.0f},
      {DisplayUnit::Tonnes, 100, 12'345.6f, 0.0f, 12.3f},  // steps of 0.1 t
      {DisplayUnit::Tonnes, 1, 0.4f, 0.0f, 0.0f},          // 0.0004 t rounds to 0
      {DisplayUnit::Tonnes, 1, 0.5f, 0.0f, 0.001f},
      {DisplayUnit::Pounds, 50, -1'000.0f, 0.0f, -2'200.0f},
      {DisplayUnit::Tonnes, 1, 123'456'789.0f, 0.0f, 123'456.79f},  // above 99,999.9: two decimals
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(convert_and_apply_step_resolution(c.unit, c.step, c.weight, c.density), c.expected)
        << vardel::utils::enum_code(c.unit) << " step " << c.step << " weight " << c.weight;
  }
}

// A step of 0 reaches NaN in two stages: 1,000 / 0 is infinity, and infinity times 0 is NaN. With
// a density of 1e-30 the bushels come to about 2.2e33, which a float still holds.
TEST(DisplayConversion, NanGivesZeroAndInfinityIsClamped) {
  const WeightCase cases[] = {
      {DisplayUnit::Bushels, 1, 1'000.0f, 0.0f, 100'000'000.0f},  // crop density 0: +infinity
      {DisplayUnit::CubicMetres, 1, 1'000.0f, 0.0f, 100'000'000.0f},
      {DisplayUnit::Bushels, 1, -1'000.0f, 0.0f, -9'999'999.0f},  // -infinity
      {DisplayUnit::CubicMetres, 20, -1'000.0f, 0.0f, -9'999'999.0f},
      {DisplayUnit::Kilograms, 1, kInf, 0.0f, 100'000'000.0f},
      {DisplayUnit::Kilograms, 1, -kInf, 0.0f, -9'999'999.0f},
      {DisplayUnit::Bushels, 1, 0.0f, 0.0f, 0.0f},  // 0 / 0: NaN
      {DisplayUnit::Bushels, 1, 1'000.0f, kFloatNaN, 0.0f},
      {DisplayUnit::Kilograms, 1, kFloatNaN, 0.0f, 0.0f},
      {DisplayUnit::Kilograms, 0, 1'000.0f, 0.0f, 0.0f},  // a step of 0
      {DisplayUnit::Tonnes, 0, 1'000.0f, 0.0f, 0.0f},
      {DisplayUnit::Bushels, 1, 1'000.0f, 1e-30f, 100'000'000.0f},  // finite, just huge: clamped
  };
  for (const auto& c : cases) {
    const float got = convert_and_apply_step_resolution(c.unit, c.step, c.weight, c.density);
    EXPECT_TRUE(std::isfinite(got));
    EXPECT_EQ(got, c.expected) << vardel::utils::enum_code(c.unit) << " step " << c.step << " weight " << c.weight
                               << " density " << c.density;
  }
}

// Calls the helper directly, so no clamp applies: -12,345,678 comes back unchanged although it
// lies below kDisplayMin.
TEST(DisplayConversion, RoundToMaxThreeDecimalsThresholds) {
  using vardel::utils::round_to_max_3_decimals;
  EXPECT_EQ(round_to_max_3_decimals(12.34567f), 12.346f);
  // The product is near 1e8, where neighbouring floats are 8 apart, so the expected value is
  // worked out with the same float steps.
  EXPECT_EQ(round_to_max_3_decimals(99'999.8f), std::round(99'999.8f * 1000.0f) / 1000.0f);
  EXPECT_EQ(round_to_max_3_decimals(123'456.789f), 123'456.79f);
  // The literal is stored as 1,234,567.75. Times 10 that is 12,345,677.5, which float arithmetic
  // makes 12,345,678, and dividing by 10 lands on the same stored value again.
  EXPECT_EQ(round_to_max_3_decimals(1'234'567.8f), 1'234'567.8f);
  EXPECT_EQ(round_to_max_3_decimals(12'345'678.0f), 12'345'678.0f);
  EXPECT_EQ(round_to_max_3_decimals(-123'456.789f), -123'456.79f);
  EXPECT_EQ(round_to_max_3_decimals(-1'234'567.8f), -1'234'567.8f);
  EXPECT_EQ(round_to_max_3_decimals(-12'345'678.0f), -12'345'678.0f);
  EXPECT_EQ(round_to_max_3_decimals(-0.0005f), -0.001f);
}

}  // namespace
