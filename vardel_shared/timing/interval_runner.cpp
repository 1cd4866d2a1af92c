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
  // Due since the first call: as early as any instant for the wait, and a true time for the turns of
  // RunnersInTurn.
  if (fire_now_) return *last_;
  if (!enabled_ || !last_) return std::nullopt;
  return add_saturating(*last_, interval_);
}

std::optional<std::size_t> RunnersInTurn::select_poll() {
  const auto now = IntervalRunner::Clock::now();
  std::vector<std::optional<IntervalRunner::Clock::time_point>> due(runners_.size());
  std::optional<std::size_t> first_due;
  for (std::size_t i = 0; i < runners_.size(); ++i) {
    const auto at = runners_[i]->select_deadline();
    if (at && *at <= now) {
      due[i] = at;
      if (!first_due) first_due = i;
    }
  }
  if (!first_due) return std::nullopt;
  // A runner whose last turn began after another became due has had a turn while that one waited.
  const auto had_a_turn_past_another = [&](std::size_t i) {
    const auto& began = runners_[i]->last();
    if (!began) return false;
    for (std::size_t j = 0; j < due.size(); ++j) {
      if (j != i && due[j] && *due[j] < *began) return true;
    }
    return false;
  };
  std::size_t pick = *first_due;
  for (std::size_t i = *first_due; i < runners_.size(); ++i) {
    if (due[i] && !had_a_turn_past_another(i)) {
      pick = i;
      break;
    }
  }
  // The runner due earliest cannot have had a turn past another (it was due after its own turn
  // began), so the loop always picks one.
  if (!runners_[pick]->select_poll()) return std::nullopt;
  return pick;
}

std::optional<IntervalRunner::Clock::time_point> RunnersInTurn::select_deadline() const noexcept {
  std::optional<IntervalRunner::Clock::time_point> earliest;
  for (const IntervalRunner* runner : runners_) {
    const auto at = runner->select_deadline();
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  return earliest;
}

void RunnersInTurn::select_attach(async::Waiter& waiter) {
  for (IntervalRunner* runner : runners_) runner->select_attach(waiter);
}

}  // namespace vardel::utils
