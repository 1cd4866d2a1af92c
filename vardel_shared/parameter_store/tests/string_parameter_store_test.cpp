// labels: integration parameter_store
// cost: 15
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/select.hpp"
#include "tasks/task_group.hpp"
#include "parameter_store/string_parameter_store.hpp"
#include "parameter_store/tests/async_test_support.hpp"
#include "testing/fake_resp3_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"

namespace asio = boost::asio;
namespace async = vardel::async;
// Inside the namespace under test: its names win over another test file's in a unity batch.
namespace vardel::parameter_store::string_parameter_store {

using vardel::log::Level;
using vardel::parameter_store::resp3::Client;
using vardel::test_support::run_async;
using vardel::test_support::sleep_for;
using vardel::testing::FakeResp3Server;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using namespace std::chrono_literals;

namespace {

// Log target by which the captures below pick out events. It has to equal the target the store
// logs under, or the counts come out as zero.
constexpr std::string_view kTarget = "parameter_store::string_parameter_store";

// Keeps a store together with the task group running its watchers. Members are destroyed in
// reverse order, so the group goes before the store.
struct Watching {
  StringParameterStore store;
  std::unique_ptr<async::TaskGroup> group;
};

// Connects, switches watching on and leaves the watcher loop running in the background. A failure
// is recorded here and returned as nullopt, so callers must test the result before using it.
asio::awaitable<std::optional<Watching>> start_watching(std::string url) {
  auto store = co_await StringParameterStore::from_url(url);
  if (!store) {
    ADD_FAILURE() << store.error().display();
    co_return std::nullopt;
  }
  auto data = co_await store->start_watching();
  if (!data) {
    ADD_FAILURE() << data.error().display();
    co_return std::nullopt;
  }
  // Held through a pointer so that the group stays at one address while the Watching that owns it
  // is moved out to the caller.
  auto group = std::make_unique<async::TaskGroup>(co_await asio::this_coro::executor);
  group->spawn(store->run_watchers(std::move(*data)), "run_watchers");
  co_return Watching{std::move(*store), std::move(group)};
}

// Closing the client is what makes the watcher loop finish, so it has to come before the wait. A
// loop that ends with an error instead of returning normally fails the test.
asio::awaitable<void> stop(Watching& w) {
  w.store.client().close();
  auto ended = co_await w.group->wait();
  EXPECT_TRUE(ended.has_value());
}

// Every pair that arrives until the handle has been quiet for `quiet`. The first `at_least` pairs
// are awaited for up to 20 s each, not `quiet`: on a busy machine a read can take longer than that.
asio::awaitable<std::vector<Item>> drain(WatcherHandle* handle, std::chrono::milliseconds quiet,
                                         std::size_t at_least = 0) {
  std::vector<Item> items;
  for (;;) {
    // With at_least 2 and quiet 400ms, the first two waits last up to 20 s and later ones 400 ms.
    // The deadline is built anew for each pair, so the quiet period restarts after every arrival.
    const auto wait = items.size() < at_least ? std::chrono::milliseconds(20s) : quiet;
    auto got = co_await async::select(async::SelectPolicy::FixedPriority, *handle, async::Deadline::after(wait));
    // Index 1 means the deadline passed; an empty value at index 0 means the handle yielded no
    // pair. Both end the drain, so the result can hold fewer than `at_least` pairs and callers
    // have to check it.
    if (got.index() != 0 || !std::get<0>(got)) co_return items;
    items.push_back(std::move(*std::get<0>(got)));
  }
}

// Polls until `done` holds, for up to 20 s; says whether it did.
asio::awaitable<bool> eventually(const std::function<bool()>& done) {
  // 1000 rounds of 20 ms make the 20 s. The condition is evaluated once more after the loop, so a
  // change during the last sleep still counts.
  for (int i = 0; i < 1000 && !done(); ++i) co_await sleep_for(20ms);
  co_return done();
}

// A nullopt text stands for a name that has no value in Redis, which differs from an empty string.
Item item(std::string key, std::optional<std::string> text) { return Item{std::move(key), std::move(text)}; }

// Asks the server how many MGETs it has served, which shows reads that delivered nothing to a
// handle. Redis lists a command in these statistics only once it has been called, hence 0 when the
// entry is absent.
std::size_t mget_calls(RedisServer& redis) {
  const std::string info = redis.command({"INFO", "commandstats"});
  const auto at = info.find("cmdstat_mget:calls=");
  if (at == std::string::npos) return 0;
  // 19 is the length of "cmdstat_mget:calls=". From "cmdstat_mget:calls=3,usec=40" stoul starts at
  // the 3 and stops at the comma, giving 3.
  return std::stoul(info.substr(at + 19));
}

// Counts error events whose message starts with the watcher text; rfind with position 0 matches
// only at the beginning.
std::size_t failed_watcher_errors(const LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& e : logs.events_for(kTarget)) {
    if (e.level == Level::Error && e.message.rfind("Failed watcher WatcherCore { keys: ", 0) == 0) ++n;
  }
  return n;
}

// ---- against redis-server -------------------------------------------------------------------------

asio::awaitable<void> names_then_changes(std::string url) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  // The changes come from a second connection, so they reach the watcher as another client's
  // writes.
  auto other = co_await Client::connect(url);
  CO_ASSERT_TRUE(other.has_value());
  co_await other->command("SET", "WEIGHT_EMA", "812.5");
  // One name has a value and the other was never written. The missing one must still be delivered,
  // as nullopt, so that a reader can tell "absent" from "not read yet".
  auto watch = w->store.get_watch(parameter_list_to_hash_set({"WEIGHT_EMA", "NOT_WRITTEN_YET"}));
  CO_ASSERT_TRUE(watch.has_value());
  auto first = co_await drain(&*watch, 400ms, 2);
  // The pairs are expected in alphabetical order, not in the order of the list given above. The
  // 400 ms of quiet after them shows that no third pair follows.
  EXPECT_EQ(first, (std::vector<Item>{item("NOT_WRITTEN_YET", std::nullopt), item("WEIGHT_EMA", "812.5")}));
  // A change of one name delivers that name alone, raw (not decoded).
  co_await other->command("SET", "WEIGHT_EMA", "not json at all");
  auto one = co_await drain(&*watch, 400ms, 1);
  EXPECT_EQ(one, (std::vector<Item>{item("WEIGHT_EMA", "not json at all")}));
  // A deletion counts as a change too and arrives as the name with nullopt.
  co_await other->command("DEL", "WEIGHT_EMA");
  auto gone = co_await drain(&*watch, 400ms, 1);
  EXPECT_EQ(gone, (std::vector<Item>{item("WEIGHT_EMA", std::nullopt)}));
  co_await stop(*w);
}

// Compares the server's MGET count with what the handle yields, because a needless read that
// delivers nothing would not show on the handle alone.
asio::awaitable<void> pause_and_resume(std::string url, RedisServer* redis) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  auto other = co_await Client::connect(url);
  CO_ASSERT_TRUE(other.has_value());
  co_await other->command("MSET", "A", "1", "B", "1");
  auto watch = w->store.get_watch(parameter_list_to_hash_set({"A", "B"}));
  CO_ASSERT_TRUE(watch.has_value());
  // The initial read has to be finished before the count below is taken, or it would be mistaken
  // for a read caused by resuming.
  EXPECT_EQ((co_await drain(&*watch, 300ms, 2)).size(), 2u);

  // Resuming a watcher with nothing pending reads nothing.
  const std::size_t before = mget_calls(*redis);
  watch->set_paused(true);
  watch->set_paused(false);
  EXPECT_TRUE((co_await drain(&*watch, 300ms)).empty());
  EXPECT_EQ(mget_calls(*redis), before);

  // Paused: two changes of A are collected, not read.
  watch->set_paused(true);
  co_await other->command("SET", "A", "2");
  // The gap gives the first change time to reach the paused watcher before the second is made.
  co_await sleep_for(100ms);
  co_await other->command("SET", "A", "3");
  EXPECT_TRUE((co_await drain(&*watch, 400ms)).empty());
  EXPECT_EQ(mget_calls(*redis), before);
  // Resumed: A is read at once, once, with no further change.
  watch->set_paused(false);
  auto resumed = co_await drain(&*watch, 400ms, 1);
  // The value is fetched on resuming, so the intermediate "2" is never seen, and the unchanged B
  // is not delivered.
  EXPECT_EQ(resumed, (std::vector<Item>{item("A", "3")}));
  EXPECT_EQ(mget_calls(*redis), before + 1);
  co_await stop(*w);
}

// Dropping a handle does not remove its watcher at once: the watcher lives on until a change of
// one of its names makes it try to deliver.
asio::awaitable<void> dropped_handle(std::string url, LogCapture* logs) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  auto other = co_await Client::connect(url);
  CO_ASSERT_TRUE(other.has_value());
  auto watch = w->store.get_watch(parameter_list_to_hash_set({"A"}));
  CO_ASSERT_TRUE(watch.has_value());
  // The first delivery is taken before the drop, so that the later SET is what causes the failing
  // one.
  EXPECT_EQ((co_await drain(&*watch, 300ms, 1)).size(), 1u);
  // A weak pointer observes the watcher's lifetime without extending it.
  std::weak_ptr<WatcherCore> watcher = watch->watcher();
  // Assigning an error to the expected destroys the handle it held. The error's text plays no part
  // in the test.
  watch = std::unexpected(StringParameterStoreError::join("dropped"));
  co_await sleep_for(200ms);
  // Nothing has changed in the 200 ms since the drop, so the watcher must still be there.
  EXPECT_FALSE(watcher.expired());
  co_await other->command("SET", "A", "2");
  // Waits at most 100 times 20 ms, that is 2 s, for the watcher to be released.
  for (int i = 0; i < 100 && !watcher.expired(); ++i) co_await sleep_for(20ms);
  EXPECT_TRUE(watcher.expired());
  // The delivery to the dropped handle is logged as one watcher failure, and the forgotten watcher
  // logs no more.
  EXPECT_EQ(failed_watcher_errors(*logs), 1u);
  co_await stop(*w);
}

// Three separate checks: a watch asked for before watching has started, a direct mget, and a
// client whose protocol cannot carry invalidations.
asio::awaitable<void> edges(std::string url) {
  auto store = co_await StringParameterStore::from_url(url);
  CO_ASSERT_TRUE(store.has_value());
  auto early = store->get_watch(parameter_list_to_hash_set({"A"}));
  CO_ASSERT_TRUE(!early.has_value());
  EXPECT_EQ(early.error().display(), "RedisError: Watchers aren't running!");

  co_await store->client().command("MSET", "X", "1", "Z", "\"z\"");
  // The names are out of order and Y is unset, so the result shows that values match the names by
  // position, with nullopt in the gap. Z keeps its quotes because values come back undecoded.
  const std::vector<std::string> names = {"Z", "Y", "X"};
  auto values = co_await store->mget(names);
  CO_ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::vector<std::optional<std::string>>{"\"z\"", std::nullopt, "1"}));

  // The protocol is forced through the URL. Connecting succeeds; the refusal comes only from
  // start_watching.
  auto old = co_await Client::connect(url + "?protocol=resp2");
  CO_ASSERT_TRUE(old.has_value());
  auto resp2 = StringParameterStore::from_client(*old);
  auto refused = co_await resp2.start_watching();
  CO_ASSERT_TRUE(!refused.has_value());
  EXPECT_EQ(refused.error().display(), "RedisError: Client tracking requires RESP3.");
}

asio::awaitable<void> empty_watcher_never_yields(std::string url) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  auto watch = w->store.get_watch(parameter_list_to_hash_set({}));
  CO_ASSERT_TRUE(watch.has_value());
  // Flushing invalidates every key at once, which is the broadest change there is. A watcher
  // without names has nothing to read even then.
  co_await w->store.client().command("FLUSHALL");
  EXPECT_TRUE((co_await drain(&*watch, 300ms)).empty());
  co_await stop(*w);
}

}  // namespace

TEST(StringParameterStore, DeliversEveryNameThenOnlyTheNamesThatChange) {
  RedisServer redis;
  run_async(names_then_changes, redis.url());
}

TEST(StringParameterStore, PauseCollectsChangesAndResumeReadsThemOnce) {
  RedisServer redis;
  run_async(pause_and_resume, redis.url(), &redis);
}

// The log capture is created before the coroutine runs, so that it sees the store's messages from
// the first connection on.
TEST(StringParameterStore, DroppedHandleIsForgottenAtTheNextChange) {
  RedisServer redis;
  LogCapture logs(Level::Info);
  run_async(dropped_handle, redis.url(), &logs);
}

TEST(StringParameterStore, RegistrationMgetAndTracking) {
  RedisServer redis;
  LogCapture logs(Level::Info);
  run_async(edges, redis.url());
  // The body opens two connections, yet one line is expected: the second is made through
  // Client::connect and speaks RESP2.
  EXPECT_EQ(logs.count(Level::Info, kTarget, "Connected to redis, protocol version RESP3"), 1u);
}

TEST(StringParameterStore, WatcherOfNoNamesNeverYields) {
  RedisServer redis;
  run_async(empty_watcher_never_yields, redis.url());
}

// A repeated name collapses: B, A, B becomes the set of A and B.
TEST(StringParameterStore, ListToSet) {
  EXPECT_EQ(parameter_list_to_hash_set({"B", "A", "B"}), (KeySet{"A", "B"}));
  EXPECT_TRUE(parameter_list_to_hash_set({}).empty());
}

TEST(StringParameterStoreError, DisplayTexts) {
  using vardel::parameter_store::resp3::ClientError;
  // The prefixes nest: the store's "RedisError: " comes before the client error's own "I/O error:
  // ".
  EXPECT_EQ(StringParameterStoreError::redis(ClientError(ClientError::Kind::Io, "reset")).display(),
            "RedisError: I/O error: reset");
  EXPECT_EQ(StringParameterStoreError::send(item("A", "1")).display(), "SendError: channel closed");
  // The debug text includes the undelivered item, while the display text above leaves it out.
  EXPECT_EQ(StringParameterStoreError::send(item("A", "1")).debug(), "SendError((\"A\", Some(\"1\")))");
  EXPECT_EQ(StringParameterStoreError::join("x").display(), "JoinError: x");
  EXPECT_EQ(StringParameterStoreError::recv(async::RecvError::closed()).display(), "RecvError: channel closed");
  EXPECT_EQ(StringParameterStoreError::json(vardel::utils::JsonError("bad")).display(), "JsonError: bad");
}

// ---- against the scripted peer ----------------------------------------------------------------------

namespace {

// MGET from a map; the next MGETs can be made to fail with an error reply.
class FakeKeys {
 public:
  // The callback captures this object's address, so the object must stay in place while the server
  // takes commands.
  explicit FakeKeys(FakeResp3Server& server) {
    server.on_command([this](const std::vector<std::string>& argv) { return answer(argv); });
  }
  // Only changes the map. The client learns of it when the test also sends an invalidation for the
  // key.
  void put(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    values_[key] = value;
  }
  // The next n MGETs fail and later ones are answered normally. Reads turned away by refuse_all do
  // not use up this count.
  void fail_mgets(int n) {
    std::lock_guard lock(mu_);
    failures_ = n;
  }
  // Every MGET is refused the way a server that is still loading its data set refuses it.
  void refuse_all(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_all_ = refuse;
  }
  // Returns a copy made under the lock, so a test can inspect it while further commands are
  // recorded.
  std::vector<std::vector<std::string>> mgets() const {
    std::lock_guard lock(mu_);
    return mgets_;
  }
  // Builds a RESP3 push of two elements: the word "invalidate" (10 bytes) and an array of one key.
  // For "A" it ends in "*1\r\n$1\r\nA\r\n". The key is preceded by its byte length, so it may hold
  // arbitrary bytes.
  static std::string invalidate(const std::string& key) {
    return ">2\r\n$10\r\ninvalidate\r\n*1\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n";
  }

 private:
  std::string answer(const std::vector<std::string>& argv) {
    std::lock_guard lock(mu_);
    if (argv[0] != "MGET") return FakeResp3Server::default_reply(argv);
    // Recorded before any refusal, without the command name, so the tests' read counts include
    // failed reads.
    mgets_.emplace_back(argv.begin() + 1, argv.end());
    if (refuse_all_) return "-LOADING Redis is loading the dataset in memory\r\n";
    if (failures_ > 0) {
      --failures_;
      return "-ERR boom\r\n";
    }
    // One entry per requested key, in request order. With A set to "1" and B missing, the reply is
    // "*2\r\n$1\r\n1\r\n_\r\n", where "_" is the RESP3 null.
    std::string out = "*" + std::to_string(argv.size() - 1) + "\r\n";
    for (std::size_t i = 1; i < argv.size(); ++i) {
      auto it = values_.find(argv[i]);
      out += it == values_.end() ? "_\r\n" : "$" + std::to_string(it->second.size()) + "\r\n" + it->second + "\r\n";
    }
    return out;
  }

  // Guards all the fields below, which the tests and the server's callback both use; mutable so
  // that the const mgets() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::vector<std::vector<std::string>> mgets_;
  int failures_ = 0;
  bool refuse_all_ = false;
};

asio::awaitable<void> failed_read_keeps_watcher(std::string url, FakeResp3Server* server, FakeKeys* fake,
                                                LogCapture* logs) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  auto watch = w->store.get_watch(parameter_list_to_hash_set({"A", "B"}));
  CO_ASSERT_TRUE(watch.has_value());
  auto first = co_await drain(&*watch, 300ms, 2);
  EXPECT_EQ(first, (std::vector<Item>{item("A", "1"), item("B", "1")}));

  // A changes, and its read fails.
  fake->fail_mgets(1);
  fake->put("A", "2");
  // Sent last, because the push triggers the read: the failure and the new value must already be
  // in place when that read arrives.
  server->send(FakeKeys::invalidate("A"));
  EXPECT_TRUE(co_await eventually([&] { return failed_watcher_errors(*logs) >= 1; }));
  // Besides showing that nothing was delivered, these 300 ms give an immediate retry time to
  // appear in the counts checked next.
  EXPECT_TRUE((co_await drain(&*watch, 300ms)).empty());
  EXPECT_EQ(failed_watcher_errors(*logs), 1u);
  bool named_the_error = false;
  for (const auto& e : logs->events_for(kTarget)) {
    if (e.message.find(": RedisError: ERR boom") != std::string::npos) named_the_error = true;
  }
  EXPECT_TRUE(named_the_error);
  // Not retried in a loop on its own failure ...
  EXPECT_EQ(fake->mgets().size(), 2u);
  // ... but at the next event, together with what changed since: A is still owed.
  fake->put("B", "2");
  // Only B is invalidated here. That A is read as well shows that the failed read left it pending.
  server->send(FakeKeys::invalidate("B"));
  auto recovered = co_await drain(&*watch, 300ms, 2);
  EXPECT_EQ(recovered, (std::vector<Item>{item("A", "2"), item("B", "2")}));
  EXPECT_EQ(fake->mgets().back(), (std::vector<std::string>{"A", "B"}));
  // And it keeps being recorded afterwards.
  fake->put("A", "3");
  server->send(FakeKeys::invalidate("A"));
  auto later = co_await drain(&*watch, 300ms, 1);
  EXPECT_EQ(later, (std::vector<Item>{item("A", "3")}));
  co_await stop(*w);
}

// Two watchers while the server refuses every read for five seconds: each is retried on its own
// growing pause (about four reads in those seconds), never re-armed by the other's failure, and
// both deliver once the server answers.
asio::awaitable<void> refused_reads_back_off(std::string url, FakeKeys* fake, LogCapture* logs) {
  // Set before the store connects, so that the watchers' very first reads are already refused.
  fake->refuse_all(true);
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  // One name per watcher lets the recorded MGETs be attributed by their key list further down.
  auto watch_a = w->store.get_watch(parameter_list_to_hash_set({"A"}));
  auto watch_b = w->store.get_watch(parameter_list_to_hash_set({"B"}));
  CO_ASSERT_TRUE(watch_a.has_value() && watch_b.has_value());
  co_await sleep_for(5s);
  fake->refuse_all(false);
  std::vector<Item> a;
  std::vector<Item> b;
  // One deadline for the whole loop, not one per pair. If a read is refused at 3 s, the next comes
  // at about 7 s, well within these 30 s.
  const auto give_up = async::Clock::now() + 30s;
  while ((a.empty() || b.empty()) && async::Clock::now() < give_up) {
    auto got = co_await async::select(async::SelectPolicy::FixedPriority, *watch_a, *watch_b, async::Deadline(give_up));
    if (got.index() == 0 && std::get<0>(got)) a.push_back(*std::get<0>(got));
    if (got.index() == 1 && std::get<1>(got)) b.push_back(*std::get<1>(got));
  }
  EXPECT_EQ(a, (std::vector<Item>{item("A", "1")}));
  EXPECT_EQ(b, (std::vector<Item>{item("B", "1")}));
  std::size_t reads_a = 0;
  std::size_t reads_b = 0;
  // Only two watchers exist, so a list other than {"A"} belongs to the second one.
  for (const auto& keys : fake->mgets()) (keys == std::vector<std::string>{"A"} ? reads_a : reads_b)++;
  // Refused at 0, 1, 3 s and (perhaps) 7 s; accepted at the next retry.
  EXPECT_GE(reads_a, 3u);
  // Refusals at 0, 1 and 3 s and success at 7 s make four reads. The range allows for timing, but
  // not for a loop without pauses.
  EXPECT_LE(reads_a, 6u);
  EXPECT_GE(reads_b, 3u);
  EXPECT_LE(reads_b, 6u);
  // Per watcher one ERROR line as worded; its further refusals are counted, and the count is
  // written when the read succeeds (the return to normal), not a line per refused read.
  const auto tally = logs->tally(Level::Error, kTarget, "Failed watcher WatcherCore { keys: ");
  EXPECT_EQ(tally.written, 2u);
  EXPECT_EQ(tally.count_lines, 2u);
  // Each watcher's last read succeeded, so two reads were not failures: with four reads each, 4 +
  // 4 - 2 = 6 occurrences.
  EXPECT_EQ(tally.occurrences(), reads_a + reads_b - 2);
  co_await stop(*w);
}

asio::awaitable<void> lag_and_odd_keys(std::string url, FakeResp3Server* server, FakeKeys* fake) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  auto watch = w->store.get_watch(parameter_list_to_hash_set({"A", "B"}));
  CO_ASSERT_TRUE(watch.has_value());
  EXPECT_EQ((co_await drain(&*watch, 300ms, 2)).size(), 2u);
  // A key that is not UTF-8 is skipped; the loop goes on.
  server->send(FakeKeys::invalidate(std::string("\xff\xfe", 2)));
  EXPECT_TRUE((co_await drain(&*watch, 200ms)).empty());
  // The pushes name a key nobody watches and go out in one send, so that the loop falls behind.
  // Any pairs that follow can therefore come only from the reread after a lag.
  std::string flood;
  for (int i = 0; i < 3000; ++i) flood += FakeKeys::invalidate("UNWATCHED");
  server->send(flood);
  // Every name of every watcher is read again (once per lag: the flood may come in more reads).
  auto again = co_await drain(&*watch, 400ms, 2);
  EXPECT_GE(again.size(), 2u);
  // Each reread delivers both names, so the total is even: two lags give four pairs. The values
  // are unchanged and are delivered all the same.
  EXPECT_EQ(again.size() % 2, 0u);
  for (std::size_t i = 0; i + 1 < again.size(); i += 2) {
    EXPECT_EQ(again[i], item("A", "1"));
    EXPECT_EQ(again[i + 1], item("B", "1"));
  }
  (void)fake;
  co_await stop(*w);
}

asio::awaitable<void> closed_stream(std::string url, FakeResp3Server* server) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  // The heartbeat in a group of its own: in one group, whichever of the two noticed the close
  // first would cancel the other before it could show its own reaction.
  async::TaskGroup beating(co_await asio::this_coro::executor);
  beating.spawn(w->store.run_heartbeat(100ms), "run_heartbeat");
  // Leaves room for about two heartbeats at 100 ms, so the heartbeat is already running when the
  // connection goes away.
  co_await sleep_for(250ms);
  server->close_connection();
  // A closed stream is a normal end for the watcher loop, whereas the heartbeat below must report
  // it as an error.
  auto watching_ended = co_await w->group->wait();
  EXPECT_TRUE(watching_ended.has_value()) << watching_ended.error().full_text();
  auto beating_ended = co_await beating.wait();
  CO_ASSERT_TRUE(!beating_ended.has_value());
  // The group's error can hold different types; a null pointer here means it was not the store's
  // own error.
  const auto* error = beating_ended.error().get_if<StringParameterStoreError>();
  CO_ASSERT_TRUE(error != nullptr);
  EXPECT_EQ(error->kind(), StringParameterStoreError::Kind::RedisError);
}

}  // namespace

TEST(StringParameterStoreFake, FailedReadKeepsTheWatcherAndRetriesAtTheNextEvent) {
  FakeResp3Server server;
  FakeKeys fake(server);
  // The values are set before the run, so that the first read finds both names.
  fake.put("A", "1");
  fake.put("B", "1");
  LogCapture logs(Level::Info);
  run_async(failed_read_keeps_watcher, server.url(), &server, &fake, &logs);
}

TEST(StringParameterStoreFake, RefusedReadsRetryOnTheirOwnGrowingPause) {
  FakeResp3Server server;
  FakeKeys fake(server);
  fake.put("A", "1");
  fake.put("B", "1");
  LogCapture logs(Level::Info);
  run_async(refused_reads_back_off, server.url(), &fake, &logs);
}

TEST(StringParameterStoreFake, LagRereadsEveryNameAndOddKeysAreSkipped) {
  FakeResp3Server server;
  FakeKeys fake(server);
  fake.put("A", "1");
  fake.put("B", "1");
  LogCapture logs(Level::Info);
  run_async(lag_and_odd_keys, server.url(), &server, &fake);
  // At least one, since the flood may make the loop lag more than once.
  EXPECT_GE(logs.count(Level::Warn, kTarget, "Lagged. Invalidating everything."), 1u);
}

// No key map is needed, because this test never asks for a watch and the server's default replies
// are enough.
TEST(StringParameterStoreFake, ClosedStreamEndsTheLoopAndTheHeartbeatFails) {
  FakeResp3Server server;
  LogCapture logs(Level::Info);
  run_async(closed_stream, server.url(), &server);
  EXPECT_EQ(logs.count(Level::Warn, kTarget, "Closed. Invalidations watcher stopping."), 1u);
  bool warned = false;
  for (const auto& e : logs.events_for(kTarget)) {
    // Searched for anywhere in the message, since other text comes before the colon.
    if (e.level == Level::Warn && e.message.find(": Heartbeat ping failed with error: ") != std::string::npos) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

}  // namespace vardel::parameter_store::string_parameter_store
