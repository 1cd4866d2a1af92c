#pragma once

// Runs a test body written as a coroutine on a one-thread io_context, with a deadline, and the
// assertion macro that coroutines need (gtest's ASSERT_* use `return`).

#include <gtest/gtest.h>

// g++ 12 at -O2 pairs Asio's awaitable frame delete with the wrong allocation function in long test
// coroutines (a false positive: the frame comes from the same class's operator new).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#define CO_ASSERT_TRUE(cond)                                   \
  do {                                                         \
    if (!(cond)) {                                             \
      ADD_FAILURE() << "Assertion failed: " << #cond;          \
      co_return;                                               \
    }                                                          \
  } while (0)

namespace vardel::test_support {

// body(args...) must return awaitable<void>; pass state by value or pointer (no capturing lambdas).
template <typename Body, typename... Args>
void run_async(std::chrono::milliseconds deadline, Body body, Args... args) {
  boost::asio::io_context io(1);
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(std::move(args)...), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done && std::chrono::steady_clock::now() < until) {
    io.run_for(std::chrono::milliseconds(20));
    if (io.stopped()) io.restart();
  }
  if (!done) ADD_FAILURE() << "test body did not finish within " << deadline.count() << " ms";
  // Let closed connections wind down their loops before the context goes.
  io.run_for(std::chrono::milliseconds(10));
  if (failure) std::rethrow_exception(failure);
}

template <typename Body, typename... Args>
void run_async(Body body, Args... args) {
  run_async(std::chrono::milliseconds(60000), std::move(body), std::move(args)...);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace vardel::test_support
