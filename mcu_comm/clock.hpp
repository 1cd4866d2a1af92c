#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vardel::mcu_comm {

// Time and scheduling as the SPI thread sees them. The exchange loop and its pacing take this
// interface so that tests can run them on a fake clock; production uses system_clock().
class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Why the kernel refused the deadline policy.
  struct SchedulingRefusal {
    std::string text;        // the scheduling call's own error text
    std::string errno_text;  // the operating system's last error text
  };

  virtual ~Clock() = default;

  virtual Instant now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // Gives the processor up once (sched_yield).
  virtual void yield() = 0;
  // Asks for SCHED_DEADLINE (no flags) for the calling thread. Nothing on success.
  virtual std::optional<SchedulingRefusal> set_deadline_policy(std::chrono::nanoseconds runtime,
                                                               std::chrono::nanoseconds deadline,
                                                               std::chrono::nanoseconds period) = 0;
};

// The monotonic clock, nanosleep, sched_yield and sched_setattr of the calling thread.
Clock& system_clock();

}  // namespace vardel::mcu_comm
