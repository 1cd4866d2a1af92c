// labels: unit async
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/error.hpp"
#include "tasks/task_group.hpp"
#include "testing/run_async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardel::async::Error;
using vardel::async::TaskGroup;
using vardel::testing::run_async;
using vardel::testing::sleep_for;

namespace {

// A component error of its own, as the components have.
struct LinkError {
  int code;
  std::string display() const { return "LinkError: " + std::to_string(code); }
};

// What each member saw, for the checks after the group ended.
struct Log {
  std::vector<std::string> cancelled;  // members that observed operation_aborted
  std::vector<std::string> ended;      // members whose coroutine had ended (any way)
};

// Sleeps `d`, then ends with `code` (0 = success). Records cancellation and its own end.
asio::awaitable<std::expected<void, LinkError>> member(Log* log, std::string name, std::chrono::milliseconds d,
                                                       int code) {
  // The destructor records the end on every way out of the body: success, error value or
  // exception. A coroutine that is never started does not construct it and so leaves no entry.
  struct End {
    Log* log;
    std::string name;
    ~End() { log->ended.push_back(name); }
  } end{log, name};
  bool cancelled = false;
  try {
    co_await sleep_for(d);
  } catch (const boost::system::system_error& e) {
    // Only cancellation becomes an error value; other exceptions leave the member as exceptions.
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  if (cancelled) {
    log->cancelled.push_back(name);
    // Turning cancellation into an error value at the task's edge, as tasks do: the group must keep
    // the first error, not this one.
    co_return std::unexpected(LinkError{99});
  }
  if (code != 0) co_return std::unexpected(LinkError{code});
  co_return std::expected<void, LinkError>{};
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// "quick_ok" succeeds after 1 ms without ending the group. At 20 ms "failing" returns 7, which
// cancels the two members still asleep. Their LinkError 99 arrives later and must not replace the
// 7.
TEST(TaskGroup, FirstFailureCancelsTheOthersAndIsTheResult) {
  asio::io_context io;
  Log log;
  // The log is passed as a pointer parameter, not captured, since a coroutine lambda's captures
  // live in the lambda object and not in the coroutine frame.
  auto result = run_async(io, [](Log* l) -> asio::awaitable<std::expected<void, Error>> {
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(member(l, "slow", 10s, 0), "slow");
    group.spawn(member(l, "failing", 20ms, 7), "failing");
    group.spawn(member(l, "later_failing", 2s, 8), "later_failing");
    group.spawn(member(l, "quick_ok", 1ms, 0), "quick_ok");
    auto r = co_await group.wait();
    EXPECT_EQ(group.size(), 0u);
    // spawn() reports the refusal as false. The member coroutine has been created by then but does
    // not run, so it adds nothing to the log.
    EXPECT_FALSE(group.spawn(member(l, "too_late", 1ms, 0)));  // a failed group takes no members
    co_return r;
  }(&log));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "LinkError: 7");
  // The typed error survives the conversion to Error, so a caller can read the code instead of
  // parsing the text.
  ASSERT_NE(result->error().get_if<LinkError>(), nullptr);
  EXPECT_EQ(result->error().get_if<LinkError>()->code, 7);
  // The order is that of spawning. "later_failing" is cancelled long before its 2 s are over, so
  // its own code 8 never comes up.
  EXPECT_EQ(log.cancelled, (std::vector<std::string>{"slow", "later_failing"}));
  // wait() returned only after every member had ended; "too_late" never started.
  EXPECT_EQ(log.ended.size(), 4u);
  EXPECT_FALSE(contains(log.ended, "too_late"));
}

// A member that adds another one to its own group and then ends at once. From about 20 ms to 80 ms
// "added_inside" is the only member left, so a wait() that counted only the members present at its
// start would return too early.
asio::awaitable<std::expected<void, Error>> spawner(TaskGroup* group, Log* log) {
  co_await sleep_for(20ms);
  group->spawn(member(log, "added_inside", 60ms, 0), "added_inside");
  co_return std::expected<void, Error>{};
}

TEST(TaskGroup, MembersAddedWhileRunningAreWaitedFor) {
  asio::io_context io;
  Log log;
  auto result = run_async(io, [](Log* l) -> asio::awaitable<std::expected<void, Error>> {
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(spawner(&group, l), "spawner");
    auto r = co_await group.wait();
    EXPECT_TRUE(contains(l->ended, "added_inside"));  // ended before wait() returned
    co_return r;
  }(&log));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // A member that ends with success must not cancel the others.
  EXPECT_TRUE(log.cancelled.empty());
}

// Members run from spawn() on, not from wait(): "ok" ends and leaves the group during the sleep,
// before anyone waits. The failure added afterwards must still cancel "long", which would
// otherwise hold the test for 10 s.
TEST(TaskGroup, AMemberAddedLaterCanStillEndTheGroup) {
  asio::io_context io;
  Log log;
  auto result = run_async(io, [](Log* l) -> asio::awaitable<std::expected<void, Error>> {
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(member(l, "long", 10s, 0), "long");
    group.spawn(member(l, "ok", 5ms, 0), "ok");
    co_await sleep_for(300ms);  // "ok" has left; the group still runs
    EXPECT_EQ(group.size(), 1u);
    group.spawn(member(l, "late_failure", 10ms, 3), "late_failure");
    co_return co_await group.wait();
  }(&log));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "LinkError: 3");
  EXPECT_EQ(log.cancelled, (std::vector<std::string>{"long"}));
}

TEST(TaskGroup, SuccessOfEveryMemberEndsTheGroupSuccessfully) {
  asio::io_context io;
  Log log;
  auto result = run_async(io, [](Log* l) -> asio::awaitable<std::expected<void, Error>> {
    TaskGroup group(co_await asio::this_coro::executor);
    // Waiting on an empty group succeeds at once and does not close the group, as the spawns below
    // show.
    auto empty = co_await group.wait();  // nothing to wait for
    EXPECT_TRUE(empty);
    // The delays are 0, 5, 10, 15 and 20 ms, so the members end one after another while the group
    // is being waited for.
    for (int i = 0; i < 5; ++i) group.spawn(member(l, "m" + std::to_string(i), std::chrono::milliseconds(5 * i), 0));
    // spawn() also takes the awaitable of sleep_for, and its normal end counts as success. It
    // writes no log entry, which is why five ends are expected from six members.
    group.spawn(sleep_for(15ms), "void_member");
    co_return co_await group.wait();
  }(&log));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(log.ended.size(), 5u);
  EXPECT_TRUE(log.cancelled.empty());
}

// Ends by exception instead of an error value; the group has to turn that into an Error whose text
// carries the what() string.
asio::awaitable<std::expected<void, Error>> throwing_member() {
  co_await sleep_for(5ms);
  throw std::runtime_error("oops");
}

// The context becomes the outer text, and the LinkError stays below it as the cause, visible in
// full_text().
asio::awaitable<std::expected<void, Error>> failing_with_context() {
  co_await sleep_for(5ms);
  co_return std::unexpected(Error::from(LinkError{4}).context("Sending settings"));
}

TEST(TaskGroup, ErrorTexts) {
  struct Case {
    const char* name;
    // A function pointer instead of an awaitable, because an awaitable can be awaited only once
    // and cannot be copied. Each case makes its own inside its own group.
    asio::awaitable<std::expected<void, Error>> (*make)();
    const char* text;
    const char* full_text;
  };
  const Case cases[] = {
      {"thrower", &throwing_member, "Task thrower failed with an exception: oops",
       "Task thrower failed with an exception: oops"},
      {"", &throwing_member, "Task failed with an exception: oops", "Task failed with an exception: oops"},
      {"ctx", &failing_with_context, "Sending settings", "Sending settings: LinkError: 4"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto result = run_async(io, [](const Case* cc) -> asio::awaitable<std::expected<void, Error>> {
      TaskGroup group(co_await asio::this_coro::executor);
      // The name becomes part of the text for exceptions only: "Task thrower failed ...", or "Task
      // failed ..." when it is empty. An error value, as in "ctx", keeps its text without the task
      // name.
      group.spawn(cc->make(), cc->name);
      co_return co_await group.wait();
    }(&c));
    ASSERT_TRUE(result) << c.name;
    ASSERT_FALSE(*result) << c.name;
    EXPECT_EQ(result->error().text(), c.text);
    EXPECT_EQ(result->error().full_text(), c.full_text);
    // Formatting an Error prints the outermost text, not the chain: "Sending settings" without
    // "LinkError: 4".
    EXPECT_EQ(fmt::format("{}", result->error()), c.text);
  }
}

// Cancellation from outside must pass through wait() to the members, and the waiter may finish
// only after they have ended.
TEST(TaskGroup, CancellingTheWaiterCancelsEveryMemberFirst) {
  asio::io_context io;
  Log log;
  // The coroutine is bound to this signal's slot, so the signal has to outlive it.
  asio::cancellation_signal cancel;
  auto outcome = vardel::testing::spawn(
      io,
      [](Log* l) -> asio::awaitable<std::expected<void, Error>> {
        TaskGroup group(co_await asio::this_coro::executor);
        group.spawn(member(l, "a", 10s, 0), "a");
        group.spawn(member(l, "b", 10s, 0), "b");
        co_return co_await group.wait();
      }(&log),
      cancel.slot());
  // Gives both members time to reach their 10 s sleeps; cancelling earlier would not show that
  // running members are stopped.
  vardel::testing::run_for(io, 20ms);
  ASSERT_FALSE(outcome->finished);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return outcome->finished; }));
  // The waiter ends with operation_aborted, not with the LinkError 99 that the cancelled members
  // return.
  EXPECT_TRUE(vardel::testing::is_operation_aborted(outcome->error));
  EXPECT_EQ(log.cancelled.size(), 2u);
  EXPECT_EQ(log.ended.size(), 2u);
}

TEST(Error, ChainAndTypedSource) {
  const Error plain("Unable to initialize connection with Redis... is the container running?");
  // An error made from a plain text has no typed source, so the lookup gives null.
  EXPECT_EQ(plain.get_if<LinkError>(), nullptr);
  const Error wrapped = Error::from(LinkError{5}).context("inner").context("outer");
  EXPECT_EQ(wrapped.text(), "outer");
  // Each context() goes in front, so the chain runs from the last one added to the original error.
  // The typed lookup below still finds the LinkError beneath both contexts.
  EXPECT_EQ(wrapped.chain(), (std::vector<std::string>{"outer", "inner", "LinkError: 5"}));
  EXPECT_EQ(wrapped.full_text(), "outer: inner: LinkError: 5");
  ASSERT_NE(wrapped.get_if<LinkError>(), nullptr);
  EXPECT_EQ(wrapped.get_if<LinkError>()->code, 5);
  // The lookup goes by the type of the source: LinkError holds an int, but that does not count.
  EXPECT_EQ(wrapped.get_if<int>(), nullptr);
  // from() takes its text from the kind of source: message() for an error code, what() for an
  // exception, the string itself for a string.
  EXPECT_EQ(Error::from(std::make_error_code(std::errc::timed_out)).text(),
            std::make_error_code(std::errc::timed_out).message());
  EXPECT_EQ(Error::from(std::runtime_error("what text")).text(), "what text");
  EXPECT_EQ(Error::from(std::string("plain text")).text(), "plain text");
  EXPECT_EQ(Error::from(wrapped).text(), "outer");  // no double wrapping
}

}  // namespace
