// labels: unit spi_link
#include <gtest/gtest.h>

#include <chrono>

#include "mcu_comm/frequency_deadline_timer.hpp"
#include "mcu_comm/tests/fake_clock.hpp"

using namespace std::chrono_literals;
using vardel::mcu_comm::FrequencyDeadlineTimer;
using vardel::mcu_comm::SignedDuration;
using vardel::mcu_comm::test::FakeClock;

namespace {

// These tests drive the timer with a FakeClock, so each expected duration is exact and no real
// time passes. make_timer fixes the period at 1 ms and varies the requested runtime and the
// minimum sleep. A test advances the clock to stand for work, calls sleep(), then reads what the
// clock recorded and the timer's drift. Whatever the clock should answer to the deadline request
// has to be set before make_timer, because the request is made during that call. The last test
// covers only SignedDuration and its text.
FrequencyDeadlineTimer make_timer(FakeClock& clock, std::chrono::nanoseconds runtime = 0us,
                                  std::chrono::nanoseconds sleep = 100us) {
  return FrequencyDeadlineTimer::init_thread("SPI buffer exchange", 1ms, sleep, runtime, clock);
}

}  // namespace

// The requested period is four fifths of 1 ms, which is 800 µs, and the deadline is that less the
// 100 µs minimum sleep, which is 700 µs.
TEST(FrequencyDeadlineTimer, DeadlineRequestWithTheDefaults) {
  FakeClock clock;
  auto timer = make_timer(clock, 300us);
  ASSERT_EQ(clock.requests.size(), 1u);
  EXPECT_EQ(clock.requests[0].runtime, 300us);
  EXPECT_EQ(clock.requests[0].deadline, 700us);
  EXPECT_EQ(clock.requests[0].period, 800us);
  EXPECT_TRUE(timer.deadline_scheduled());
  // The fake clock stands still between calls, so the times can be compared for equality without a
  // tolerance.
  EXPECT_EQ(timer.last_wake(), clock.now());
  EXPECT_EQ(timer.last_reset(), clock.now());
  EXPECT_EQ(timer.drift(), SignedDuration());
  // Under the deadline policy every sleep first gives the processor up once.
  timer.sleep();
  timer.sleep();
  EXPECT_EQ(clock.yields, 2);
}

TEST(FrequencyDeadlineTimer, RefusedOrUnrequestedDeadlineMeansNoYield) {
  FakeClock refused;
  refused.refusal =
      vardel::mcu_comm::Clock::SchedulingRefusal{"sched_setattr failed (os error 1)", "Operation not permitted"};
  auto a = make_timer(refused, 300us);
  EXPECT_FALSE(a.deadline_scheduled());
  a.sleep();
  EXPECT_EQ(refused.yields, 0);

  // This clock would accept a request, so the empty list shows that a runtime of zero keeps the
  // timer from asking at all.
  FakeClock off;
  auto b = make_timer(off, 0us);
  EXPECT_TRUE(off.requests.empty());
  EXPECT_FALSE(b.deadline_scheduled());
  b.sleep();
  EXPECT_EQ(off.yields, 0);
}

// 800 µs less a minimum sleep of 900 µs would be negative, so the deadline is held at zero. The
// fake clock accepts any values, so the refusal has to be scripted.
TEST(FrequencyDeadlineTimer, MinimumSleepLongerThanTheDeadlinePeriodGivesAZeroDeadline) {
  FakeClock clock;
  clock.refusal = vardel::mcu_comm::Clock::SchedulingRefusal{"sched_setattr failed (os error 22)", "Invalid argument"};
  auto timer = make_timer(clock, 300us, 900us);
  ASSERT_EQ(clock.requests.size(), 1u);
  EXPECT_EQ(clock.requests[0].deadline, 0us);
  EXPECT_FALSE(timer.deadline_scheduled());
}

TEST(FrequencyDeadlineTimer, SleepsWhatIsLeftOfThePeriod) {
  struct Case {
    std::chrono::microseconds work;   // between two sleeps
    std::chrono::microseconds slept;  // expected sleep
  };
  const Case cases[] = {
      {0us, 1000us},    // a whole period
      {300us, 700us},   // the rest of it
      {950us, 100us},   // under 100 µs left: only the minimum sleep
      {1500us, 100us},  // late: still the minimum sleep
  };
  // Each case gets a fresh clock and timer, so the drift left by one case cannot change the sleep
  // of the next.
  for (const auto& c : cases) {
    FakeClock clock;
    auto timer = make_timer(clock);
    clock.advance(c.work);
    timer.sleep();
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], c.slept) << c.work.count();
  }
}

// Only 100 µs of the period are left after 900 µs of work, yet the full 400 µs are slept. Counted
// from the last wake-up, the minimum would already have passed.
TEST(FrequencyDeadlineTimer, MinimumSleepCountsFromTheStartOfTheCall) {
  FakeClock clock;
  auto timer = make_timer(clock, 0us, 400us);
  clock.advance(900us);
  timer.sleep();
  EXPECT_EQ(clock.sleeps.back(), 400us);
}

TEST(FrequencyDeadlineTimer, LateWakeUpsAreCompensatedOnAverage) {
  FakeClock clock;
  clock.oversleep = 60us;  // every wake-up comes 60 µs late
  auto timer = make_timer(clock);
  const auto start = clock.now();
  // Many passes are needed because the first one cannot be compensated yet and must weigh little
  // in the average.
  for (int i = 0; i < 2000; ++i) timer.sleep();
  const auto per_pass = (clock.now() - start) / 2000;
  EXPECT_GT(per_pass, 990us);
  EXPECT_LT(per_pass, 1010us);
  // Without compensation each pass would take 1.06 ms.
  EXPECT_GT(timer.drift(), SignedDuration(10us));
}

TEST(FrequencyDeadlineTimer, TargetStaysWithinEightyToHundredTwentyPercentOfThePeriod) {
  FakeClock clock;
  clock.oversleep = 500us;  // far more than any compensation may take back
  auto timer = make_timer(clock);
  // Even the shortest allowed target of 800 µs makes a pass of 1.3 ms here, so drift keeps pushing
  // towards the lower limit. With no work between the sleeps, each recorded sleep is the whole
  // target.
  for (int i = 0; i < 50; ++i) timer.sleep();
  for (auto s : clock.sleeps) {
    EXPECT_GE(s, 800us);
    EXPECT_LE(s, 1200us);
  }
}

TEST(FrequencyDeadlineTimer, DriftDecaysByOneFiftieth) {
  FakeClock clock;
  auto timer = make_timer(clock);
  clock.advance(3ms);  // one pass of 3 ms: actual 3 ms (minimum sleep 100 µs on top)
  timer.sleep();
  // drift = (3.1 ms - 1 ms) * 49 / 50, rounded toward zero
  EXPECT_EQ(timer.drift().value(), 2100us - 2100us / 50);
}

TEST(FrequencyDeadlineTimer, HugeDriftIsResetAfterAStall) {
  FakeClock clock;
  auto timer = make_timer(clock);
  // These passes are exactly on time and leave no drift, so what follows comes from the stall
  // alone.
  for (int i = 0; i < 10; ++i) timer.sleep();
  clock.advance(20ms);  // a stall of 20 periods
  timer.sleep();
  EXPECT_EQ(timer.drift(), SignedDuration());
  EXPECT_EQ(timer.last_reset(), clock.now());
  // An ordinary pass afterwards starts from a clean slate.
  timer.sleep();
  // Drift kept from the stall would have shortened this sleep, so a whole period shows that it is
  // gone.
  EXPECT_EQ(clock.sleeps.back(), 1ms);
}

TEST(SignedDuration, DebugTextIsTheDurationTextWithASign) {
  using vardel::mcu_comm::duration_text;
  EXPECT_EQ(SignedDuration(-1200us).debug(), "-1.2ms");
  EXPECT_EQ(SignedDuration(1200us).debug(), "1.2ms");
  EXPECT_EQ(SignedDuration().debug(), "0ns");
  // The magnitude of INT64_MIN does not fit in a signed 64-bit integer, so plain negation would
  // overflow here.
  EXPECT_EQ(SignedDuration(std::chrono::nanoseconds(INT64_MIN)).debug(), "-9223372036.854775808s");
  EXPECT_EQ(duration_text(1ms), "1ms");
  EXPECT_EQ(duration_text(700us), "700µs");
  EXPECT_EQ(duration_text(1500ns), "1.5µs");
  EXPECT_EQ(duration_text(1s), "1s");
  EXPECT_EQ(duration_text(1s + 1ns), "1.000000001s");
  EXPECT_EQ(duration_text(999ns), "999ns");
  EXPECT_EQ(SignedDuration(1ms) / 50, SignedDuration(20us));
  EXPECT_EQ(SignedDuration(-99ns) / 50, SignedDuration(-1ns));  // toward zero
  // Addition stops at the largest value instead of wrapping round to a negative one.
  EXPECT_EQ(SignedDuration(std::chrono::nanoseconds(INT64_MAX)) + SignedDuration(1ns),
            SignedDuration(std::chrono::nanoseconds(INT64_MAX)));
}
