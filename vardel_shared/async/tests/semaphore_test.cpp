// labels: unit async
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "async/semaphore.hpp"
#include "testing/run_async.hpp"

namespace asio = boost::asio;
using vardel::async::Semaphore;
using vardel::testing::run_until;
using vardel::testing::settle;
using vardel::testing::spawn;

namespace {

// Takes a permit and keeps it in `held` (the test releases it), noting its turn in `order`.
asio::awaitable<void> take(Semaphore* semaphore, int id, std::vector<int>* order,
                           std::vector<std::unique_ptr<Semaphore::Permit>>* held) {
  auto permit = co_await semaphore->acquire();
  order->push_back(id);
  held->push_back(std::make_unique<Semaphore::Permit>(std::move(permit)));
}

}  // namespace

TEST(Semaphore, WaitersQueueInArrivalOrderAndAPermitPassesOnWhenReleased) {
  asio::io_context io{1};
  Semaphore semaphore(2);
  std::vector<int> order;
  std::vector<std::unique_ptr<Semaphore::Permit>> held;
  std::vector<std::shared_ptr<vardel::testing::Outcome<void>>> tasks;
  for (int id = 0; id < 5; ++id) tasks.push_back(spawn(io, take(&semaphore, id, &order, &held)));
  settle(io);
  // Two hold, three wait: a queue, never a refusal.
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(semaphore.available(), 0u);
  EXPECT_EQ(semaphore.waiting(), 3u);
  held.front()->release();
  ASSERT_TRUE(run_until(io, [&] { return order.size() == 3; }));
  EXPECT_EQ(order.back(), 2);
  held.clear();  // three permits back: two waiters take theirs, one stays free
  ASSERT_TRUE(run_until(io, [&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  held.clear();
  EXPECT_EQ(semaphore.available(), 2u);
  EXPECT_EQ(semaphore.waiting(), 0u);
}

TEST(Semaphore, ACancelledWaiterLeavesTheQueueAndLosesNoPermit) {
  asio::io_context io{1};
  Semaphore semaphore(1);
  std::vector<int> order;
  std::vector<std::unique_ptr<Semaphore::Permit>> held;
  auto first = spawn(io, take(&semaphore, 0, &order, &held));
  asio::cancellation_signal cancel_waiting;
  auto cancelled = spawn(io, take(&semaphore, 1, &order, &held), cancel_waiting.slot());
  auto last = spawn(io, take(&semaphore, 2, &order, &held));
  settle(io);
  ASSERT_EQ(semaphore.waiting(), 2u);
  cancel_waiting.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return cancelled->finished; }));
  EXPECT_TRUE(vardel::testing::is_operation_aborted(cancelled->error));
  EXPECT_EQ(semaphore.waiting(), 1u);
  held.clear();
  ASSERT_TRUE(run_until(io, [&] { return last->finished; }));
  EXPECT_EQ(order, (std::vector<int>{0, 2}));

  // Granted and cancelled in the same turn: whether the waiter still takes it or gives it up, the
  // permit reaches the next waiter and none is lost.
  auto again = spawn(io, take(&semaphore, 3, &order, &held), cancel_waiting.slot());
  auto after = spawn(io, take(&semaphore, 4, &order, &held));
  settle(io);
  ASSERT_EQ(semaphore.waiting(), 2u);
  held.clear();                                            // grants 3 ...
  cancel_waiting.emit(asio::cancellation_type::terminal);  // ... cancelled before it runs
  ASSERT_TRUE(run_until(io, [&] { return again->finished; }));
  held.clear();
  ASSERT_TRUE(run_until(io, [&] { return after->finished; }));
  EXPECT_EQ(order.back(), 4);
  held.clear();
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_EQ(semaphore.waiting(), 0u);
}
