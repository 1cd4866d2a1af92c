#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "mcu_comm/clock.hpp"

namespace vardel::mcu_comm::test {

// Time stands still until someone sleeps or calls advance(); sleeps return at once.
class FakeClock final : public Clock {
 public:
  struct DeadlineRequest {
    std::chrono::nanoseconds runtime, deadline, period;
  };

  FakeClock() : now_(std::chrono::steady_clock::now()) {}

  Instant now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    sleeps.push_back(duration);
    if (duration.count() > 0) now_ += duration + oversleep;
  }
  void yield() override { ++yields; }
  std::optional<SchedulingRefusal> set_deadline_policy(std::chrono::nanoseconds runtime,
                                                       std::chrono::nanoseconds deadline,
                                                       std::chrono::nanoseconds period) override {
    requests.push_back({runtime, deadline, period});
    return refusal;
  }

  // Work done between sleeps.
  void advance(std::chrono::nanoseconds duration) { now_ += duration; }

  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<DeadlineRequest> requests;
  int yields = 0;
  std::optional<SchedulingRefusal> refusal;
  // Added to every sleep, as a late wake-up would.
  std::chrono::nanoseconds oversleep{0};

 private:
  Instant now_;
};

}  // namespace vardel::mcu_comm::test
