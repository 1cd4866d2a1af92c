// labels: unit async
// cost: 20
#include <gtest/gtest.h>

#include <algorithm>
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
#include "timing/backoff.hpp"
#include "timing/change_tracker.hpp"
#include "timing/interval_runner.hpp"
#include "timing/multi_change_tracker.hpp"
#include "timing/multi_sleep.hpp"
#include "timing/rate_limiter.hpp"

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

Ms since(Clock::time_point t) { return std::chrono::duration_cast<Ms>(Clock::now() - t); }

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Timers never fire early, so a lower bound is exact (1 ms for the conversion to whole
// milliseconds). Upper bounds only catch a wait on the wrong timer (hours, or a whole other
// interval): a loaded machine wakes late by an unknown amount, so they leave seconds.
#define EXPECT_ABOUT(actual, expected)             \
  do {                                             \
    const Ms a_ = (actual);                        \
    EXPECT_GE(a_, Ms(expected) - 1ms) << #actual;  \
    EXPECT_LT(a_, Ms(expected) + 5s) << #actual;   \
  } while (0)

// ---------------------------------------------------------------------------------------------
// IntervalRunner
//
// The runner records each run at the moment it woke (last()). The schedule is checked on those
// instants and on when the caller called, so that no check depends on how late a loaded machine
// wakes: a run is never early (at least one interval after the previous one), and a schedule measured
// from the wrong instant is told apart by a margin as long as the caller's work.

struct Runs {
  std::vector<Clock::time_point> calls;  // just before each run() call
  std::vector<Clock::time_point> runs;   // last() after each run() completed
};

asio::awaitable<Runs> runs_with_work_between(IntervalRunner* runner, Clock::duration work, int count) {
  Runs r;
  for (int i = 0; i < count; ++i) {
    if (i > 0) co_await sleep_for(work);  // the caller's work
    r.calls.push_back(Clock::now());
    co_await runner->run();
    r.runs.push_back(*runner->last());
  }
  co_return r;
}

TEST(IntervalRunner, WorkDoesNotLengthenThePeriod) {
  asio::io_context io;
  IntervalRunner runner(2s);
  auto r = run_async(io, runs_with_work_between(&runner, 1500ms, 2), 60s);
  ASSERT_TRUE(r);
  // The first run: one full interval after the call.
  EXPECT_GE(r->runs[0] - r->calls[0], 2s);
  EXPECT_LT(r->runs[0] - r->calls[0], 3500ms);
  // The second: an interval after the first run, not after the call (which would give 3.5 s).
  EXPECT_GE(r->runs[1] - r->runs[0], 2s);
  EXPECT_LT(r->runs[1] - r->runs[0], 3500ms) << "measured from the call, not from the previous run";
}

TEST(IntervalRunner, NewIntervalAndEnableRunEveryInterval) {
  asio::io_context io;
  IntervalRunner runner(1h);
  runner.enable(false);
  runner.interval(125ms).enable();
  auto r = run_async(io, runs_with_work_between(&runner, 0ms, 9), 60s);
  ASSERT_TRUE(r);
  EXPECT_GE(r->runs[0] - r->calls[0], 125ms);
  for (std::size_t i = 1; i < r->runs.size(); ++i) EXPECT_GE(r->runs[i] - r->runs[i - 1], 125ms) << "run " << i;
  EXPECT_LT(r->runs.back() - r->calls[0], 30s);  // not the first interval (an hour)
}

TEST(IntervalRunner, MissedPeriodsAreNotMadeUp) {
  asio::io_context io;
  IntervalRunner runner(1s);
  // More than one period of work between the first and the second call.
  auto r = run_async(io, runs_with_work_between(&runner, 1500ms, 3), 60s);
  ASSERT_TRUE(r);
  // Overdue: the second run completes at the call, and counts from then, not from its old deadline
  // (made-up periods would record it one interval after the first run, before the call).
  EXPECT_GE(r->runs[1], r->calls[1]);
  EXPECT_LT(r->runs[1] - r->calls[1], 1s) << "an overdue run waited";
  // Then a full period again, no burst.
  EXPECT_GE(r->runs[2] - r->runs[1], 1s);
}

asio::awaitable<Runs> abandoned_wait(IntervalRunner* runner, std::size_t* winner) {
  Runs r;
  co_await runner->run();
  r.runs.push_back(*runner->last());
  // Another source wins after 1.5 s: the runner's wait is abandoned...
  auto s = co_await vardel::async::select(SelectPolicy::FixedPriority, *runner, Deadline::after(1500ms));
  *winner = s.index();
  // ...and the next run still completes one interval after the previous one, not after this call.
  r.calls.push_back(Clock::now());
  co_await runner->run();
  r.runs.push_back(*runner->last());
  co_return r;
}

TEST(IntervalRunner, AnAbandonedWaitKeepsItsDeadline) {
  asio::io_context io;
  IntervalRunner runner(3s);
  std::size_t winner = 9;
  auto r = run_async(io, abandoned_wait(&runner, &winner), 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(winner, 1u);  // the deadline won the select (1.5 s before the runner was due)
  EXPECT_GE(r->runs[1] - r->runs[0], 3s);
  // A schedule restarted by the select would put the run an interval after the call: 4.5 s or more.
  EXPECT_LT(r->runs[1] - r->runs[0], 4500ms);
  EXPECT_LT(r->runs[1] - r->calls[0], 3s);
}

TEST(IntervalRunner, AnAbandonedFirstCallKeepsItsStart) {
  asio::io_context io;
  IntervalRunner runner(3s);
  auto r = run_async(io, [](IntervalRunner* first) -> asio::awaitable<Runs> {
    Runs runs;
    runs.calls.push_back(Clock::now());
    co_await vardel::async::select(SelectPolicy::FixedPriority, *first, Deadline::after(1500ms));
    runs.calls.push_back(Clock::now());
    co_await first->run();
    runs.runs.push_back(*first->last());
    co_return runs;
  }(&runner), 60s);
  ASSERT_TRUE(r);
  EXPECT_GE(r->runs[0] - r->calls[0], 3s);
  EXPECT_LT(r->runs[0] - r->calls[1], 3s) << "the abandoned first call did not start the schedule";
}

TEST(IntervalRunner, FireImmediatelyAndDisabled) {
  asio::io_context io;
  IntervalRunner immediate(10s);
  immediate.fire_immediately();
  auto t = Clock::now();
  ASSERT_TRUE(run_async(io, immediate.run()));
  EXPECT_LT(since(t), 5s);  // not the interval (10 s)

  IntervalRunner disabled(10ms);
  disabled.enable(false);
  auto r = run_async(io, vardel::async::select(SelectPolicy::FixedPriority, disabled, Deadline::after(300ms)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->index(), 1u);  // a disabled runner never completes
}

// ---------------------------------------------------------------------------------------------
// RunnersInTurn

TEST(RunnersInTurn, RunnersDueTogetherRunInTheirOrderAndADisabledOneNever) {
  asio::io_context io;
  IntervalRunner a(1h), b(1h), off(1ms), c(1h);
  for (IntervalRunner* r : {&a, &b, &c}) r->fire_immediately();
  off.enable(false);
  vardel::utils::RunnersInTurn runners{&a, &b, &off, &c};
  auto order = run_async(io, [](vardel::utils::RunnersInTurn* all) -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> picks;
    for (int i = 0; i < 4; ++i) {
      auto r = co_await vardel::async::select(SelectPolicy::FixedPriority, *all, Deadline::after(300ms));
      picks.push_back(r.index() == 0 ? std::get<0>(r) : 99);
    }
    co_return picks;
  }(&runners), 60s);
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<std::size_t>{0, 1, 3, 99}));  // 99: nothing was due any more
}

// The first runner's job takes twice its period, so it is due again each time it ends. Served
// strictly first, it would keep the other two from ever running.
TEST(RunnersInTurn, ARunnerSlowerThanItsPeriodLetsTheOthersHaveTheirTurns) {
  asio::io_context io;
  IntervalRunner slow(5ms), b(40ms), c(40ms);
  vardel::utils::RunnersInTurn runners{&slow, &b, &c};
  auto turns = run_async(io, [](vardel::utils::RunnersInTurn* all) -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> picks;
    std::size_t others = 0;
    while (others < 6 && picks.size() < 1000) {
      auto r = co_await vardel::async::select(SelectPolicy::FixedPriority, *all);
      const std::size_t index = std::get<0>(r);
      picks.push_back(index);
      if (index == 0) {
        co_await sleep_for(10ms);
      } else {
        ++others;
      }
    }
    co_return picks;
  }(&runners), 120s);
  ASSERT_TRUE(turns);
  const auto& picks = *turns;
  EXPECT_GE(std::count(picks.begin(), picks.end(), 1u), 2) << "the second runner was kept waiting";
  EXPECT_GE(std::count(picks.begin(), picks.end(), 2u), 2) << "the third runner was kept waiting";
  // From one turn of the others to the next: four slow jobs of 10 ms or more fill its 40 ms, one is
  // under way when it comes due, and one more may begin then (its last turn had begun before).
  std::size_t slow_run = 0, longest = 0;
  for (std::size_t pick : picks) {
    slow_run = pick == 0 ? slow_run + 1 : 0;
    longest = std::max(longest, slow_run);
  }
  EXPECT_LE(longest, 6u) << "a runner due was passed over again and again";
}

// ---------------------------------------------------------------------------------------------
// MultiSleep

TEST(MultiSleep, LowestElapsedIndexWinsAndStaysElapsedUntilReArmed) {
  asio::io_context io;
  MultiSleep<12> sleeps;
  for (std::size_t i = 0; i < 12; ++i) sleeps.reset(i, 1h);
  sleeps.reset_until(5, Clock::now() - 1ms);
  sleeps.reset_until(2, Clock::now() - 1ms);
  struct Step {
    std::optional<std::size_t> rearm;  // re-arm this index 1 s ahead before awaiting
    std::size_t expected;
  };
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
  const auto t = Clock::now();
  MultiSleep<12> sleeps;
  auto first = run_async(io, sleeps.wait());  // all armed 250 ms after creation: 0 wins
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);
  EXPECT_ABOUT(since(t), 250ms);

  for (std::size_t i = 0; i < 12; ++i) sleeps.reset(i, 1h);
  sleeps.reset(7, 150ms);
  const auto t2 = Clock::now();
  auto r = run_async(io, vardel::async::select(SelectPolicy::RandomStart, sleeps, Deadline::after(5s)));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->index(), 0u);
  EXPECT_EQ(std::get<0>(*r), 7u);
  EXPECT_ABOUT(since(t2), 150ms);
}

TEST(MultiSleepDeathTest, IndexOutOfBoundsStopsTheProgram) {
  MultiSleep<12> sleeps;
  EXPECT_DEATH(sleeps.reset(12, 1s), "index out of bounds: the len is 12 but the index is 12");
}

// ---------------------------------------------------------------------------------------------
// RateLimiter (on a fake clock)

TEST(RateLimiter, LetsAKeyThroughOncePerStrictlyLongerInterval) {
  RateLimiter::Clock::time_point now{};
  RateLimiter limiter(10s, [&now] { return now; });
  struct Step {
    Ms advance;
    const char* key;
    bool expected;
  };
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
  EXPECT_EQ(limiter.size(), 2u);
}

TEST(RateLimiter, UsesTheMonotonicClockByDefault) {
  RateLimiter limiter(1h);
  EXPECT_TRUE(limiter.elapsed("x"));
  EXPECT_FALSE(limiter.elapsed("x"));
}

// ---------------------------------------------------------------------------------------------
// ChangeTracker, MultiChangeTracker

TEST(ChangeTracker, Sequence) {
  ChangeTracker<std::vector<bool>> tracker;
  const std::vector<bool> x{true, false};
  const std::vector<bool> y{true, true};
  EXPECT_TRUE(tracker.changed(x));
  EXPECT_FALSE(tracker.changed(x));
  EXPECT_TRUE(tracker.changed(y));
  EXPECT_FALSE(tracker.changed(y));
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

// ---------------------------------------------------------------------------------------------
// Backoff

TEST(Backoff, DoublesFromTheFirstWaitUpToTheCeiling) {
  struct Case {
    vardel::utils::Backoff backoff;
    std::uint32_t failures;
    std::chrono::milliseconds wait;
  };
  const vardel::utils::Backoff standard;
  const Case cases[] = {
      {standard, 0, 0ms},          {standard, 1, 1s},       {standard, 2, 2s},
      {standard, 9, 256s},         {standard, 10, 300s},    {standard, 11, 300s},
      {standard, 4'000'000'000u, 300s},  // no overflow however long the run of failures
      {{.first = 10ms, .ceiling = 80ms}, 4, 80ms},
      {{.first = 10ms, .ceiling = 25ms}, 2, 20ms},
      {{.first = 10ms, .ceiling = 25ms}, 3, 25ms},  // a ceiling between two doublings is kept
      {{.first = 0ms, .ceiling = 80ms}, 5, 0ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.backoff.delay(c.failures), c.wait) << c.failures << " failures";
  }
}
