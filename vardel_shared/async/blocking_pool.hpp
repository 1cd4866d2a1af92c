#pragma once

// Blocking pool: runs a function on a small thread pool and lets a loop task await its result, so
// that file reads, hashing or archive work never block the event loop.
//
//   auto read = [path] { return read_whole_file(path); };
//   auto bytes = co_await async::run_blocking(std::move(read));
//
// (The function is named before the co_await: g++ 12 destroys a capturing lambda made inside a
// co_await expression twice.)
// - The function runs on a pool thread; its return value (or nothing for void) comes back to the
//   awaiting task on its own executor. Give it everything by value: it may outlive the awaiting
//   task. What it captured is destroyed before the awaiting task resumes, so whatever it held (a
//   file, a slot) is free by then. An exception thrown by the function is rethrown in the awaiting task; functions that
//   can fail should rather return a std::expected.
// - Cancelling the awaiting task abandons the result: the function still runs to its end (a
//   blocking call cannot be interrupted) and its result is dropped.
// - A function still queued when its pool is destroyed is dropped unstarted; its awaiting task gets
//   operation_aborted. The destructor waits for functions already running.
//
// Functions asked for on behalf of someone (run_for / run_blocking_for: a client of a server) wait
// in that owner's line, and the threads share their time among the owners with functions queued:
// the next function is that of the owner that has used the least pool time (what its functions
// took, counted from when it joined; a newcomer joins at the time of the owner served last, with no
// credit for the time it was away), its next function's expected time counted. An owner whose
// functions each take a second (a slow disk's fsync) gets fewer turns than one whose take a
// millisecond: an owner with hundreds queued, or many owners whose functions are slow, hold a
// newcomer's cheap functions back by about the functions already running, not by a round of theirs
// for each of the newcomer's. An owner that waits for each answer before asking again keeps the
// time it used while it is ahead of the others. Such a function
// is withdrawn unstarted when its awaiting task is cancelled or gone (nobody wants its result, and
// a flood of requests that went away must not leave their work queued behind them); once started
// it runs to its end like any other. Functions without an owner (run, run_blocking) share one line
// of their own and keep the behaviour above.
//
// run_blocking() uses the process-wide pool (two threads, created at first use); a component that
// wants its own pool owns a BlockingPool and calls run().

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/queue.hpp"

namespace vardel::async {

class BlockingPool {
 public:
  struct State;

  // A function's place in its owner's line: withdraws it, if it has not started, when it goes.
  class Place {
   public:
    Place() = default;
    Place(std::weak_ptr<State> state, std::string owner, std::uint64_t id)
        : state_(std::move(state)), owner_(std::move(owner)), id_(id) {}
    Place(Place&& other) noexcept
        : state_(std::move(other.state_)), owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { withdraw(); }
    void withdraw() noexcept;

   private:
    std::weak_ptr<State> state_;
    std::string owner_;
    std::uint64_t id_ = 0;
  };

  explicit BlockingPool(std::size_t threads = 2);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run(F function);
  // In the turn of `owner`; withdrawn unstarted when the awaiting task is cancelled or gone.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run_for(std::string owner, F function);

  // Functions queued, in all and for one owner (tests).
  std::size_t queued() const;
  std::size_t queued(const std::string& owner) const;

 private:
  // Queues `job` in the line of `owner`; its id (for a Place).
  std::uint64_t submit(const std::string& owner, std::move_only_function<void()> job);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// The process-wide pool.
BlockingPool& default_blocking_pool();

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F function) {
  return default_blocking_pool().run(std::move(function));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_for(std::string owner, F function) {
  return default_blocking_pool().run_for(std::move(owner), std::move(function));
}

namespace detail {

template <class R, class Outcome>
asio::awaitable<R> await_blocking_outcome(QueueReceiver<Outcome> receiver, BlockingPool::Place place) {
  std::optional<Outcome> outcome = co_await receiver.receive();
  place.withdraw();  // (it has started: nothing to withdraw, the place is only let go)
  if (!outcome) throw boost::system::system_error(boost::asio::error::operation_aborted);  // dropped unstarted
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
  if constexpr (!std::is_void_v<R>) co_return std::get<0>(std::move(*outcome));
}

template <class R, class Outcome, class F>
std::move_only_function<void()> blocking_job(QueueSender<Outcome> sender, F function) {
  return [sender = std::move(sender), fn = std::optional<F>(std::move(function))]() mutable {
    std::optional<Outcome> outcome;
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
        outcome.emplace(std::in_place_index<0>);
      } else {
        outcome.emplace(std::in_place_index<0>, (*fn)());
      }
    } catch (...) {
      outcome.emplace(std::in_place_index<1>, std::current_exception());
    }
    // What the function holds (a transfer's slot, an open file, a lock on a store) is let go before
    // its caller hears the outcome: a caller that goes on to ask for the same thing at once must
    // find it free, not still held by a job that has ended.
    fn.reset();
    sender.send(std::move(*outcome));
  };
}

}  // namespace detail

// Neither is a coroutine itself: the function is handed to the pool at the call, so an awaitable
// that is spawned and only resumed later never reaches back into a pool that is gone by then.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> BlockingPool::run(F function) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::variant<Value, std::exception_ptr>;
  auto channel = make_queue<Outcome>();
  submit({}, detail::blocking_job<R, Outcome>(std::move(channel.first), std::move(function)));
  return detail::await_blocking_outcome<R, Outcome>(std::move(channel.second), Place{});
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> BlockingPool::run_for(std::string owner, F function) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::variant<Value, std::exception_ptr>;
  auto channel = make_queue<Outcome>();
  const std::uint64_t id =
      submit(owner, detail::blocking_job<R, Outcome>(std::move(channel.first), std::move(function)));
  return detail::await_blocking_outcome<R, Outcome>(std::move(channel.second), Place(state_, std::move(owner), id));
}

}  // namespace vardel::async
