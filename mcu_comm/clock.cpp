/*
 * Gives the SPI thread real time and scheduling behind the Clock interface: the steady clock,
 * sleeping, yielding and a direct system call for the deadline policy. One object without state
 * serves all callers, and the scheduling calls act on the thread that makes them. A refused policy
 * comes back as text instead of an exception, so the caller decides whether to go on.
 */
#include "mcu_comm/clock.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace vardel::mcu_comm {

namespace {

// The kernel's struct sched_attr (first version, 48 bytes). glibc 2.36 has neither the struct nor a
// wrapper for sched_setattr, so the call goes through syscall().
struct SchedAttr {
  // Tells the kernel which version of the struct it is given.
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};
// The kernel reads these bytes by position, so the layout must have no padding.
static_assert(sizeof(SchedAttr) == 48);

constexpr std::uint32_t kSchedDeadline = 6;

// A negative duration becomes 0; a plain cast would turn it into a huge unsigned number.
std::uint64_t to_ns(std::chrono::nanoseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

class SystemClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }

  void sleep_for(std::chrono::nanoseconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }

  void yield() override { ::sched_yield(); }

  std::optional<SchedulingRefusal> set_deadline_policy(std::chrono::nanoseconds runtime,
                                                       std::chrono::nanoseconds deadline,
                                                       std::chrono::nanoseconds period) override {
    SchedAttr attr{};
    attr.size = sizeof(attr);
    attr.sched_policy = kSchedDeadline;
    attr.sched_flags = 0;
    attr.sched_runtime = to_ns(runtime);
    attr.sched_deadline = to_ns(deadline);
    attr.sched_period = to_ns(period);
#ifdef SYS_sched_setattr
    // The pid 0 means the calling thread.
    if (::syscall(SYS_sched_setattr, 0, &attr, 0U) == 0) {
      return std::nullopt;
    }
    // Saved at once, because the formatting below may change errno.
    const int error = errno;
#else
    const int error = ENOSYS;
#endif
    return SchedulingRefusal{fmt::format("sched_setattr failed (os error {})", error),
                             std::error_code(error, std::system_category()).message()};
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace vardel::mcu_comm
