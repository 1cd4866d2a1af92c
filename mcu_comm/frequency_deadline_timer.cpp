#include "mcu_comm/frequency_deadline_timer.hpp"

#include <algorithm>

#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::mcu_comm {

namespace {

constexpr const char* kTimerTarget = "mcu_comm::frequency_deadline_timer";

using std::chrono::nanoseconds;

// Shorter waits than this are not worth a sleep: the wake-up latency is of the same order.
constexpr nanoseconds kShortestSleep = std::chrono::microseconds(100);
// The drift loses 1/50 of itself on every pass, so that an old error fades out.
constexpr std::int64_t kDriftDecay = 50;

// A loaded machine falls behind on every pass: the warning is written once a window per timer, with
// a count (its figures change every time, so the timer's name is the condition).
log::RepeatedLine& behind_line() {
  static log::RepeatedLine line;
  return line;
}

nanoseconds saturating_sub(nanoseconds a, nanoseconds b) { return a > b ? a - b : nanoseconds::zero(); }

}  // namespace

FrequencyDeadlineTimer::FrequencyDeadlineTimer(Clock& clock, std::string name, nanoseconds period, nanoseconds sleep,
                                               bool deadline_scheduled)
    : clock_(&clock),
      period_(period),
      minimum_sleep_(sleep),
      last_wake_(clock.now()),
      last_reset_(last_wake_),
      name_(std::move(name)),
      deadline_scheduled_(deadline_scheduled) {}

FrequencyDeadlineTimer FrequencyDeadlineTimer::init_thread(std::string name, nanoseconds period, nanoseconds sleep,
                                                           nanoseconds runtime, Clock& clock) {
  bool granted = false;
  if (runtime > nanoseconds::zero()) {
    const nanoseconds scheduling_period = period * 4 / 5;
    // A minimum sleep longer than that would give a negative deadline; zero makes the kernel refuse
    // the request, which is logged, and the thread runs under its normal policy.
    const nanoseconds deadline = saturating_sub(scheduling_period, sleep);
    LOG_INFO(kTimerTarget, "Setting policy: SCHED_DEADLINE(runtime={}, deadline={}, period={})", duration_text(runtime),
             duration_text(deadline), duration_text(scheduling_period));
    if (auto refusal = clock.set_deadline_policy(runtime, deadline, scheduling_period)) {
      LOG_ERROR(kTimerTarget, "Failed to set scheduler policy: {}. errno = {}", refusal->text, refusal->errno_text);
    } else {
      granted = true;
    }
  }
  return FrequencyDeadlineTimer(clock, std::move(name), period, sleep, granted);
}

void FrequencyDeadlineTimer::sleep() {
  const Instant start = clock_->now();
  if (deadline_scheduled_) {
    // Lets the deadline scheduler start the next period.
    clock_->yield();
  }

  // Aim at the period minus the accumulated error, but never far from the period itself.
  const SignedDuration wanted = SignedDuration(period_) - drift_;
  nanoseconds target = wanted.count() < 0 ? nanoseconds::zero() : wanted.value();
  target = std::clamp(target, period_ * 4 / 5, period_ * 6 / 5);

  nanoseconds remaining = saturating_sub(target, clock_->now() - last_wake_);
  if (remaining < kShortestSleep) {
    remaining = nanoseconds::zero();
  }
  const nanoseconds minimum = saturating_sub(minimum_sleep_, clock_->now() - start);
  clock_->sleep_for(std::max(remaining, minimum));

  const Instant previous = last_wake_;
  last_wake_ = clock_->now();
  const nanoseconds actual = last_wake_ - previous;

  drift_ = drift_ + (SignedDuration(actual) - SignedDuration(period_));
  drift_ = drift_ - drift_ / kDriftDecay;

  if (drift_.abs() > period_ * 10) {
    const nanoseconds since = clock_->now() - last_reset_;
    if (drift_.abs() > since / 50 || actual > period_ * 3) {
      LOG_WARN_REPEAT_KEY(behind_line(), name_, "", kTimerTarget,
                          "Unable to keep up with {} frequency. Loop took {}, accumulated error is {} over {}", name_,
                          duration_text(actual), drift_.debug(), duration_text(since));
    }
    drift_ = SignedDuration();
    last_reset_ = clock_->now();
  }
}

}  // namespace vardel::mcu_comm
