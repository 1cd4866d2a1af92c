#pragma once

// Runs a test body written as a coroutine on a one-thread io_context, with a deadline, and the
// assertion macro that coroutines need (gtest's ASSERT_* use `return`).

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/run_async.hpp"

#define CO_ASSERT_TRUE(cond)                          \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "Assertion failed: " << #cond; \
      co_return;                                      \
    }                                                 \
  } while (0)

namespace vardel::test_support {

// Runs body(args...) (an awaitable<void>) on a fresh one-thread io_context; pass state by value or
// pointer (no capturing lambda coroutines).
template <typename Body, typename... Args>
void run_async(std::chrono::milliseconds limit, Body body, Args... args) {
  boost::asio::io_context io(1);
  vardel::testing::run_async(io, body(std::move(args)...), limit);
  // Let closed connections wind down their loops before the context goes.
  vardel::testing::run_for(io, std::chrono::milliseconds(10));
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
