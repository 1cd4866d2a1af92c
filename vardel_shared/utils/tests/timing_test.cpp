// labels: unit async
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/select.hpp"
#include "testing/run_async.hpp"
#include "utils/change_tracker.hpp"
#include "utils/interval_runner.hpp"
#include "utils/multi_change_tracker.hpp"
#include "utils/multi_sleep.hpp"
#include "utils/rate_limiter.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardel::async::Clock;
using vardel::async::Deadline;
using vardel::async::SelectPolicy;
using vardel::testing::run_async;
using vardel::utils::ChangeTracker;
using vardel::utils::IntervalRunner;
using vardel::utils::MultiChangeTracker;
using vardel::utils::MultiSleep;
using vardel::utils::RateLimiter;

namespace {

using Ms = std::chrono::milliseconds;

// The cast drops the fraction, so 999.9 ms reads as 999; the 20 ms of slack below in EXPECT_ABOUT
// covers this.
Ms since(Clock::time_point t) { return std::chrono::duration_cast<Ms>(Clock::now() - t); }

// The timer lives in the coroutine frame, so it lasts until its wait has completed, and it takes
// the awaiting coroutine's executor, so no io_context has to be passed in.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Timers never fire early; late by up to several hundred ms on a loaded machine is tolerated.
#define EXPECT_ABOUT(actual, expected)              \
  do {                                              \
    const Ms a_ = (actual);                         \
    EXPECT_GE(a_, Ms(expected) - 20ms) << #actual;  \
    EXPECT_LE(a_, Ms(expected) + 400ms) << #actual; \
  } while (0)

// ---------------------------------------------------------------------------------------------
// IntervalRunner

asio::awaitable<std::vector<Ms>> first_and_second_run(IntervalRunner* runner) {
  std::vector<Ms> took;
  auto t = Clock::now();
  co_await runner->run();
  took.push_back(since(t));
  // Must stay shorter than the runner's 1 s interval: 1000 - 600 leaves the 400 ms that the test
  // expects of the second run.
  co_await sleep_for(600ms);  // the caller's work
  t = Clock::now();
  co_await runner->run();
  took.push_back(since(t));
  co_return took;
}

TEST(IntervalRunner, WorkDoesNotLengthenThePeriod) {
  asio::io_context io;
  IntervalRunner runner(1s);
  auto took = run_async(io, first_and_second_run(&runner));
  ASSERT_TRUE(took);
  EXPECT_ABOUT((*took)[0], 1000ms);  // the first run: one full interval after the call
  EXPECT_ABOUT((*took)[1], 400ms);   // measured from the previous wake-up, not from the call (1 s)
}

asio::awaitable<Ms> eight_runs(IntervalRunner* runner) {
  // Awaited untimed, so that t falls on a wake-up and the loop spans eight whole periods: 8 x 125
  // ms = 1000 ms.
  co_await runner->run();
  const auto t = Clock::now();
  for (int i = 0; i < 8; ++i) co_await runner->run();
  co_return since(t);
}

TEST(IntervalRunner, NewIntervalAndEnableRunEveryInterval) {
  asio::io_context io;
  IntervalRunner runner(10s);
  // Both setters must act on a runner already built with 10 s; with the old interval the eight
  // timed runs would take 80 s.
  runner.interval(125ms).enable();
  auto took = run_async(io, eight_runs(&runner));
  ASSERT_TRUE(took);
  EXPECT_ABOUT(*took, 1000ms);
}

asio::awaitable<std::vector<Ms>> late_caller(IntervalRunner* runner) {
  std::vector<Ms> took;
  co_await runner->run();
  co_await sleep_for(350ms);  // more than three periods of work
  auto t = Clock::now();
  co_await runner->run();
  took.push_back(since(t));
  // Restarted so that the second figure covers only the wait after the overdue run; a runner
  // catching up on missed periods would give nearly 0 here.
  t = Clock::now();
  co_await runner->run();
  took.push_back(since(t));
  co_return took;
}

TEST(IntervalRunner, MissedPeriodsAreNotMadeUp) {
  asio::io_context io;
  IntervalRunner runner(100ms);
  auto took = run_async(io, late_caller(&runner));
  ASSERT_TRUE(took);
  EXPECT_LT((*took)[0], 80ms);      // overdue: at once
  EXPECT_ABOUT((*took)[1], 100ms);  // then a full period again, no burst
}

asio::awaitable<std::vector<Ms>> abandoned_wait(IntervalRunner* runner) {
  // Two unlike figures share this vector: [0] is the index of the select's winner wrapped in Ms,
  // [1] a real duration since the first run completed.
  std::vector<Ms> at;
  co_await runner->run();
  const auto t0 = Clock::now();
  // Another source wins after 600 ms: the runner's wait is abandoned...
  auto r = co_await vardel::async::select(SelectPolicy::FixedPriority, *runner, Deadline::after(600ms));
  at.push_back(Ms(r.index()));
  // ...and the next run still completes one interval after the previous one, not after this call.
  co_await runner->run();
  // 600 ms went by in the select, so a kept deadline leaves 400 ms for the last run and 1000 ms in
  // total.
  at.push_back(since(t0));
  co_return at;
}

TEST(IntervalRunner, AnAbandonedWaitKeepsItsDeadline) {
  asio::io_context io;
  IntervalRunner runner(1s);
  auto at = run_async(io, abandoned_wait(&runner));
  ASSERT_TRUE(at);
  EXPECT_EQ((*at)[0], Ms(1));      // the deadline won the select
  EXPECT_ABOUT((*at)[1], 1000ms);  // a shifted schedule would give 1600 ms
}

TEST(IntervalRunner, AnAbandonedFirstCallKeepsItsStart) {
  asio::io_context io;
  IntervalRunner runner(1s);
  // The runner comes in as a parameter, not a capture: parameters are copied into the coroutine
  // frame, while captures stay in the closure object and are valid only as long as it is.
  auto took = run_async(io, [](IntervalRunner* r) -> asio::awaitable<Ms> {
    const auto t0 = Clock::now();
    co_await vardel::async::select(SelectPolicy::FixedPriority, *r, Deadline::after(600ms));
    co_await r->run();
    co_return since(t0);
  }(&runner));
  ASSERT_TRUE(took);
  EXPECT_ABOUT(*took, 1000ms);  // not 1600 ms
}

TEST(IntervalRunner, FireImmediatelyAndDisabled) {
  asio::io_context io;
  IntervalRunner immediate(10s);
  immediate.fire_immediately();
  auto t = Clock::now();
  ASSERT_TRUE(run_async(io, immediate.run()));
  // With a 10 s interval, only a first run that skips its wait can meet this bound.
  EXPECT_LT(since(t), 200ms);

  IntervalRunner disabled(10ms);
  disabled.enable(false);
  // Enabled, a 10 ms runner would complete long before the 300 ms deadline, so index 1 shows that
  // it stayed pending.
  auto r = run_async(io, vardel::async::select(SelectPolicy::FixedPriority, disabled, Deadline::after(300ms)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->index(), 1u);  // a disabled runner never completes
}

// ---------------------------------------------------------------------------------------------
// MultiSleep

TEST(MultiSleep, LowestElapsedIndexWinsAndStaysElapsedUntilReArmed) {
  asio::io_context io;
  MultiSleep<12> sleeps;
  // Moves every timer out of reach, so that only the indices set below can have elapsed.
  for (std::size_t i = 0; i < 12; ++i) sleeps.reset(i, 1h);
  // Index 5 is armed first and its deadline is no later than that of 2, yet 2 is expected first:
  // the index decides, not the expiry time.
  sleeps.reset_until(5, Clock::now() - 1ms);
  sleeps.reset_until(2, Clock::now() - 1ms);
  struct Step {
    std::optional<std::size_t> rearm;  // re-arm this index 1 s ahead before awaiting
    std::size_t expected;
  };
  // The steps share one object, so their order matters. Waiting does not consume an elapsed timer,
  // hence 2 twice; re-arming 2 then uncovers 5, which also repeats. The last two waits must finish
  // within the second for which 2 is re-armed, or 2 would win again.
  const Step steps[] = {{std::nullopt, 2}, {std::nullopt, 2}, {2, 5}, {std::nullopt, 5}};
  for (const auto& step : steps) {
    if (step.rearm) sleeps.reset(*step.rearm, 1s);
    auto got = run_async(io, sleeps.wait());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, step.expected);
  }
}

TEST(MultiSleep, PendingUntilATimerElapses) {
  asio::io_context io;
  // Taken before the construction that arms the timers, so the measured time cannot come out
  // shorter than their 250 ms.
  const auto t = Clock::now();
  MultiSleep<12> sleeps;
  auto first = run_async(io, sleeps.wait());  // all armed 250 ms after creation: 0 wins
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);
  EXPECT_ABOUT(since(t), 250ms);

  // The initial 250 ms timers have run out by now; without this, index 0 would win at once again.
  for (std::size_t i = 0; i < 12; ++i) sleeps.reset(i, 1h);
  sleeps.reset(7, 150ms);
  const auto t2 = Clock::now();
  // The 5 s deadline only bounds the test: if no timer fired, the select would end with index 1
  // instead of hanging.
  auto r = run_async(io, vardel::async::select(SelectPolicy::RandomStart, sleeps, Deadline::after(5s)));
  ASSERT_TRUE(r);
  // Fatal on purpose, since std::get<0> below is valid only if the sleeps won.
  ASSERT_EQ(r->index(), 0u);
  EXPECT_EQ(std::get<0>(*r), 7u);
  EXPECT_ABOUT(since(t2), 150ms);
}

// GoogleTest runs suites whose names end in DeathTest before the others, because forking is risky
// once threads exist. EXPECT_DEATH runs the call in a child process and matches the text against
// its stderr. 12 is the first index past the valid 0 to 11.
TEST(MultiSleepDeathTest, IndexOutOfBoundsStopsTheProgram) {
  MultiSleep<12> sleeps;
  EXPECT_DEATH(sleeps.reset(12, 1s), "index out of bounds: the len is 12 but the index is 12");
}

// ---------------------------------------------------------------------------------------------
// RateLimiter (on a fake clock)

TEST(RateLimiter, LetsAKeyThroughOncePerStrictlyLongerInterval) {
  // The limiter's clock reads this variable by reference, so it is declared first and outlives the
  // limiter.
  RateLimiter::Clock::time_point now{};
  RateLimiter limiter(10s, [&now] { return now; });
  struct Step {
    Ms advance;
    const char* key;
    bool expected;
  };
  // Advances add up. Key a passes at 0 ms, is refused at 9999 and 10000, and passes at 10001. At
  // 20001 exactly 10 s have gone by, so it is refused; at 25002 it passes, because that refusal
  // left its time at 10001.
  const Step steps[] = {
      {0ms, "a", true},      // new key
      {0ms, "a", false},     //
      {9999ms, "a", false},  //
      {1ms, "a", false},     // exactly 10 s later: not yet
      {0ms, "b", true},      // another key is independent
      {1ms, "a", true},      // strictly more than 10 s
      {5000ms, "b", false},  // b passed 5001 ms ago
      {5000ms, "a", false},  // refused calls did not renew a's time
      {5001ms, "a", true},   //
      {0ms, "b", true},      // b: 10.002 s
  };
  int i = 0;
  for (const auto& step : steps) {
    now += step.advance;
    EXPECT_EQ(limiter.elapsed(step.key), step.expected) << "step " << i;
    ++i;
  }
  // One entry per key, however many calls were made or refused.
  EXPECT_EQ(limiter.size(), 2u);
}

TEST(RateLimiter, UsesTheMonotonicClockByDefault) {
  // An hour is long enough that the second call falls inside the interval even on a very slow
  // machine.
  RateLimiter limiter(1h);
  EXPECT_TRUE(limiter.elapsed("x"));
  EXPECT_FALSE(limiter.elapsed("x"));
}

// ---------------------------------------------------------------------------------------------
// ChangeTracker, MultiChangeTracker

TEST(ChangeTracker, Sequence) {
  ChangeTracker<std::vector<bool>> tracker;
  const std::vector<bool> x{true, false};
  // Differs from x in the last element only, so the whole value has to be compared.
  const std::vector<bool> y{true, true};
  EXPECT_TRUE(tracker.changed(x));
  EXPECT_FALSE(tracker.changed(x));
  EXPECT_TRUE(tracker.changed(y));
  EXPECT_FALSE(tracker.changed(y));
  // y was the last value seen, so the next call with y reports a change only because the tracker
  // has forgotten it.
  tracker.reset();
  EXPECT_FALSE(tracker.last().has_value());
  EXPECT_TRUE(tracker.changed(y));
  EXPECT_EQ(tracker.last(), y);
}

TEST(MultiChangeTracker, Sequence) {
  MultiChangeTracker tracker;
  struct Step {
    const char* key;
    std::optional<std::string_view> value;
    bool expected;
  };
  // Each key has its own last value: "other" is still unchanged at its second "1", although k went
  // through "1", empty and absent in between. A key's first value counts as a change even when it
  // is absent.
  const Step steps[] = {
      {"k", std::nullopt, true}, {"k", std::nullopt, false},  // absent is a value of its own
      {"k", "1", true},          {"k", "1", false},           //
      {"other", "1", true},      {"k", "", true},             // empty text differs from "1"
      {"k", "", false},          {"k", std::nullopt, true},   // text -> absent
      {"other", "1", false},     {"k", "1", true},
  };
  int i = 0;
  for (const auto& step : steps) {
    EXPECT_EQ(tracker.changed(step.key, step.value), step.expected) << "step " << i;
    ++i;
  }
  EXPECT_EQ(tracker.size(), 2u);
}

}  // namespace
