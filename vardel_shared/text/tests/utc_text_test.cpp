// labels: unit utilities
#include "text/utc_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace utc_text_test {

using namespace vardel::utils;
using namespace std::chrono;

TEST(UtcText, ShowsTheShortestExactFraction) {
  const UtcInstant second = sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 5min + 7s;
  struct Case {
    nanoseconds fraction;
    std::string text;
  };
  const Case cases[] = {
      {0ns, "2026-03-01 09:05:07 UTC"},           {250ms, "2026-03-01 09:05:07.250 UTC"},
      {1ms, "2026-03-01 09:05:07.001 UTC"},       {250001us, "2026-03-01 09:05:07.250001 UTC"},
      {1us, "2026-03-01 09:05:07.000001 UTC"},    {250000001ns, "2026-03-01 09:05:07.250000001 UTC"},
      {1ns, "2026-03-01 09:05:07.000000001 UTC"}, {999999999ns, "2026-03-01 09:05:07.999999999 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_text(second + c.fraction), c.text) << c.fraction.count();
}

TEST(UtcText, EdgesOfTheCalendar) {
  EXPECT_EQ(utc_text(UtcInstant{}), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(utc_text(UtcInstant{} - 1ms), "1969-12-31 23:59:59.999 UTC");
  EXPECT_EQ(utc_text(UtcInstant{sys_days{std::chrono::year{2024} / 2 / 29}}), "2024-02-29 00:00:00 UTC");
  // A zone-less date-time is taken as UTC.
  EXPECT_EQ(utc_text(NaiveDateTime{sys_days{std::chrono::year{2026} / 3 / 1}.time_since_epoch() + 7h + 5min + 9s}),
            "2026-03-01 07:05:09 UTC");
}

}  // namespace utc_text_test
