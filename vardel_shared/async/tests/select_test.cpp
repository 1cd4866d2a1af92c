// labels: unit async
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/queue.hpp"
#include "async/select.hpp"
#include "async/watch.hpp"
#include "testing/run_async.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace select_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardel::async::Clock;
using vardel::async::Deadline;
using vardel::async::make_queue;
using vardel::async::QueueReceiver;
using vardel::async::select;
using vardel::async::SelectPolicy;
using vardel::async::Tick;
using vardel::testing::run_async;

namespace {

// Three sources that are all ready on every pass: two queues with plenty of values and a deadline
// that has passed. Counts how often each one wins.
asio::awaitable<std::array<int, 3>> count_winners(SelectPolicy policy, QueueReceiver<int>* a, QueueReceiver<int>* b,
                                                  int passes) {
  std::array<int, 3> wins{};
  const Deadline past(Clock::now() - 1s);
  for (int i = 0; i < passes; ++i) {
    auto r = co_await select(policy, *a, *b, past);
    ++wins[r.index()];
  }
  co_return wins;
}

TEST(Select, PolicyDecidesAmongReadySources) {
  struct Case {
    SelectPolicy policy;
    int min_wins_each;  // every source wins at least this often out of 900 passes
    int first_wins;     // exact wins of the first source, or -1
  };
  const Case cases[] = {
      {SelectPolicy::FixedPriority, 0, 900},
      {SelectPolicy::RandomStart, 150, -1},  // about 300 expected each; 150 is far out in the tail
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [atx, arx] = make_queue<int>();
    auto [btx, brx] = make_queue<int>();
    for (int i = 0; i < 1000; ++i) {
      atx.send(i);
      btx.send(i);
    }
    auto wins = run_async(io, count_winners(c.policy, &arx, &brx, 900));
    ASSERT_TRUE(wins);
    for (int w : *wins) EXPECT_GE(w, c.min_wins_each);
    if (c.first_wins >= 0) {
      EXPECT_EQ((*wins)[0], c.first_wins);
    }
    // Only the winners took values: what is left in each queue matches its wins.
    int left_a = 0;
    while (arx.try_receive()) ++left_a;
    int left_b = 0;
    while (brx.try_receive()) ++left_b;
    EXPECT_EQ(1000 - left_a, (*wins)[0]);
    EXPECT_EQ(1000 - left_b, (*wins)[1]);
  }
}

TEST(Select, DeadlineWinsOnlyWhenNothingElseComes) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  const auto start = Clock::now();
  auto quiet = run_async(io, select(SelectPolicy::FixedPriority, rx, Deadline::after(100ms)));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->index(), 1u);
  EXPECT_GE(Clock::now() - start, 100ms);

  // A value sent by another thread before the deadline wins.
  std::thread sender([s = tx] {
    std::this_thread::sleep_for(20ms);
    s.send(7);
  });
  const auto start2 = Clock::now();
  auto busy = run_async(io, select(SelectPolicy::FixedPriority, rx, Deadline::after(5s)));
  sender.join();
  ASSERT_TRUE(busy);
  ASSERT_EQ(busy->index(), 0u);
  EXPECT_EQ(std::get<0>(*busy), std::optional<int>(7));
  EXPECT_LT(Clock::now() - start2, 2s);
}

TEST(Select, AClosedQueueIsReadyWithClosure) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  auto [wtx, wrx] = vardel::async::make_watch<int>(0);
  { auto gone = std::move(tx); }
  auto r = run_async(io, select(SelectPolicy::RandomStart, wrx, rx));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->index(), 1u);
  EXPECT_EQ(std::get<1>(*r), std::nullopt);
}

}  // namespace

}  // namespace select_test
