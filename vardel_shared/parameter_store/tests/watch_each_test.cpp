// labels: integration parameter_store
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "async/select.hpp"
#include "parameter_store/parameter_store.hpp"
#include "parameter_store/tests/async_test_support.hpp"
#include "parameter_store/watch_each.hpp"
#include "tasks/task_group.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"

namespace watch_each_test {

namespace asio = boost::asio;
namespace async = vardel::async;
using namespace vardel::parameter_store;
using vardel::log::Level;
using vardel::test_support::run_async;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using namespace std::chrono_literals;
using Pair = std::tuple<MemberRead<std::string>, MemberRead<bool>>;

// What one member arrived as: its value, or why it has none.
std::string why(const MemberError& error) { return error.missing() ? "<none>" : "<json>"; }
std::string shown(const MemberRead<std::string>& member) { return member ? *member : why(member.error()); }
std::string shown(const MemberRead<bool>& member) { return member ? (*member ? "true" : "false") : why(member.error()); }
std::string shown(const std::optional<Pair>& pair) {
  if (!pair) return "nothing";
  return shown(std::get<0>(*pair)) + " " + shown(std::get<1>(*pair));
}

// The result's index follows the order of the arguments: 0 is the handle and 1 the deadline, which
// becomes nullopt and so "nothing" in shown().
asio::awaitable<std::optional<Pair>> recv_within(WatcherHandle<Pair>* handle, std::chrono::milliseconds limit) {
  auto got = co_await async::select(async::SelectPolicy::FixedPriority, *handle, async::Deadline::after(limit));
  if (got.index() == 0) co_return std::get<0>(std::move(got));
  co_return std::nullopt;
}

// Counts every Error event of the target, whatever its text, so the zero expected at the end also
// rules out errors that have nothing to do with a watcher.
std::size_t failed_watcher_errors(const LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& e : logs.events_for("parameter_store")) n += e.level == Level::Error ? 1 : 0;
  return n;
}

// Absent, undecodable and good members each arrive as themselves, after every change of either key;
// a plain pair would have delivered nothing until both decode.
asio::awaitable<void> members_arrive_on_their_own(std::string url, RedisServer* redis, LogCapture* logs) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store.has_value());
  auto data = co_await store->start_watching();
  CO_ASSERT_TRUE(data.has_value());
  async::TaskGroup group(co_await asio::this_coro::executor);
  // The loop has to run beside the test body, because the body awaits values that only the loop's
  // reads can deliver.
  group.spawn(store->run_watchers(std::move(*data), lookup_parameter), "run_watchers");

  const Each keys{params::ASSET_SERIAL, params::BEACONHAND_ENABLED};
  auto watch = store->get_watch(keys);
  CO_ASSERT_TRUE(watch.has_value());
  // Neither key has been written yet, and still a first pair arrives: absence is itself a
  // delivered state here.
  EXPECT_EQ(shown(co_await recv_within(&*watch, 5s)), "<none> <none>");
  redis->command({"SET", "BEACONHAND_ENABLED", "true"});
  EXPECT_EQ(shown(co_await recv_within(&*watch, 5s)), "<none> true");
  redis->command({"SET", "ASSET_SERIAL", "not json"});
  EXPECT_EQ(shown(co_await recv_within(&*watch, 5s)), "<json> true");
  redis->command({"SET", "ASSET_SERIAL", R"("SN-42")"});
  EXPECT_EQ(shown(co_await recv_within(&*watch, 5s)), "SN-42 true");
  // 7 is valid JSON but no bool, so the member has a value that does not decode; why() shows
  // everything that is not missing as "<json>".
  redis->command({"SET", "BEACONHAND_ENABLED", "7"});
  EXPECT_EQ(shown(co_await recv_within(&*watch, 5s)), "SN-42 <json>");
  redis->command({"DEL", "ASSET_SERIAL"});
  EXPECT_EQ(shown(co_await recv_within(&*watch, 5s)), "<none> <json>");
  // Five of the six pairs above held a member without a value, and none of them may have been
  // logged as a failed watcher.
  EXPECT_EQ(failed_watcher_errors(*logs), 0u);

  // The loop runs until its connection closes, so waiting for the group first would never return.
  store->client().close();
  co_await group.wait();
}

TEST(WatchEach, AbsentAndUndecodableMembersArriveAsTheirOwnErrors) {
  RedisServer redis;
  LogCapture logs;
  run_async(members_arrive_on_their_own, redis.url(), &redis, &logs);
}

}  // namespace watch_each_test
