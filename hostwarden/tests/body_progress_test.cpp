// The bound on how slowly a request body may arrive: time counts only while the reader waits, and
// enough bytes open a new window.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "hostwarden/body_progress.hpp"

using vardel::hostwarden::BodyProgress;
using vardel::hostwarden::kMinBodyBytesPerWindow;
using namespace std::chrono_literals;

// Runs BodyProgress with a 60 s window through lists of steps, then checks both the verdict and
// the time left. In each step the wait is reported before the bytes that ended it, so bytes
// arriving at 59 s still count for the old window. In the fourth case 20 s and 20 s bring 1200
// bytes and a new window is open; the 50 s after them leave 10 s. Time left stops at zero: two
// waits of 59 s give 0 ms.
TEST(BodyProgress, ABodyMustBringEnoughBytesWithinEachWindowOfWaiting) {
  struct Step {
    std::chrono::milliseconds waited;
    std::uint64_t bytes;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool too_slow;
    std::chrono::milliseconds remaining;
  };
  const std::vector<Case> cases = {
      {"nothing waited yet", {}, false, 60s},
      {"one byte every 59 s", {{59s, 1}, {59s, 1}}, true, 0ms},
      {"a window's worth just in time, then a new window", {{59s, kMinBodyBytesPerWindow}, {30s, 0}}, false, 30s},
      {"the bytes add up over several arrivals", {{20s, 600}, {20s, 600}, {50s, 0}}, false, 10s},
      {"a whole window of waiting without bytes", {{60s, 0}}, true, 0ms},
      {"waits in short pieces add up", {{15s, 0}, {15s, 10}, {15s, 10}, {14s, 10}}, false, 1s},
  };
  for (const auto& c : cases) {
    BodyProgress progress(60s);
    for (const auto& step : c.steps) {
      progress.waited(step.waited);
      progress.add(step.bytes);
    }
    EXPECT_EQ(progress.too_slow(), c.too_slow) << c.what;
    EXPECT_EQ(progress.remaining(), c.remaining) << c.what;
  }
}
