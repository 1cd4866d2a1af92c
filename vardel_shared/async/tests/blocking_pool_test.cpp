// labels: unit async
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
  auto work = [worker] {
    *worker = std::this_thread::get_id();
    std::this_thread::sleep_for(300ms);
    return std::string("done");
  };
  std::string text = co_await run_blocking(std::move(work));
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

// Stands for what a function holds (a transfer's slot, an open file): letting it go takes a while,
// and whoever awaits the function must find it let go.
struct SlowRelease {
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  SlowRelease() = default;
  SlowRelease(SlowRelease&& other) noexcept : released(std::move(other.released)) {}
  SlowRelease& operator=(SlowRelease&&) = delete;
  ~SlowRelease() {
    if (!released) return;  // moved from
    std::this_thread::sleep_for(100ms);
    released->store(true);
  }
};

// (Each function is named first: g++ 12 destroys a capturing lambda made inside a co_await twice.)
asio::awaitable<std::string> releases_seen_at_each_outcome() {
  std::string seen;
  {
    SlowRelease hold;
    auto released = hold.released;
    auto function = [hold = std::move(hold)] { return 7; };
    int value = co_await run_blocking(std::move(function));
    seen += "value " + std::to_string(value) + (released->load() ? " released" : " HELD");
  }
  {
    SlowRelease hold;
    auto released = hold.released;
    auto function = [hold = std::move(hold)] {};
    co_await run_blocking(std::move(function));
    seen += std::string(", void") + (released->load() ? " released" : " HELD");
  }
  {
    SlowRelease hold;
    auto released = hold.released;
    try {
      auto function = [hold = std::move(hold)]() -> int { throw std::runtime_error("bad"); };
      co_await run_blocking(std::move(function));
    } catch (const std::runtime_error&) {
      seen += std::string(", thrown") + (released->load() ? " released" : " HELD");
    }
  }
  co_return seen;
}

TEST(BlockingPool, WhatAFunctionCapturedIsLetGoBeforeItsAwaitEnds) {
  asio::io_context io;
  auto r = run_async(io, releases_seen_at_each_outcome());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "value 7 released, void released, thrown released");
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

// Runs the loop until every outcome has finished.
void pool_drain(asio::io_context& io, const std::vector<std::shared_ptr<vardel::testing::Outcome<int>>>& outcomes) {
  ASSERT_TRUE(vardel::testing::run_until(
      io, [&] { return std::ranges::all_of(outcomes, [](const auto& o) { return o->finished; }); }));
}

// A pool thread held until the test lets go, so that what is submitted meanwhile waits in the lines.
struct Gate {
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
  auto holder() const {
    return [open = open, entered = entered] {
      entered->store(true);
      for (int i = 0; i < 2000 && !open->load(); ++i) std::this_thread::sleep_for(5ms);
      return 0;
    };
  }
};

TEST(BlockingPool, OwnersTakeTurnsSoABacklogHoldsANewcomerBackByOneFunction) {
  asio::io_context io;
  BlockingPool pool(1);
  Gate gate;
  // (Held by an owner of its own: the time it holds the thread is that owner's, not the others'.)
  auto held = vardel::testing::spawn(io, pool.run_for("holder", gate.holder()));
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return gate.entered->load(); }));
  auto order = std::make_shared<std::vector<std::string>>();  // written by the one pool thread only
  std::vector<std::shared_ptr<vardel::testing::Outcome<int>>> outcomes;
  for (int i = 0; i < 100; ++i) {
    outcomes.push_back(vardel::testing::spawn(io, pool.run_for("flood", [order] {
      order->push_back("flood");
      return 0;
    })));
  }
  // A function without an owner waits in a line of its own, as another owner.
  outcomes.push_back(vardel::testing::spawn(io, pool.run([order] {
    order->push_back("plain");
    return 0;
  })));
  outcomes.push_back(vardel::testing::spawn(io, pool.run_for("newcomer", [order] {
    order->push_back("newcomer");
    return 0;
  })));
  EXPECT_EQ(pool.queued(), 102u);
  EXPECT_EQ(pool.queued("flood"), 100u);
  gate.open->store(true);
  ASSERT_TRUE(vardel::testing::run_until(
      io, [&] { return held->finished && std::ranges::all_of(outcomes, [](const auto& o) { return o->finished; }); }));
  ASSERT_EQ(order->size(), 102u);
  const auto at = [&](const std::string& who) { return std::ranges::find(*order, who) - order->begin(); };
  EXPECT_LE(at("plain"), 2);
  EXPECT_LE(at("newcomer"), 2);
  EXPECT_EQ(pool.queued(), 0u);
}

// Sixteen owners keep slow functions queued (a save whose fsync takes a card's 20 ms); a newcomer
// asks cheap functions one after the other (a file's pieces, each asked once the last came back).
// The owners once took turns a function each, whatever it cost: each of the newcomer's functions
// waited at the back of the round, behind one slow function of every owner. Turns now weigh what
// the functions took: the newcomer's wait behind about the function already running.
TEST(BlockingPool, TurnsWeighWhatFunctionsTakeSoSlowOwnersHoldACheapNewcomerBackLittle) {
  asio::io_context io;
  BlockingPool pool(1);
  constexpr int kOwners = 16;
  constexpr int kNewcomerFunctions = 8;
  auto slow_started = std::make_shared<std::atomic<int>>(0);
  auto slow_done = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<vardel::testing::Outcome<int>>> outcomes;
  for (int round = 0; round < 40; ++round) {
    for (int owner = 0; owner < kOwners; ++owner) {
      outcomes.push_back(vardel::testing::spawn(io, pool.run_for("saver" + std::to_string(owner), [slow_started, slow_done] {
        slow_started->fetch_add(1);
        std::this_thread::sleep_for(5ms);
        slow_done->fetch_add(1);
        return 0;
      })));
    }
  }
  // The savers have each had a few turns (their cost is known) before the newcomer comes.
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return slow_done->load() >= 3 * kOwners; }));
  // What each of the newcomer's functions waited behind: the slow functions started between its
  // ask and its start. Counted so, and not as the slow functions done while the newcomer was busy,
  // because on a loaded machine the test's own thread may come late to ask the next one, and the
  // pool rightly runs the savers meanwhile.
  auto newcomer = [&pool, slow_started]() -> asio::awaitable<int> {
    int waited = 0;
    for (int i = 0; i < kNewcomerFunctions; ++i) {
      const int at_ask = slow_started->load();
      auto read = [slow_started] { return slow_started->load(); };
      const int at_start = co_await pool.run_for("newcomer", std::move(read));
      waited += at_start - at_ask;
    }
    co_return waited;
  };
  auto asked = vardel::testing::spawn(io, newcomer());
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return asked->finished; }));
  ASSERT_TRUE(asked->value);
  // A round of sixteen for each would be 128; the function running when each came, 8.
  EXPECT_LE(*asked->value, 2 * kNewcomerFunctions + 2) << "slow functions started while the newcomer's waited";
  pool_drain(io, outcomes);
}

TEST(BlockingPool, AnOwnedFunctionWhoseAwaitIsCancelledOrDroppedNeverStarts) {
  asio::io_context io;
  BlockingPool pool(1);
  Gate gate;
  auto held = vardel::testing::spawn(io, pool.run_for("client", gate.holder()));
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return gate.entered->load(); }));
  auto ran = std::make_shared<std::atomic<int>>(0);
  const auto counted = [ran] {
    ran->fetch_add(1);
    return 1;
  };
  // Cancelled while queued.
  std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;
  std::vector<std::shared_ptr<vardel::testing::Outcome<int>>> outcomes;
  for (int i = 0; i < 50; ++i) {
    cancels.push_back(std::make_unique<asio::cancellation_signal>());
    outcomes.push_back(vardel::testing::spawn(io, pool.run_for("client", counted), cancels.back()->slot()));
  }
  // Made and dropped without ever being awaited.
  for (int i = 0; i < 50; ++i) (void)pool.run_for("client", counted);
  // Kept: it runs.
  auto kept = vardel::testing::spawn(io, pool.run_for("client", counted));
  vardel::testing::run_for(io, 10ms);
  EXPECT_EQ(pool.queued("client"), 51u);
  for (auto& cancel : cancels) cancel->emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(vardel::testing::run_until(
      io, [&] { return std::ranges::all_of(outcomes, [](const auto& o) { return o->finished; }); }));
  for (const auto& outcome : outcomes) EXPECT_TRUE(vardel::testing::is_operation_aborted(outcome->error));
  EXPECT_EQ(pool.queued("client"), 1u);  // only the kept one waits
  gate.open->store(true);
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return kept->finished; }));
  ASSERT_TRUE(kept->value);
  EXPECT_EQ(ran->load(), 1);
  // A plain function keeps running after its await was cancelled (the test above): only owned ones
  // are withdrawn.
}

}  // namespace
