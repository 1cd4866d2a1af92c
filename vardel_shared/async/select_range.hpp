#pragma once

// select_range: select (async/select.hpp) over a run of sources of one type whose number is known
// only at run time, such as one watch per row of a table.
//
//   std::vector<SettingWatch> watches = ...;
//   auto [index, value] = co_await async::select_range(async::SelectPolicy::RandomStart, std::span(watches));
//
// The same rules as select: only the winner gives up a value, a cancelled wait takes nothing,
// RandomStart begins each pass at a randomly chosen source, FixedPriority at the first.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/select.hpp"

namespace vardel::async {

namespace detail {

// Detaches every source of the run however the wait ends.
template <class S>
class RangeAttachGuard {
 public:
  RangeAttachGuard(std::span<S> sources, Waiter& waiter) : sources_(sources) {
    for (S& source : sources_) source.select_attach(waiter);
  }
  ~RangeAttachGuard() {
    for (S& source : sources_) source.select_detach();
  }
  RangeAttachGuard(const RangeAttachGuard&) = delete;
  RangeAttachGuard& operator=(const RangeAttachGuard&) = delete;

 private:
  std::span<S> sources_;
};

}  // namespace detail

// Waits until one of `sources` is ready; returns its index and its value. The span must not be
// empty, and the sources must outlive the wait.
template <SelectSource S>
asio::awaitable<std::pair<std::size_t, typename S::select_value>> select_range(SelectPolicy policy,
                                                                               std::span<S> sources) {
  const std::size_t count = sources.size();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Waiter waiter(executor);
  detail::RangeAttachGuard<S> guard(sources, waiter);
  for (;;) {
    const std::size_t start = policy == SelectPolicy::RandomStart && count > 1 ? detail::random_index(count) : 0;
    std::optional<Clock::time_point> earliest;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t index = (start + k) % count;
      auto value = sources[index].select_poll();
      if (value) co_return std::pair<std::size_t, typename S::select_value>(index, std::move(*value));
    }
    for (const S& source : sources) {
      auto deadline = source.select_deadline();
      if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
    }
    co_await waiter.wait(earliest);
  }
}

}  // namespace vardel::async
