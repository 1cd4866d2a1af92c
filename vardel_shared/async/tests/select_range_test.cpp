// labels: unit async
// select_range: the run-time-sized select over sources of one type.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/queue.hpp"
#include "async/select_range.hpp"
#include "testing/run_async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardel::async::make_queue;
using vardel::async::QueueReceiver;
using vardel::async::QueueSender;
using vardel::async::select_range;
using vardel::async::SelectPolicy;
using vardel::testing::run_async;

namespace {

// Sender k feeds receiver k. Keeping the senders here holds the queues open, and the receivers lie
// in one vector so that they can be passed as a span.
struct Queues {
  std::vector<QueueSender<int>> senders;
  std::vector<QueueReceiver<int>> receivers;
  explicit Queues(std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      auto [tx, rx] = make_queue<int>();
      senders.push_back(std::move(tx));
      receivers.push_back(std::move(rx));
    }
  }
};

// Adds up wins by the index that select_range returns. The span owns nothing, so the receivers
// must outlive the coroutine.
asio::awaitable<std::vector<int>> count_winners(SelectPolicy policy, std::span<QueueReceiver<int>> sources,
                                                int passes) {
  std::vector<int> wins(sources.size());
  for (int i = 0; i < passes; ++i) {
    auto ready = co_await select_range(policy, sources);
    ++wins[ready.first];
  }
  co_return wins;
}

TEST(SelectRange, PolicyDecidesAmongReadySourcesAndOnlyTheWinnerGivesUpAValue) {
  struct Case {
    SelectPolicy policy;
    // An even split would be 800 / 4 = 200 wins each, so the bound of 100 leaves a wide margin for
    // chance.
    int min_wins_each;  // out of 800 passes over four ready sources
  };
  for (const Case& c : {Case{SelectPolicy::FixedPriority, 0}, Case{SelectPolicy::RandomStart, 100}}) {
    asio::io_context io;
    Queues q(4);
    // A thousand values per queue exceed the 800 passes, so even a source that wins every pass
    // stays ready throughout.
    for (int i = 0; i < 1000; ++i) {
      for (auto& tx : q.senders) tx.send(i);
    }
    auto wins = run_async(io, count_winners(c.policy, std::span(q.receivers), 800));
    ASSERT_TRUE(wins);
    for (int w : *wins) EXPECT_GE(w, c.min_wins_each);
    if (c.policy == SelectPolicy::FixedPriority) {
      EXPECT_EQ((*wins)[0], 800);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      int left = 0;
      while (q.receivers[k].try_receive()) ++left;
      // Values taken from a queue must equal its wins. With fixed priority the first has 200 left
      // and 800 wins, and the others keep all 1000.
      EXPECT_EQ(1000 - left, (*wins)[k]) << k;
    }
  }
}

asio::awaitable<std::pair<std::size_t, std::optional<int>>> one(std::span<QueueReceiver<int>> sources) {
  co_return co_await select_range(SelectPolicy::RandomStart, sources);
}

asio::awaitable<void> send_later(QueueSender<int>* tx, int value) {
  // The delay lets the select begin waiting while all the queues are still empty.
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  co_await timer.async_wait(asio::use_awaitable);
  tx->send(value);
}

TEST(SelectRange, WaitsForTheSourceThatComesAndTellsWhichAndWhenItClosed) {
  asio::io_context io;
  Queues q(3);
  vardel::testing::spawn(io, send_later(&q.senders[2], 42));
  auto got = run_async(io, one(std::span(q.receivers)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 2u);
  EXPECT_EQ(got->second, 42);

  // The assignment destroys the old sender, the only one of receiver 1. The new sender belongs to
  // an unrelated queue.
  q.senders[1] = make_queue<int>().first;  // the second source's sender is gone
  // Queues 0 and 2 are open and empty, so the closed one is the only ready source wherever the
  // random start falls.
  got = run_async(io, one(std::span(q.receivers)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 1u);
  EXPECT_FALSE(got->second.has_value());
}

}  // namespace
