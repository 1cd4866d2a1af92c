// labels: unit async
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "async/shared_mutex.hpp"
#include "testing/run_async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardel::async::Clock;
using vardel::async::SharedMutex;
using vardel::testing::run_async;

// Checks SharedMutex on one thread: shared and exclusive holds shut each other out, a timed
// exclusive wait either runs out or gets the lock, and a hold may be released after its mutex is
// gone. The try calls need no event loop, while run_async drives the timed waits on a local
// io_context.
TEST(SharedMutex, SharedHoldsExcludeTheExclusiveOne) {
  SharedMutex mutex;
  auto a = mutex.try_lock_shared();
  auto b = mutex.try_lock_shared();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(mutex.shared_holders(), 2);
  EXPECT_FALSE(mutex.try_lock());
  // One shared hold is left after this, so the exclusive attempt has to fail until b goes too.
  a.reset();
  EXPECT_FALSE(mutex.try_lock());
  b.reset();
  auto x = mutex.try_lock();
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->exclusive());
  EXPECT_FALSE(mutex.try_lock_shared());
  EXPECT_FALSE(mutex.try_lock());
  // A moved hold keeps the lock; the moved-from one releases nothing.
  SharedMutex::Hold moved = std::move(*x);
  x.reset();
  EXPECT_TRUE(mutex.locked_exclusive());
  moved.release();
  EXPECT_FALSE(mutex.locked_exclusive());
  EXPECT_TRUE(mutex.try_lock_shared());
}

TEST(SharedMutex, TimedExclusiveWaitGivesUpOrGetsTheReleasedLock) {
  asio::io_context io;
  SharedMutex mutex;
  auto shared = mutex.try_lock_shared();
  const auto start = Clock::now();
  auto gave_up = run_async(io, mutex.lock_for(100ms));
  ASSERT_TRUE(gave_up);
  EXPECT_FALSE(*gave_up);
  EXPECT_GE(Clock::now() - start, 100ms);

  // Released while the wait runs: the waiter takes it.
  asio::steady_timer timer(io, 20ms);
  timer.async_wait([&](auto) { shared.reset(); });
  // The 30 s limit is far beyond the 20 ms release, so a hold obtained here comes from the
  // release.
  auto got = run_async(io, mutex.lock_for(std::chrono::seconds(30)));
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(mutex.locked_exclusive());
}

TEST(SharedMutex, HoldOutlivesTheMutex) {
  std::optional<SharedMutex::Hold> hold;
  {
    SharedMutex mutex;
    hold = mutex.try_lock();
  }
  hold.reset();  // no use after free (checked under the sanitizers)
}
