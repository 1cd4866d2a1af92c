#include "timing/interval_runner.hpp"

namespace vardel::utils {

namespace {

// last + interval without overflowing for huge intervals.
IntervalRunner::Clock::time_point add_saturating(IntervalRunner::Clock::time_point at,
                                                 IntervalRunner::Clock::duration d) {
  using TP = IntervalRunner::Clock::time_point;
  if (d > TP::max() - at) return TP::max();
  return at + d;
}

}  // namespace

boost::asio::awaitable<void> IntervalRunner::run() {
  co_await async::select(async::SelectPolicy::FixedPriority, *this);
}

void IntervalRunner::select_attach(async::Waiter&) {
  // The first call starts the schedule; an abandoned first call leaves it started.
  if (!last_) {
    last_ = Clock::now();
    fire_now_ = fire_immediately_;
  }
}

std::optional<async::Tick> IntervalRunner::select_poll() {
  if (fire_now_) {
    fire_now_ = false;
    return async::Tick{};
  }
  if (!enabled_ || !last_) return std::nullopt;
  const Clock::time_point now = Clock::now();
  if (now < add_saturating(*last_, interval_)) return std::nullopt;
  last_ = now;  // the moment of waking, not the deadline: a late run is not made up
  return async::Tick{};
}

std::optional<IntervalRunner::Clock::time_point> IntervalRunner::select_deadline() const noexcept {
  if (fire_now_) return Clock::time_point::min();
  if (!enabled_ || !last_) return std::nullopt;
  return add_saturating(*last_, interval_);
}

}  // namespace vardel::utils
