// labels: unit async
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/broadcast.hpp"
#include "async/queue.hpp"
#include "async/select.hpp"
#include "async/watch.hpp"
#include "testing/run_async.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace channels_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardel::async::make_broadcast;
using vardel::async::make_queue;
using vardel::async::make_watch;
using vardel::async::QueueReceiver;
using vardel::async::RecvError;
using vardel::async::SelectPolicy;
using vardel::testing::run_async;
using vardel::testing::sleep_for;

namespace {

// ---------------------------------------------------------------------------------------------
// Queue

asio::awaitable<std::vector<std::optional<int>>> receive_n(QueueReceiver<int>* rx, int n) {
  // Receives one after another, so the results keep arrival order. Asking for more values than
  // were sent returns only if the queue closes; on an open, drained queue the next receive would
  // wait. The receiver is borrowed through a pointer and must outlive the coroutine.
  std::vector<std::optional<int>> values;
  for (int i = 0; i < n; ++i) values.push_back(co_await rx->receive());
  co_return values;
}

TEST(Queue, DeliversInOrderThenReportsClosureOnceDrained) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  // An open queue with nothing in it reports empty, which is a different error from the closed one
  // a drained queue gives after its last sender is gone.
  EXPECT_EQ(rx.try_receive().error(), RecvError::empty());
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(tx.send(i));
  { auto gone = std::move(tx); }
  // Moving the sender into a scoped local destroyed it before this line, while the binding itself
  // lives to the end of the test. Without that, the fourth of the five receives would wait for a
  // value that never comes. Three values were sent, so two closure results follow them.
  auto got = run_async(io, receive_n(&rx, 5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt, std::nullopt}));
}

TEST(Queue, ClosesOnlyWhenTheLastSenderCopyIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  // The optional lets the test destroy the second sender at a chosen moment with reset.
  auto copy = std::make_optional(tx);
  ASSERT_TRUE(tx.send(1));
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.try_receive(), 1);
  // One sender is gone but the copy is alive, so the drained queue still reads as empty and not as
  // closed.
  EXPECT_EQ(rx.try_receive().error(), RecvError::empty());
  ASSERT_TRUE(copy->send(2));
  copy.reset();
  // The value 2 was queued before the last sender went, so it is delivered first and the other two
  // receives report closure.
  auto got = run_async(io, receive_n(&rx, 3));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::optional<int>>{2, std::nullopt, std::nullopt}));
  EXPECT_EQ(rx.try_receive().error(), RecvError::closed());
}

TEST(Queue, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_queue<std::string>();
  EXPECT_FALSE(tx.is_closed());
  // This send succeeds although nobody is receiving yet: it is enough that the receiver exists.
  EXPECT_TRUE(tx.send("kept until the receiver goes"));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("lost"));
}

TEST(Queue, ReceiveLosingARaceLosesNoValue) {
  // The failure of Asio 1.81's channels: a receive cancelled by losing `||` made the next send vanish.
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  auto got = run_async(
      io,
      [](vardel::async::QueueSender<int> sender, QueueReceiver<int>& receiver) -> asio::awaitable<std::vector<int>> {
        std::vector<int> values;
        for (int round = 0; round < 20; ++round) {
          // The operator cancels whichever side loses and yields a variant, where index 0 is the
          // receive and index 1 the timer. Each round therefore leaves one cancelled receive
          // behind it.
          auto raced = co_await (receiver.receive() || sleep_for(1ms));
          EXPECT_EQ(raced.index(), 1u);  // nothing queued yet: the timer wins
          // Sending straight after the cancellation is the point of the test: a waiter left
          // registered by the lost receive would swallow this round's value, and the receive below
          // would not get it.
          sender.send(round);
          auto value = co_await receiver.receive();
          // Closure is recorded as -1, which no round sends, so it would show up as a mismatch in
          // the final check.
          values.push_back(value.value_or(-1));
        }
        co_return values;
      }(tx, rx));
  ASSERT_TRUE(got);
  for (int i = 0; i < 20; ++i) EXPECT_EQ((*got)[i], i);
}

TEST(Queue, CancellationArrivingWithAValueLeavesTheValueQueued) {
  // The value and the cancellation reach the waiting receive in the same turn of the loop: the
  // receive ends cancelled and the value stays for the next receive.
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  asio::cancellation_signal cancel;
  auto pending = vardel::testing::spawn(io, rx.receive(), cancel.slot());
  // Lets the receive start and reach its wait. The check below matters because the value and the
  // cancellation have to meet a receive that is already waiting.
  vardel::testing::run_for(io, 10ms);
  ASSERT_FALSE(pending->finished);
  // One posted handler does both steps, so the loop runs no other handler between the send and the
  // cancellation.
  asio::post(io, [&] {
    tx.send(42);
    cancel.emit(asio::cancellation_type::terminal);
  });
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return pending->finished; }));
  EXPECT_TRUE(vardel::testing::is_operation_aborted(pending->error));
  EXPECT_EQ(*rx.try_receive(), 42);
}

TEST(Queue, ManyThreadsSendWithoutLossAndInOrderPerSender) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  asio::io_context io;
  auto [tx, rx] = make_queue<std::pair<int, int>>();
  std::vector<std::thread> threads;
  // Holds the threads back until all of them exist, so that their sends really overlap.
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns its own copy of the sender, and that copy is destroyed when the thread's
    // function is done. The flag is captured by reference and must outlive the threads, which the
    // join further down ensures.
    threads.emplace_back([sender = tx, t, &go] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        // A refused send means the receiver is gone. The thread then stops early and the
        // per-sender size check fails.
        if (!sender.send({t, i})) return;
        if (i % 1000 == 0) std::this_thread::sleep_for(100us);  // let the receiver drain now and then
      }
    });
  }
  { auto gone = std::move(tx); }  // only the threads' copies are left: closure when they finish
  // The original sender is already gone here, so the receiving loop ends once the four threads
  // have finished and their copies are destroyed.
  go = true;
  auto got =
      run_async(io, [](QueueReceiver<std::pair<int, int>>& r) -> asio::awaitable<std::map<int, std::vector<int>>> {
        // Values from different threads may interleave in any way, so they are grouped by sender
        // index and order is checked only within each group.
        std::map<int, std::vector<int>> by_sender;
        while (auto item = co_await r.receive()) by_sender[item->first].push_back(item->second);
        co_return by_sender;
      }(rx));
  // The join comes before the assertions because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kThreads));
  for (const auto& [sender, values] : *got) {
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kPerThread)) << "sender " << sender;
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(values[i], i) << "sender " << sender;
  }
}

TEST(BoundedQueue, AFullQueueRefusesUntilTheReceiverMakesRoomAndNothingIsLost) {
  asio::io_context io;
  auto [tx, rx] = vardel::async::make_bounded_queue<std::string>(2);
  using vardel::async::TrySend;
  // Named strings are used so that the test can look at c after its refusal and offer it again at
  // the end.
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(a), TrySend::Sent);
  EXPECT_EQ(tx.try_send(b), TrySend::Sent);
  EXPECT_EQ(tx.try_send(c), TrySend::Full);
  EXPECT_EQ(c, "c") << "a refused value stays with the caller";
  // A producer that awaits room: it is held at two queued values while the consumer sleeps, and
  // every value arrives in order.
  auto sender = tx;
  // Shared between the coroutine and the test, so the test can read how many sends have completed
  // while the producer is still suspended.
  auto produced = std::make_shared<int>(0);
  vardel::testing::spawn(
      io, [](vardel::async::BoundedSender<std::string> s, std::shared_ptr<int> n) -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          // Waits while the queue is full. A false result means the receiver is gone, and the
          // producer gives up.
          if (!co_await s.send(std::to_string(i))) co_return;
          ++*n;
        }
      }(sender, produced));
  // Gives the producer time to run into the full queue. The strings a and b hold both places, so
  // its first send cannot complete and the count stays at 0.
  vardel::testing::run_for(io, 20ms);
  EXPECT_EQ(*produced, 0) << "the queue is full";
  auto got = run_async(io, [](QueueReceiver<std::string>& r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> values;
    // The 52 receives are the two strings sent first plus the producer's fifty. Dereferencing
    // needs a value each time, which holds because tx and its copy keep the queue open.
    for (int i = 0; i < 52; ++i) values.push_back(*co_await r.receive());
    co_return values;
  }(rx));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 52u);
  EXPECT_EQ((*got)[0], "a");
  EXPECT_EQ((*got)[1], "b");
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*got)[i + 2], std::to_string(i));
  // Room is ready (and try_send says Closed) once the receiver is gone.
  { auto gone = std::move(rx); }
  auto room = tx.room();
  EXPECT_TRUE(room.select_poll());
  EXPECT_EQ(tx.try_send(c), TrySend::Closed);
}

TEST(Queue, PlainThreadReceivesFromTheLoop) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  std::vector<int> received;
  // The sender is alive, so running out of time reports empty. The same call in the thread below
  // reports closed, because by then the sender is gone and the queue drained.
  EXPECT_EQ(rx.blocking_receive_for(1ms).error(), RecvError::empty());
  std::thread consumer([receiver = std::move(rx), &received]() mutable {
    while (auto v = receiver.blocking_receive()) received.push_back(*v);
    EXPECT_EQ(receiver.blocking_receive_for(1ms).error(), RecvError::closed());
  });
  // The sender is moved into the coroutine's parameter and destroyed with it. That closes the
  // queue and ends the consumer's loop; a sender kept by the test would leave the join below
  // waiting for ever.
  auto sent = run_async(io, [](vardel::async::QueueSender<int> sender) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      sender.send(i);
      // Pauses after 0, 10, 20 and so on up to 90, so the consumer meets both bursts and an empty
      // queue.
      if (i % 10 == 0) co_await sleep_for(1ms);
    }
  }(std::move(tx)));
  // Only after the join may the test read the received vector, which the consumer thread writes
  // without a lock.
  consumer.join();
  ASSERT_TRUE(sent);
  ASSERT_EQ(received.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(received[i], i);
}

// ---------------------------------------------------------------------------------------------
// Watch

TEST(Watch, KeepsOnlyTheLastValue) {
  asio::io_context io;
  auto [tx, rx] = make_watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 0);
  // The initial 0 can be borrowed, yet it is not a change, so there is nothing to take.
  EXPECT_EQ(rx.try_changed().error(), RecvError::empty());
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(tx.send(i));
  EXPECT_TRUE(rx.has_changed());
  // Sends 1, 2 and 3 overwrote each other, so one call yields 3 and marks it as seen. Nothing is
  // left for a second call.
  auto got = run_async(io, rx.changed());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<int>(3));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.try_changed().error(), RecvError::empty());
}

TEST(Watch, EachReceiverTracksWhatItHasSeen) {
  auto [tx, rx] = make_watch<std::string>("a");
  // The copy is made before the send and keeps its own mark, so rx taking "b" leaves it unseen for
  // the copy.
  auto copy = rx;
  tx.send("b");
  EXPECT_EQ(*rx.try_changed(), "b");
  auto late = tx.subscribe();  // has seen "b"
  EXPECT_FALSE(late.has_changed());
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(*copy.try_changed(), "b");
  // The three are rx, its copy and the late subscriber.
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(Watch, WaitsForANewValueAndReportsClosureAfterTheLastUnseenOne) {
  asio::io_context io;
  auto [tx, rx] = make_watch<int>(0);
  // Started before any send, so the call has to wait and not just pick up a value that is already
  // there.
  auto first = vardel::testing::spawn(io, rx.changed());
  vardel::testing::run_for(io, 20ms);
  EXPECT_FALSE(first->finished);  // the initial value counts as seen
  // The value and the closure both come before the loop runs again. The waiting call must still
  // deliver 5, and only the next call may report closure.
  tx.send(5);
  { auto gone = std::move(tx); }
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return first->finished; }));
  EXPECT_EQ(*first->value, std::optional<int>(5));
  auto second = run_async(io, rx.changed());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_EQ(rx.try_changed().error(), RecvError::closed());
}

// ---------------------------------------------------------------------------------------------
// Broadcast

TEST(Broadcast, EveryReceiverGetsEveryValueSentAfterItSubscribed) {
  asio::io_context io;
  // Room for eight values is more than this test sends, so no receiver can lag.
  auto [tx, rx1] = make_broadcast<int>(8);
  tx.send(1);
  // Subscribing after the first send means that rx2 starts at 2 and never sees 1.
  auto rx2 = tx.subscribe();
  tx.send(2);
  auto rx3 = rx2;  // continues where rx2 is
  EXPECT_EQ(*rx1.try_receive(), 1);
  EXPECT_EQ(*rx1.try_receive(), 2);
  EXPECT_EQ(*rx2.try_receive(), 2);
  EXPECT_EQ(*rx3.try_receive(), 2);
  EXPECT_EQ(rx1.try_receive().error(), RecvError::empty());
  { auto gone = std::move(tx); }
  // Having read both values, rx1 finds only the closure. It comes as an error inside the result,
  // not as the empty optional a queue gives.
  auto got = run_async(io, rx1.receive());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error(), RecvError::closed());
}

TEST(Broadcast, SlowReceiverGetsALagNoticeThenTheNewestValues) {
  // Capacity is 4 and ten values are sent, so a receiver that reads nothing meanwhile keeps 6 to 9
  // and misses 10 - 4 = 6.
  auto [tx, slow] = make_broadcast<int>(4);
  // Reads after each send, so it is never more than one value behind and gets all ten despite the
  // other receiver's lag.
  auto fast = tx.subscribe();
  std::vector<int> fast_seen;
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    fast_seen.push_back(*fast.try_receive());
  }
  EXPECT_EQ(fast_seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The lag notice uses up one call and carries no value. Reading then resumes at the oldest value
  // still kept, which is 6.
  auto lag = slow.try_receive();
  ASSERT_FALSE(lag);
  EXPECT_TRUE(lag.error().is_lagged());
  EXPECT_EQ(lag.error().missed, 6u);
  EXPECT_EQ(lag.error().text(), "channel lagged by 6");
  std::vector<int> rest;
  while (auto v = slow.try_receive()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{6, 7, 8, 9}));
  tx.send(10);
  EXPECT_EQ(*slow.try_receive(), 10);  // caught up: no further notice
}

TEST(Broadcast, SendWithoutReceiversIsDropped) {
  auto [tx, rx] = make_broadcast<int>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  // With no receiver the value is not stored, so the later subscriber finds the channel empty and
  // still open.
  EXPECT_FALSE(tx.send(1));
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_receive().error(), RecvError::empty());
}

// ---------------------------------------------------------------------------------------------
// Losing select branches keep their values

TEST(SelectLosers, QueueAndWatchValuesSurviveLosingAndCancelledSelects) {
  // A consumer keeps selecting over a queue, a watch and a short deadline while a producer feeds
  // both; every queued value must arrive exactly once, in order, and the last watch value must be seen.
  asio::io_context io;
  auto [qtx, qrx] = make_queue<int>();
  auto [wtx, wrx] = make_watch<int>(-1);
  constexpr int kCount = 400;
  struct Seen {
    std::vector<int> queued;
    int last_watch = -1;
    int ticks = 0;
  };
  auto producer = [](vardel::async::QueueSender<int> q, vardel::async::WatchSender<int>* w) -> asio::awaitable<void> {
    for (int i = 0; i < kCount; ++i) {
      q.send(i);
      w->send(i);
      // Pauses after every multiple of seven, so the consumer sees bursts as well as gaps in which
      // its deadline can win.
      if (i % 7 == 0) co_await sleep_for(1ms);
    }
  };
  // The queue's sender moves into the producer and goes when it ends, which closes the queue. The
  // watch sender is only lent by pointer and stays open, so the consumer must recognise the last
  // watch value by its number.
  asio::co_spawn(io, producer(std::move(qtx), &wtx), asio::detached);
  auto got = run_async(io, [](QueueReceiver<int>& q, vardel::async::WatchReceiver<int>& w) -> asio::awaitable<Seen> {
    Seen seen;
    bool queue_open = true;
    // Runs until the queue has closed and the watch has shown 399. Once closed, the queue is ready
    // on every pass, so the random start is needed here: with fixed priority it would win each
    // time and a watch value still unseen would never be reached.
    while (queue_open || seen.last_watch != kCount - 1) {
      // Each pass makes a new 200 microsecond deadline, so the queue and watch branches lose and
      // are cancelled again and again, and each loss is a chance to drop a value.
      auto r = co_await vardel::async::select(SelectPolicy::RandomStart, q, w, vardel::async::Deadline::after(200us));
      switch (r.index()) {
        case 0:
          if (auto v = std::get<0>(r))
            seen.queued.push_back(*v);
          else
            queue_open = false;
          break;
        case 1:
          if (auto v = std::get<1>(r)) seen.last_watch = *v;
          break;
        default:
          ++seen.ticks;
      }
    }
    co_return seen;
  }(qrx, wrx));
  ASSERT_TRUE(got);
  // An exact count together with the index check below rules out lost, repeated and reordered
  // values.
  ASSERT_EQ(got->queued.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got->queued[i], i);
  EXPECT_EQ(got->last_watch, kCount - 1);
}

TEST(SelectLosers, FixedPriorityTakesOnlyFromTheWinner) {
  asio::io_context io;
  auto [qtx, qrx] = make_queue<int>();
  auto [wtx, wrx] = make_watch<int>(0);
  qtx.send(1);
  wtx.send(2);
  // Both sources are ready, and the queue wins because it is listed first.
  auto first = run_async(io, vardel::async::select(SelectPolicy::FixedPriority, qrx, wrx));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->index(), 0u);
  EXPECT_EQ(std::get<0>(*first), std::optional<int>(1));
  EXPECT_TRUE(wrx.has_changed());  // the loser kept its value
  // The queue is now empty but its sender is alive, so it is not ready and the watch wins with the
  // value it kept.
  auto second = run_async(io, vardel::async::select(SelectPolicy::FixedPriority, qrx, wrx));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->index(), 1u);
  EXPECT_EQ(std::get<1>(*second), std::optional<int>(2));
}

}  // namespace

}  // namespace channels_test
