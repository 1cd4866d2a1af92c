#pragma once

// MultiSleep<N>: N timers addressed by index 0..N-1, awaited together.
//
//   utils::MultiSleep<12> timeouts;                  // all armed 250 ms from now
//   std::size_t i = co_await timeouts.wait();        // an elapsed timer's index
//   timeouts.reset(i, std::chrono::seconds(1));      // re-arm it
//
// wait() yields the lowest index whose deadline has passed. An elapsed timer stays elapsed: it is
// reported again on every wait until it is re-armed with reset() or reset_until(), so the owner
// re-arms each timer when it handles it. Also a select source (async/select.hpp) giving the index.
// An index at or above N is a programming error that stops the program. Belongs to one task.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "async/select.hpp"

namespace vardel::utils {

namespace detail {

std::optional<std::size_t> first_elapsed(std::span<const async::Clock::time_point> deadlines);
std::optional<async::Clock::time_point> earliest(std::span<const async::Clock::time_point> deadlines);
boost::asio::awaitable<std::size_t> wait_first_elapsed(std::span<const async::Clock::time_point> deadlines);
[[noreturn]] void multi_sleep_index_out_of_bounds(std::size_t index, std::size_t size);

}  // namespace detail

template <std::size_t N>
class MultiSleep {
  static_assert(N > 0);

 public:
  using Clock = async::Clock;
  static constexpr Clock::duration kInitialDelay = std::chrono::milliseconds(250);

  // Every timer armed at one common deadline, kInitialDelay from now.
  MultiSleep() { deadlines_.fill(Clock::now() + kInitialDelay); }

  // Re-arms timer `index` at now + `duration`.
  void reset(std::size_t index, Clock::duration duration) { reset_until(index, Clock::now() + duration); }

  // Re-arms timer `index` at `deadline`.
  void reset_until(std::size_t index, Clock::time_point deadline) {
    if (index >= N) detail::multi_sleep_index_out_of_bounds(index, N);
    deadlines_[index] = deadline;
  }

  Clock::time_point deadline(std::size_t index) const {
    if (index >= N) detail::multi_sleep_index_out_of_bounds(index, N);
    return deadlines_[index];
  }

  // The lowest index whose deadline has passed, once there is one. The MultiSleep must outlive the
  // wait (it is owned by the waiting task).
  boost::asio::awaitable<std::size_t> wait() const { return detail::wait_first_elapsed(deadlines_); }

  // Select source protocol.
  using select_value = std::size_t;
  std::optional<std::size_t> select_poll() const { return detail::first_elapsed(deadlines_); }
  std::optional<Clock::time_point> select_deadline() const { return detail::earliest(deadlines_); }
  void select_attach(async::Waiter&) const noexcept {}
  void select_detach() const noexcept {}

 private:
  std::array<Clock::time_point, N> deadlines_;
};

}  // namespace vardel::utils
