/*
 * Waits for the first of several deadlines by handing a view of them to the select call. Polling
 * reads the clock once and scans from index 0, while the earliest deadline gives the select its
 * wake time. Nothing here changes a deadline, so an elapsed one is reported again.
 */
#include "timing/multi_sleep.hpp"

#include <cstdio>
#include <cstdlib>

namespace vardel::utils::detail {

namespace {

// A select source over a span of deadlines, so that the waiting code is compiled once for every N.
class Deadlines {
 public:
  explicit Deadlines(std::span<const async::Clock::time_point> deadlines) : deadlines_(deadlines) {}
  using select_value = std::size_t;
  std::optional<std::size_t> select_poll() const { return first_elapsed(deadlines_); }
  std::optional<async::Clock::time_point> select_deadline() const { return earliest(deadlines_); }
  void select_attach(async::Waiter&) const noexcept {}
  void select_detach() const noexcept {}

 private:
  std::span<const async::Clock::time_point> deadlines_;
};

}  // namespace

std::optional<std::size_t> first_elapsed(std::span<const async::Clock::time_point> deadlines) {
  const auto now = async::Clock::now();
  for (std::size_t i = 0; i < deadlines.size(); ++i) {
    // A deadline equal to now counts as elapsed; with 2 and 5 both past, 2 is returned.
    if (deadlines[i] <= now) return i;
  }
  return std::nullopt;
}

std::optional<async::Clock::time_point> earliest(std::span<const async::Clock::time_point> deadlines) {
  std::optional<async::Clock::time_point> result;
  for (const auto& d : deadlines) {
    if (!result || d < *result) result = d;
  }
  return result;
}

boost::asio::awaitable<std::size_t> wait_first_elapsed(std::span<const async::Clock::time_point> deadlines) {
  // The span is only a view, so the caller's array must stay alive until this coroutine finishes.
  auto result = co_await async::select(async::SelectPolicy::FixedPriority, Deadlines(deadlines));
  co_return std::get<0>(result);
}

void multi_sleep_index_out_of_bounds(std::size_t index, std::size_t size) {
  std::fprintf(stderr, "MultiSleep index out of bounds: the len is %zu but the index is %zu\n", size, index);
  std::abort();
}

}  // namespace vardel::utils::detail
