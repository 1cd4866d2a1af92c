#pragma once

// Blocking pool: runs a function on a small thread pool and lets a loop task await its result, so
// that file reads, hashing or archive work never block the event loop.
//
//   auto bytes = co_await async::run_blocking([path] { return read_whole_file(path); });
//
// - The function runs on a pool thread; its return value (or nothing for void) comes back to the
//   awaiting task on its own executor. Give it everything by value: it may outlive the awaiting
//   task. An exception thrown by the function is rethrown in the awaiting task; functions that can
//   fail should rather return a std::expected.
// - Cancelling the awaiting task abandons the result: the function still runs to its end (a
//   blocking call cannot be interrupted) and its result is dropped.
// - A function still queued when its pool is destroyed is dropped unstarted; its awaiting task gets
//   operation_aborted. The destructor waits for functions already running.
//
// run_blocking() uses the process-wide pool (two threads, created at first use); a component that
// wants its own pool owns a BlockingPool and calls run().

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/queue.hpp"

namespace vardel::async {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 2);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run(F function);

 private:
  void submit(std::move_only_function<void()> job);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool.
BlockingPool& default_blocking_pool();

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F function) {
  return default_blocking_pool().run(std::move(function));
}

namespace detail {

template <class R, class Outcome>
asio::awaitable<R> await_blocking_outcome(QueueReceiver<Outcome> receiver) {
  std::optional<Outcome> outcome = co_await receiver.receive();
  if (!outcome) throw boost::system::system_error(boost::asio::error::operation_aborted);  // dropped unstarted
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
  if constexpr (!std::is_void_v<R>) co_return std::get<0>(std::move(*outcome));
}

}  // namespace detail

// Not a coroutine itself: the function is handed to the pool at the call, so an awaitable that is
// spawned and only resumed later never reaches back into a pool that is gone by then.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> BlockingPool::run(F function) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::variant<Value, std::exception_ptr>;
  auto channel = make_queue<Outcome>();
  submit([sender = std::move(channel.first), fn = std::move(function)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        sender.send(Outcome(std::in_place_index<0>));
      } else {
        sender.send(Outcome(std::in_place_index<0>, fn()));
      }
    } catch (...) {
      sender.send(Outcome(std::in_place_index<1>, std::current_exception()));
    }
  });
  return detail::await_blocking_outcome<R, Outcome>(std::move(channel.second));
}

}  // namespace vardel::async
