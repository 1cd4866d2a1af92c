#pragma once

#include <chrono>
#include <string>

#include "mcu_comm/clock.hpp"
#include "mcu_comm/signed_duration.hpp"

namespace vardel::mcu_comm {

// Paces a thread at a fixed frequency: each sleep aims at the period minus the accumulated timing
// error, within 80 % to 120 % of the period, and never shorter than a minimum sleep. Optionally puts
// the thread under the kernel's deadline scheduling.
class FrequencyDeadlineTimer {
 public:
  using Instant = Clock::Instant;

  // Meant to run on the paced thread itself: a runtime above zero asks for SCHED_DEADLINE with that
  // runtime, a deadline of 4/5 of the period minus the sleep and a period of 4/5 of the period.
  // A refusal is logged and the thread goes on under its normal policy.
  static FrequencyDeadlineTimer init_thread(std::string name, std::chrono::nanoseconds period,
                                            std::chrono::nanoseconds sleep, std::chrono::nanoseconds runtime,
                                            Clock& clock = system_clock());

  // Waits until the next period is due (see the .cpp for the rule).
  void sleep();

  std::chrono::nanoseconds period() const noexcept { return period_; }
  std::chrono::nanoseconds minimum_sleep() const noexcept { return minimum_sleep_; }
  const std::string& name() const noexcept { return name_; }
  Instant last_wake() const noexcept { return last_wake_; }
  Instant last_reset() const noexcept { return last_reset_; }
  SignedDuration drift() const noexcept { return drift_; }
  bool deadline_scheduled() const noexcept { return deadline_scheduled_; }

 private:
  FrequencyDeadlineTimer(Clock& clock, std::string name, std::chrono::nanoseconds period,
                         std::chrono::nanoseconds sleep, bool deadline_scheduled);

  Clock* clock_;
  std::chrono::nanoseconds period_;
  std::chrono::nanoseconds minimum_sleep_;
  Instant last_wake_;
  Instant last_reset_;
  std::string name_;
  SignedDuration drift_;
  bool deadline_scheduled_;
};

}  // namespace vardel::mcu_comm
