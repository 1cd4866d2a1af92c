#pragma once

// IntervalRunner: paces periodic work.
//
//   utils::IntervalRunner runner(std::chrono::milliseconds(125));
//   for (;;) {
//     co_await runner.run();
//     do_the_work();
//   }
//
// run() completes when the next run is due: the first call one full interval after it was made
// (at once when fire_immediately is set), every later call at the previous completion plus the
// interval. The next deadline is measured from the moment the previous wait ended, not from the end
// of the caller's work, so the work does not lengthen the period; when the work took longer than the
// interval, run() completes at once and the missed periods are not made up.
//
// An abandoned wait (run() cancelled, or the runner losing a select) keeps its deadline: the next
// call waits for the same instant, so serving other sources in between does not shift the schedule.
// The runner is also a select source (async/select.hpp) giving async::Tick:
//
//   auto r = co_await async::select(async::SelectPolicy::RandomStart, route, runner);
//
// A disabled runner never completes. Changing the interval takes effect at the next wait. Times
// come from the event loop's timer clock (async::Clock). Belongs to one task.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/select.hpp"

namespace vardel::utils {

class IntervalRunner {
 public:
  using Clock = async::Clock;

  explicit IntervalRunner(Clock::duration interval) noexcept : interval_(interval) {}

  // Replaces the interval; the time of the last run is kept.
  IntervalRunner& interval(Clock::duration interval) noexcept {
    interval_ = interval;
    return *this;
  }
  Clock::duration interval() const noexcept { return interval_; }

  IntervalRunner& enable(bool enabled = true) noexcept {
    enabled_ = enabled;
    return *this;
  }
  bool enabled() const noexcept { return enabled_; }

  // When set before the first run(), that run completes at once.
  IntervalRunner& fire_immediately(bool value = true) noexcept {
    fire_immediately_ = value;
    return *this;
  }

  // Completes when the next run is due (see above).
  boost::asio::awaitable<void> run();

  // The instant of the last run (or of the first call, before the first run completed).
  const std::optional<Clock::time_point>& last() const noexcept { return last_; }

  // Select source protocol.
  using select_value = async::Tick;
  std::optional<async::Tick> select_poll();
  std::optional<Clock::time_point> select_deadline() const noexcept;
  void select_attach(async::Waiter& waiter);
  void select_detach() noexcept {}

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  bool enabled_ = true;
  bool fire_immediately_ = false;
  bool fire_now_ = false;  // the first call saw fire_immediately and has not completed yet
};

// Several runners waited on as one select source, giving the index of the runner that fired:
//
//   utils::RunnersInTurn runners{&network, &gps, &signal};
//   auto r = co_await async::select(async::SelectPolicy::FixedPriority, watch, runners);
//   // std::get<1>(r) == 1: the GPS runner's time has come
//
// Runners due together are served in the given order, with one exception: a runner that had its
// turn while another was already due waits until that one has had its own. Strictly in order, a job
// that takes longer than its own period would be due again each time it ends, and being first it
// would keep every runner after it from ever running. The runners are the caller's and outlive this.
class RunnersInTurn {
 public:
  RunnersInTurn(std::initializer_list<IntervalRunner*> runners) : runners_(runners) {}

  using select_value = std::size_t;
  std::optional<std::size_t> select_poll();
  std::optional<IntervalRunner::Clock::time_point> select_deadline() const noexcept;
  void select_attach(async::Waiter& waiter);
  void select_detach() noexcept {}

 private:
  std::vector<IntervalRunner*> runners_;
};

}  // namespace vardel::utils
