// labels: unit async
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "testing/run_async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardel::async::BlockingPool;
using vardel::async::run_blocking;
using vardel::testing::run_async;

namespace {

asio::awaitable<std::pair<std::string, int>> result_and_ticks(std::thread::id* worker) {
  auto executor = co_await asio::this_coro::executor;
  auto ticks = std::make_shared<int>(0);
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      executor,
      [](std::shared_ptr<int> t, std::shared_ptr<bool> d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!*d) {
          timer.expires_after(10ms);
          co_await timer.async_wait(asio::use_awaitable);
          ++*t;
        }
      }(ticks, done),
      asio::detached);
  std::string text = co_await run_blocking([worker] {
    *worker = std::this_thread::get_id();
    std::this_thread::sleep_for(300ms);
    return std::string("done");
  });
  *done = true;
  co_return std::make_pair(text, *ticks);
}

TEST(BlockingPool, RunsOffTheLoopAndReturnsTheValue) {
  asio::io_context io;
  std::thread::id worker;
  auto r = run_async(io, result_and_ticks(&worker));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "done");
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_GE(r->second, 5);  // about 30 ticks on an idle machine; the loop was not blocked
}

asio::awaitable<std::string> void_and_throwing() {
  std::atomic<int> calls{0};
  co_await run_blocking([&calls] { ++calls; });
  std::string seen = "calls=" + std::to_string(calls.load());
  try {
    co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  } catch (const std::runtime_error& e) {
    seen += std::string(" caught=") + e.what();
  }
  co_return seen;
}

TEST(BlockingPool, VoidFunctionsAndExceptions) {
  asio::io_context io;
  auto r = run_async(io, void_and_throwing());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "calls=1 caught=disk on fire");
}

TEST(BlockingPool, CancelledAwaitAbandonsTheResultAndTheFunctionFinishes) {
  asio::io_context io;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  asio::cancellation_signal cancel;
  auto outcome = vardel::testing::spawn(io, run_blocking([finished] {
                                          std::this_thread::sleep_for(300ms);
                                          finished->store(true);
                                          return 1;
                                        }),
                                        cancel.slot());
  vardel::testing::run_for(io, 10ms);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return outcome->finished; }));
  EXPECT_TRUE(vardel::testing::is_operation_aborted(outcome->error));
  EXPECT_FALSE(finished->load());  // the await ended before the function
  for (int i = 0; i < 200 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load());
  vardel::testing::run_for(io, 10ms);  // its late result is dropped quietly
}

TEST(BlockingPool, QueuedFunctionsOfADestroyedPoolEndTheirAwaitWithOperationAborted) {
  asio::io_context io;
  auto pool = std::make_unique<BlockingPool>(1);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto first = vardel::testing::spawn(io, pool->run([started] {
    started->store(true);
    std::this_thread::sleep_for(50ms);
    return 1;
  }));
  auto second = vardel::testing::spawn(io, pool->run([] { return 2; }));
  // Both submitted; the single thread is busy with the first.
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return started->load(); }));
  pool.reset();  // waits for the first, drops the second
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return first->finished && second->finished; }));
  ASSERT_TRUE(first->value);
  EXPECT_EQ(*first->value, 1);
  EXPECT_TRUE(vardel::testing::is_operation_aborted(second->error));
}

}  // namespace
