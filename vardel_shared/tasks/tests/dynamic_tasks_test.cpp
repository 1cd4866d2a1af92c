// labels: unit async
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "testing/run_async.hpp"
#include "tasks/dynamic_tasks.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace dynamic_tasks_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardel::utils::make_dynamic_tasks;
using vardel::utils::SpawnError;

namespace {

// The piece's own error type. erase_error passes it to Error::from, and the text of the resulting
// async::Error is what display() returns here, prefix included.
struct StoreError {
  std::string what;
  std::string display() const { return "RedisError: " + what; }
};
using Result = std::expected<void, StoreError>;

// Shared log of how the pieces ended, in order of ending. Pieces hold a plain pointer to it, so it
// has to stay alive while the loop can still resume them.
struct Seen {
  std::vector<std::string> done;
  std::vector<std::string> cancelled;
};

// A piece of work that takes d and then succeeds or fails. Its name is taken by value, so the
// suspended coroutine owns its copy.
asio::awaitable<Result> write(Seen* seen, std::string name, std::chrono::milliseconds d, bool fail) {
  bool cancelled = false;
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  if (cancelled) {
    seen->cancelled.push_back(name);
    // Passing the abort on makes the piece end as cancelled; returning normally would count as
    // success. When the group itself sent the cancellation, on_end ignores this error because
    // stopping is already set.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // Recorded before the result is chosen, so a failing piece appears in done as well.
  seen->done.push_back(name);
  if (fail) co_return std::unexpected(StoreError{name});
  co_return Result{};
}

TEST(DynamicTasks, RunNeverCompletesWithoutWorkEvenWhenEverySourceIsDropped) {
  asio::io_context io;
  auto [source, runner] = make_dynamic_tasks<Result>();
  Seen seen;
  auto outcome = vardel::testing::spawn(io, std::move(runner).run());
  ASSERT_TRUE(source.spawn(write(&seen, "ok", 5ms, false)));
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return !seen.done.empty(); }));
  vardel::testing::settle(io);
  EXPECT_FALSE(outcome->finished);  // no work left: still running
  { auto gone = std::move(source); }
  // Gives the receiver member time to see the closed queue and end successfully. The placeholder
  // member then still counts as running, so wait() stays suspended.
  vardel::testing::settle(io);
  EXPECT_FALSE(outcome->finished);  // every source dropped: still running
  EXPECT_EQ(seen.done, (std::vector<std::string>{"ok"}));
}

TEST(DynamicTasks, FirstFailureEndsRunAndCancelsTheOthers) {
  asio::io_context io;
  auto [source, runner] = make_dynamic_tasks<Result>();
  Seen seen;
  auto outcome = vardel::testing::spawn(io, std::move(runner).run());
  ASSERT_TRUE(source.spawn(write(&seen, "slow", 10s, false)));
  ASSERT_TRUE(source.spawn(write(&seen, "quick", 1ms, false)));
  // The delays fix the order: quick leaves the group at 1 ms, failing stops it at 30 ms, and slow
  // is then still waiting on its 10 s timer.
  ASSERT_TRUE(source.spawn(write(&seen, "failing", 30ms, true)));
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return outcome->finished; }));
  ASSERT_TRUE(outcome->value);
  ASSERT_FALSE(*outcome->value);
  // The failure that triggered the stop is kept; the abort that slow throws afterwards does not
  // replace it.
  EXPECT_EQ(outcome->value->error().text(), "RedisError: failing");
  EXPECT_EQ(seen.done, (std::vector<std::string>{"quick", "failing"}));
  EXPECT_EQ(seen.cancelled, (std::vector<std::string>{"slow"}));
  // The runner is gone: spawning fails with its own text.
  auto refused = source.spawn(write(&seen, "after", 1ms, false));
  // The queue's receiver was moved into the receiver member, which has ended with the group, so
  // send() finds nobody to take the piece.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Failed to spawn task because task runner was dropped.");
  EXPECT_EQ(vardel::async::Error::from(refused.error()).text(),
            "Failed to spawn task because task runner was dropped.");
}

TEST(DynamicTasks, WorkRunsConcurrently) {
  asio::io_context io;
  auto [source, runner] = make_dynamic_tasks<Result>();
  Seen seen;
  auto outcome = vardel::testing::spawn(io, std::move(runner).run());
  const auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(source.spawn(write(&seen, std::to_string(i), 200ms, false)));
  // The pieces overlap on one loop thread because each one suspends on its own timer, so all 20
  // should finish after roughly 200 ms.
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return seen.done.size() == 20; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);  // 20 x 200 ms one after the other would be 4 s
  EXPECT_FALSE(outcome->finished);
}

TEST(DynamicTasks, CancellingRunCancelsTheRunningWork) {
  asio::io_context io;
  auto [source, runner] = make_dynamic_tasks<Result>();
  Seen seen;
  asio::cancellation_signal cancel;
  auto outcome = vardel::testing::spawn(io, std::move(runner).run(), cancel.slot());
  ASSERT_TRUE(source.spawn(write(&seen, "long", 10s, false)));
  // Lets the piece leave the queue and reach its timer. Cancelled earlier, it might never have
  // started and so would record nothing.
  vardel::testing::run_for(io, 20ms);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return outcome->finished; }));
  // Cancellation from outside comes out of wait() as a thrown operation_aborted, not as an error
  // value, and only after the members have ended; the log is therefore complete here.
  EXPECT_TRUE(vardel::testing::is_operation_aborted(outcome->error));
  EXPECT_EQ(seen.cancelled, (std::vector<std::string>{"long"}));
  EXPECT_FALSE(source.spawn(write(&seen, "after", 1ms, false)));
}

}  // namespace

}  // namespace dynamic_tasks_test
