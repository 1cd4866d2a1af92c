#pragma once

// Runs coroutines on a test's own single-threaded io_context, with a time limit so that a test that
// would hang fails instead.
//
//   boost::asio::io_context io;
//   auto value = vardel::testing::run_async(io, my_coroutine(...));   // std::optional<T>
//   ASSERT_TRUE(value);
//
// nullopt (and a test failure) when the coroutine did not finish within `limit` or threw; the
// io_context keeps whatever is still pending (destroying it destroys those coroutines, but not one
// that awaits a reply of a Redis connection: the connection holds it, and it holds the connection,
// so both leak; end such tasks, or close the store, before the io_context goes). For a coroutine
// that should stay pending, or be cancelled, use spawn() and run_for()/run_until().

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vardel::testing {

// What run_async gives for an awaitable<void>.
struct Done {};

// The end of a coroutine started with spawn(): filled in when it finishes.
template <class T>
struct Outcome {
  using Value = std::conditional_t<std::is_void_v<T>, Done, T>;
  bool finished = false;
  std::exception_ptr error;    // what it threw (operation_aborted when it was cancelled)
  std::optional<Value> value;  // what it returned
};

// Starts `task` on `io` (it runs while the test runs the loop); `slot` lets the test cancel it.
template <class T>
std::shared_ptr<Outcome<T>> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                                  boost::asio::cancellation_slot slot = {}) {
  auto outcome = std::make_shared<Outcome<T>>();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task),
                          boost::asio::bind_cancellation_slot(slot, [outcome](std::exception_ptr e) {
                            outcome->finished = true;
                            outcome->error = e;
                            if (!e) outcome->value.emplace();
                          }));
  } else {
    boost::asio::co_spawn(io, std::move(task),
                          boost::asio::bind_cancellation_slot(slot, [outcome](std::exception_ptr e, T value) {
                            outcome->finished = true;
                            outcome->error = e;
                            if (!e) outcome->value.emplace(std::move(value));
                          }));
  }
  return outcome;
}

// Suspends the calling coroutine for `d` on its own executor's timer.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// True when `error` is the operation_aborted that a cancelled coroutine ends with.
inline bool is_operation_aborted(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// Runs the loop until `done()` or `limit`; false when the limit passed first.
template <class Pred>
bool run_until(boost::asio::io_context& io, Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  // Keeps run_one_until waiting (rather than returning at once) while only another thread can bring
  // the next event.
  auto guard = boost::asio::make_work_guard(io);
  // In slices, so that a condition set by another thread is seen soon.
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  }
  return done();
}

template <class T>
auto run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto outcome = spawn(io, std::move(task));
  if (!run_until(
          io, [&] { return outcome->finished; }, limit)) {
    ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
  } else if (outcome->error) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(outcome->error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    ADD_FAILURE() << "coroutine threw: " << what;
  }
  return std::move(outcome->value);
}

// Runs `task` on a single-threaded loop of its own and gives what it returned. When it did not
// finish within `limit` or threw, the test fails (as with run_async) and this throws, which ends the
// test there.
//
//   auto response = vardel::testing::run_to_completion(client.send(request));   // T itself
template <class T>
T run_to_completion(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io{1};
  auto value = run_async(io, std::move(task), limit);
  if (!value) throw std::runtime_error("coroutine did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// For a test that asserts that something does NOT happen: runs the loop until a timer of `quiet`,
// started now, has fired and its handler has run. That is a positive sign that the loop had its
// chance: whatever was queued before (and the handlers those queue at once) ran first. A loaded
// machine only makes it take longer; `limit` bounds a loop that never gets there.
inline void settle(boost::asio::io_context& io, std::chrono::milliseconds quiet = std::chrono::milliseconds(50),
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  boost::asio::steady_timer marker(io, quiet);
  bool fired = false;
  marker.async_wait([&fired](const boost::system::error_code&) { fired = true; });
  if (!run_until(
          io, [&] { return fired; }, limit)) {
    ADD_FAILURE() << "the loop did not reach a " << quiet.count() << " ms timer within " << limit.count() << " ms";
    marker.cancel();
    run_until(
        io, [&] { return fired; }, limit);
  }
}

// Runs the loop for `duration` (handlers only; nothing new is started).
inline void run_for(boost::asio::io_context& io, std::chrono::milliseconds duration) {
  io.restart();
  auto guard = boost::asio::make_work_guard(io);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
}

}  // namespace vardel::testing
