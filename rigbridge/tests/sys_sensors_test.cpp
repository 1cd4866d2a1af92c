// labels: unit rigbridge

#include "rigbridge/sys_sensors.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vardel::rigbridge::sys_sensors {
namespace {

TEST(SysSensorsParse, ThermalZoneIsMillidegrees) {
  // The number is divided by 1000, so 48500 gives 48.5; surrounding whitespace and a minus sign
  // are accepted.
  EXPECT_FLOAT_EQ(*parse_mpu_temp("48500\n"), 48.5f);
  EXPECT_FLOAT_EQ(*parse_mpu_temp("  -1000 "), -1.0f);
  EXPECT_FALSE(parse_mpu_temp("hot\n"));
  EXPECT_FALSE(parse_mpu_temp(""));
}

TEST(SysSensorsParse, CpuUseFromTwoSamples) {
  ResourceMonitor monitor;
  // Only the first line is summed: 100 + 100 + 800 = 1000, with the fourth column as idle. The
  // cpu0 line adds nothing.
  auto first = parse_cpu_times("cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->total, 1000u);
  EXPECT_EQ(first->idle, 800u);
  // With no earlier sample, the first update measures from zero: (1000 - 800) / 1000 = 20 %.
  EXPECT_FLOAT_EQ(*monitor.update(*first), 20.0f);
  // Later updates use the differences: total grows by 200 and idle by 100, so half the time was
  // busy.
  auto second = parse_cpu_times("cpu 150 0 150 900 0 0 0 0 0 0\n");
  EXPECT_FLOAT_EQ(*monitor.update(*second), 50.0f);
  // Both samples in one kernel tick: no time passed, no figure (never NaN).
  EXPECT_FALSE(monitor.update(*second));
}

TEST(SysSensorsParse, CpuCountersAfterDaysOfUptimeKeepTheirPrecision) {
  // Counters far beyond a float's 24-bit mantissa: one busy tick of 100 must still be seen.
  ResourceMonitor monitor;
  // Near 8e10 neighbouring floats lie 8192 apart, so the subtraction must be done on the integers
  // before any conversion.
  const std::uint64_t base = 40'000'000'000ull;
  monitor.update({.idle = base, .total = base * 2});
  auto percent = monitor.update({.idle = base + 50, .total = base * 2 + 100});
  ASSERT_TRUE(percent);
  EXPECT_FLOAT_EQ(*percent, 50.0f);
}

TEST(SysSensorsParse, CpuErrorsAndOddFields) {
  EXPECT_EQ(parse_cpu_times("").error(), "could not read line.");
  // Two columns stop short of the idle column, so the line is refused.
  EXPECT_FALSE(parse_cpu_times("cpu 1 2\n"));
  auto odd = parse_cpu_times("cpu 100 x 100 800\n");  // a field that is no number counts as 0
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->total, 1000u);
}

TEST(SysSensorsParse, LoadAverages) {
  auto load = parse_load_avg("0.52 0.58 0.59 1/123 4567\n");
  ASSERT_TRUE(load);
  // The fields after the third are ignored.
  EXPECT_EQ(*load, (std::vector<float>{0.52f, 0.58f, 0.59f}));
  EXPECT_EQ(parse_load_avg("").error(), "could not read line.");
  EXPECT_EQ(*parse_load_avg("a 1 2"), (std::vector<float>{0.0f, 1.0f, 2.0f}));
}

// The divisor is the available memory, not the total, so results can pass 100: (1000 - 250) / 250
// = 300 %. The order of the lines does not matter.
TEST(SysSensorsParse, MemoryIsUsedOverAvailable) {
  struct Case {
    const char* text;
    float want;
  } cases[] = {
      {"MemTotal:  2000000 kB\nMemFree: 1 kB\nMemAvailable: 1500000 kB\n", 500000.0f / 1500000.0f * 100.0f},
      {"MemTotal: 1000 kB\nMemAvailable: 500 kB\n", 100.0f},
      {"MemAvailable: 250 kB\nMemTotal: 1000 kB\n", 300.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(*parse_memory_usage(c.text), c.want) << c.text;
  // MemFree is no substitute for a missing MemAvailable.
  EXPECT_EQ(parse_memory_usage("MemTotal: 1000 kB\nMemFree: 3 kB\n").error(),
            "Didn't find the lines we were looking for.");
}

TEST(SysSensorsParse, StrToFloatOrZero) {
  EXPECT_FLOAT_EQ(str_to_float_or_zero("1.5"), 1.5f);
  // The whole text must be a number; a leading 1 is not enough.
  EXPECT_FLOAT_EQ(str_to_float_or_zero("1/123"), 0.0f);
  EXPECT_FLOAT_EQ(str_to_float_or_zero(""), 0.0f);
}

TEST(SysSensorsParse, UsablePeriods) {
  using namespace std::chrono_literals;
  EXPECT_EQ(*period_from_seconds(10.0f), 10s);
  EXPECT_EQ(*period_from_seconds(0.5f), 500ms);
  // Besides non-positive and non-finite values, this covers a tenth of a nanosecond and a span too
  // long for 64-bit nanoseconds.
  for (float bad :
       {0.0f, -1.0f, 1e-10f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
    EXPECT_FALSE(period_from_seconds(bad)) << bad;
  }
}

}  // namespace
}  // namespace vardel::rigbridge::sys_sensors
