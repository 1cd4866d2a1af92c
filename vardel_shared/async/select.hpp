#pragma once

// select: wait on several sources at once; exactly one source, the winner, gives up a value.
//
//   auto r = co_await async::select(async::SelectPolicy::RandomStart, route, settings_watch, runner);
//   switch (r.index()) {
//     case 0: handle(std::get<0>(r)); break;   // std::optional<(channel, message)>: nullopt = closed
//     case 1: ...                              // std::optional<T>: the new value, nullopt = closed
//     case 2: ...                              // async::Tick
//   }
//
// Sources given as lvalues are used in place (the caller keeps them); temporaries (a Deadline) are
// moved into the operation. Losing sources keep their values: a select only takes from the winner,
// and a select that is cancelled takes nothing.
//
// Policies: RandomStart polls the sources starting at a randomly chosen one on every pass (no source
// starves another when several are ready together); FixedPriority polls them in argument order (the
// first ready source wins).
//
// Sources in the library: QueueReceiver, WatchReceiver, BroadcastReceiver (async/), Route (tasks/),
// IntervalRunner, MultiSleep (timing/), Deadline (below), and anything that follows this protocol:
//
//   using select_value = V;                                    what the caller gets when S wins
//   std::optional<V> select_poll();                            take one item if ready (the only step
//                                                              that consumes)
//   std::optional<Clock::time_point> select_deadline() const;  when S becomes ready by time alone
//   void select_attach(Waiter&);                               notify this waiter when S may be ready
//   void select_detach() noexcept;                             stop notifying it
//
// A source takes part in one wait at a time (it is owned by one task).

#include <concepts>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "async/waiter.hpp"

namespace vardel::async {

// The value of a source that only tells that its time has come.
struct Tick {
  friend bool operator==(Tick, Tick) = default;
};

enum class SelectPolicy { RandomStart, FixedPriority };

template <class S>
concept SelectSource = requires(S& s, const S& cs, Waiter& w) {
  typename S::select_value;
  { s.select_poll() } -> std::same_as<std::optional<typename S::select_value>>;
  { cs.select_deadline() } -> std::same_as<std::optional<Clock::time_point>>;
  s.select_attach(w);
  s.select_detach();
};

// A source that is ready from a fixed instant on (again on every poll once it has passed).
class Deadline {
 public:
  explicit Deadline(Clock::time_point at) noexcept : at_(at) {}
  static Deadline after(Clock::duration delay) noexcept { return Deadline(Clock::now() + delay); }
  Clock::time_point at() const noexcept { return at_; }

  using select_value = Tick;
  std::optional<Tick> select_poll() const {
    if (Clock::now() >= at_) return Tick{};
    return std::nullopt;
  }
  std::optional<Clock::time_point> select_deadline() const noexcept { return at_; }
  void select_attach(Waiter&) const noexcept {}
  void select_detach() const noexcept {}

 private:
  Clock::time_point at_;
};

namespace detail {

// A random index below n (n > 0), from a per-thread generator.
std::size_t random_index(std::size_t n);

template <class... S>
using SelectResult = std::variant<typename std::remove_cvref_t<S>::select_value...>;

template <class Tuple, std::size_t... I>
void attach_all(Tuple& sources, Waiter& waiter, std::index_sequence<I...>) {
  (std::get<I>(sources).select_attach(waiter), ...);
}

template <class Tuple, std::size_t... I>
void detach_all(Tuple& sources, std::index_sequence<I...>) noexcept {
  (std::get<I>(sources).select_detach(), ...);
}

template <class Tuple, std::size_t... I>
std::optional<Clock::time_point> earliest_deadline(const Tuple& sources, std::index_sequence<I...>) {
  std::optional<Clock::time_point> earliest;
  auto take = [&earliest](std::optional<Clock::time_point> d) {
    if (d && (!earliest || *d < *earliest)) earliest = d;
  };
  (take(std::get<I>(sources).select_deadline()), ...);
  return earliest;
}

// Polls source `index` only; fills `out` when it was ready.
template <class Result, class Tuple, std::size_t... I>
bool poll_one(Tuple& sources, std::size_t index, std::optional<Result>& out, std::index_sequence<I...>) {
  bool ready = false;
  auto try_at = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if (index != J) return false;
    auto value = std::get<J>(sources).select_poll();
    if (!value) return true;  // polled, not ready: stop the fold
    out.emplace(std::in_place_index<J>, std::move(*value));
    ready = true;
    return true;
  };
  (try_at(std::integral_constant<std::size_t, I>{}) || ...);
  return ready;
}

// Detaches every source however the select ends (value, cancellation, destruction of the frame).
template <class Tuple>
class AttachGuard {
 public:
  AttachGuard(Tuple& sources, Waiter& waiter) : sources_(sources) { attach_all(sources_, waiter, Seq{}); }
  ~AttachGuard() { detach_all(sources_, Seq{}); }
  AttachGuard(const AttachGuard&) = delete;
  AttachGuard& operator=(const AttachGuard&) = delete;

 private:
  using Seq = std::make_index_sequence<std::tuple_size_v<Tuple>>;
  Tuple& sources_;
};

template <class... S>
asio::awaitable<SelectResult<S...>> select_impl(SelectPolicy policy, std::tuple<S...> sources) {
  using Result = SelectResult<S...>;
  using Seq = std::index_sequence_for<S...>;
  constexpr std::size_t count = sizeof...(S);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Waiter waiter(executor);
  AttachGuard<std::tuple<S...>> guard(sources, waiter);
  for (;;) {
    const std::size_t start = policy == SelectPolicy::RandomStart && count > 1 ? random_index(count) : 0;
    std::optional<Result> result;
    for (std::size_t k = 0; k < count; ++k) {
      if (poll_one(sources, (start + k) % count, result, Seq{})) break;
    }
    if (result) co_return std::move(*result);
    co_await waiter.wait(earliest_deadline(sources, Seq{}));
  }
}

}  // namespace detail

// Waits until one of `sources` is ready and returns its value, in the alternative of the same index.
template <class... S>
requires(sizeof...(S) > 0 && (SelectSource<std::remove_cvref_t<S>> &&
                              ...)) asio::awaitable<detail::SelectResult<S...>> select(SelectPolicy policy,
                                                                                       S&&... sources) {
  return detail::select_impl<S...>(policy, std::tuple<S...>(std::forward<S>(sources)...));
}

}  // namespace vardel::async
