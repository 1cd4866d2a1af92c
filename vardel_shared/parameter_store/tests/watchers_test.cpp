// labels: integration parameter_store
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "async/select.hpp"
#include "tasks/task_group.hpp"
#include "parameter_store/parameter_store.hpp"
#include "parameter_store/tests/async_test_support.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/fake_resp3_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace watchers_test {

namespace asio = boost::asio;
namespace async = vardel::async;
using namespace vardel::parameter_store;
using vardel::log::Level;
using vardel::test_support::run_async;
using vardel::test_support::sleep_for;
using vardel::testing::FakeResp3Server;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using namespace std::chrono_literals;

namespace {

// A store whose watcher loop runs in a task group of the test body.
struct Watching {
  // Declared before the group, so it is destroyed after it: members go in reverse order, and the
  // loop's group is gone before the store is.
  ParameterStore store;
  // Held by pointer so that the group keeps its address while Watching is moved into the optional
  // and out to the caller.
  std::unique_ptr<async::TaskGroup> group;
};

// Gives nullopt after recording the failure with its text, so callers only need to assert that a
// value came back. start_watching() must come before run_watchers(), which consumes the data it
// returns.
asio::awaitable<std::optional<Watching>> start_watching(std::string url) {
  auto store = co_await ParameterStore::from_url(url);
  if (!store) {
    ADD_FAILURE() << store.error().display();
    co_return std::nullopt;
  }
  auto data = co_await store->start_watching();
  if (!data) {
    ADD_FAILURE() << data.error().display();
    co_return std::nullopt;
  }
  auto group = std::make_unique<async::TaskGroup>(co_await asio::this_coro::executor);
  // The loop is spawned from the local store, which is moved into the result right after, so
  // run_watchers() has to work on state that survives that move.
  group->spawn(store->run_watchers(std::move(*data), lookup_parameter), "run_watchers");
  co_return Watching{std::move(*store), std::move(group)};
}

// Ends the loop the way a program sees it end: the invalidation stream closes.
asio::awaitable<void> stop(Watching& w) {
  // The close must come before the wait, because the loop returns only once its stream has ended.
  // A loop that ends this way gives the group a value, not an error.
  w.store.client().close();
  auto ended = co_await w.group->wait();
  EXPECT_TRUE(ended.has_value()) << (ended ? "" : ended.error().text());
}

// The next value within `limit`, or nothing.
template <class V>
asio::awaitable<std::optional<V>> recv_within(WatcherHandle<V>* handle, std::chrono::milliseconds limit) {
  // A timeout does not use up the handle: several tests first wait in vain and then receive from
  // the same one. A limit of 5 s is only an upper bound, while a wait that expects nothing always
  // takes its full time.
  auto got = co_await async::select(async::SelectPolicy::FixedPriority, *handle, async::Deadline::after(limit));
  if (got.index() == 0) co_return std::get<0>(std::move(got));
  co_return std::nullopt;
}

// rfind(prefix, 0) == 0 tests that the message starts with the prefix. Other errors of the same
// target are left out, so the tests can ask for an exact number of failed reads that were written
// to the log.
std::size_t failed_watcher_errors(const LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& e : logs.events_for("parameter_store")) {
    if (e.level == Level::Error && e.message.rfind("Failed watcher WatcherCore { keys: ", 0) == 0) ++n;
  }
  return n;
}

// ---- against redis-server -------------------------------------------------------------------------

asio::awaitable<void> new_watch_delivers_current_value_once(std::string url) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  auto other = co_await ParameterStore::from_url(url);  // another program
  CO_ASSERT_TRUE(other.has_value());
  // Written before the watch exists, so the first delivery shows that registering alone is enough
  // to bring the current value.
  co_await other->set(params::WEIGHT_EMA, 812.5f);
  auto watch = w->store.get_watch(params::WEIGHT_EMA);
  CO_ASSERT_TRUE(watch.has_value());
  auto first = co_await recv_within(&*watch, 5s);
  CO_ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 812.5f);
  // With no write in between, a second delivery would mean that the first read was reported twice.
  auto again = co_await recv_within(&*watch, 300ms);
  EXPECT_FALSE(again.has_value());
  // A change by another program arrives; so does a rewrite of the same value.
  co_await other->set(params::WEIGHT_EMA, 813.0f);
  auto changed = co_await recv_within(&*watch, 5s);
  EXPECT_EQ(changed, std::optional<float>(813.0f));
  // Redis invalidates a key on every write, not only when the value differs, and the watcher does
  // not compare either: 813 after 813 is delivered again.
  co_await other->set(params::WEIGHT_EMA, 813.0f);
  auto same = co_await recv_within(&*watch, 5s);
  EXPECT_EQ(same, std::optional<float>(813.0f));
  co_await stop(*w);
}

asio::awaitable<void> missing_key_waits_for_its_first_write(std::string url, LogCapture* logs) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  auto watch = w->store.get_watch(params::ASSET_SERIAL);
  CO_ASSERT_TRUE(watch.has_value());
  // The first read finds no key. That yields no value for the handle, only the single logged
  // failure counted below.
  auto nothing = co_await recv_within(&*watch, 400ms);
  EXPECT_FALSE(nothing.has_value());
  EXPECT_EQ(failed_watcher_errors(*logs), 1u);
  auto other = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(other.has_value());
  co_await other->set(params::ASSET_SERIAL, std::string("SN-42"));
  auto first = co_await recv_within(&*watch, 5s);
  EXPECT_EQ(first, std::optional<std::string>("SN-42"));
  // Still 1: the read after the write succeeded, and waiting for the key did not retry and log in
  // the meantime.
  EXPECT_EQ(failed_watcher_errors(*logs), 1u);
  co_await stop(*w);
}

asio::awaitable<void> own_writes_come_back(std::string url) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  // Set through the watching store itself, not through a second client as in the tests above, so
  // the invalidation has to come back to the connection that made the change.
  co_await w->store.set(params::MCU_RESET, false);
  auto watch = w->store.get_watch(params::MCU_RESET);
  CO_ASSERT_TRUE(watch.has_value());
  auto first = co_await recv_within(&*watch, 5s);
  EXPECT_EQ(first, std::optional<bool>(false));
  co_await w->store.set(params::MCU_RESET, true);
  auto own = co_await recv_within(&*watch, 5s);
  EXPECT_EQ(own, std::optional<bool>(true));
  // A tuple watch sees its members' own writes too, in tuple order.
  auto pair = w->store.get_watch(std::tuple{params::MCU_RESET, params::LOADCELL_COUNT});
  CO_ASSERT_TRUE(pair.has_value());
  co_await w->store.set(params::LOADCELL_COUNT, 8);
  std::optional<std::tuple<bool, std::int32_t>> latest;
  // LOADCELL_COUNT is first written just above, so the pair's first read either fails or already
  // sees 8, depending on which comes first. Two rounds that keep the last value cover both orders;
  // a round that times out leaves the earlier value in place.
  for (int i = 0; i < 2; ++i) {
    auto got = co_await recv_within(&*pair, 2s);
    if (got) latest = got;
  }
  EXPECT_EQ(latest, (std::optional<std::tuple<bool, std::int32_t>>(std::tuple{true, 8})));
  co_await stop(*w);
}

asio::awaitable<void> two_quick_changes_deliver_only_the_second(std::string url) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  auto other = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(other.has_value());
  co_await other->set(params::PTO_SPEED, 1.0f);
  auto watch = w->store.get_watch(params::PTO_SPEED);
  CO_ASSERT_TRUE(watch.has_value());
  // Takes the initial 1.0 out of the handle, so that whatever try_recv() finds later comes from
  // the two changes.
  CO_ASSERT_TRUE((co_await recv_within(&*watch, 5s)).has_value());
  // The sign that both changes reached the watcher: a later change of another parameter, whose
  // invalidation comes after theirs on the store's connection, arrives on its own watch.
  co_await other->set(params::FOLD_ANGLE, 1.0f);
  auto sign = w->store.get_watch(params::FOLD_ANGLE);
  CO_ASSERT_TRUE(sign.has_value());
  // The sign's own initial value is taken here too, so that the next value on this watch can only
  // be the 2.0 that marks the end of the changes.
  CO_ASSERT_TRUE((co_await recv_within(&*sign, 5s)) == 1.0f);
  co_await other->set(params::PTO_SPEED, 2.0f);
  co_await other->set(params::PTO_SPEED, 3.0f);
  co_await other->set(params::FOLD_ANGLE, 2.0f);
  // The task is busy elsewhere while both changes arrive, until the sign came and the watcher of
  // PTO_SPEED, marked by then, finished its last read.
  CO_ASSERT_TRUE((co_await recv_within(&*sign, 5s)) == 2.0f);
  const WatcherRaw& raw = *watch->watcher();
  // Waits until no change is pending and no read is running, for at most 10 s (1000 rounds of 10
  // ms). The assertion after it tells a settled watcher from one that ran out of time.
  for (int i = 0; i < 1000 && (raw.invalid() || raw.updating()); ++i) co_await sleep_for(10ms);
  CO_ASSERT_TRUE(!raw.invalid() && !raw.updating());
  // try_recv() does not wait, so it shows exactly what the handle holds now. A queue of values
  // would give 2.0 first; here the newest has replaced it, and the second call finds nothing.
  auto got = watch->try_recv();
  CO_ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 3.0f);
  auto none = watch->try_recv();
  CO_ASSERT_TRUE(!none.has_value());
  EXPECT_TRUE(none.error().is_empty());
  co_await stop(*w);
}

asio::awaitable<void> flushall_rereads_every_watcher(std::string url, LogCapture* logs) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  auto other = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(other.has_value());
  // Parentheses pick the count constructor: one element of 3.0. Braces would make a list of two
  // elements, 1 and 3.
  const std::vector<float> gate(1, 3.0f);
  co_await other->set(std::tuple{params::FOLD_ANGLE, params::PIVOT_ANGLE, params::GATE_ANGLE}, {1.0f, 2.0f, gate});
  auto single = w->store.get_watch(params::FOLD_ANGLE);
  auto pair = w->store.get_watch(std::tuple{params::PIVOT_ANGLE, params::GATE_ANGLE});
  CO_ASSERT_TRUE(single.has_value() && pair.has_value());
  CO_ASSERT_TRUE((co_await recv_within(&*single, 5s)).has_value());
  CO_ASSERT_TRUE((co_await recv_within(&*pair, 5s)).has_value());
  // The baseline: both first reads succeeded, so the failures counted after the flush are all due
  // to it.
  EXPECT_EQ(failed_watcher_errors(*logs), 0u);
  // Redis reports a flush with one invalidation that carries null instead of keys, so the loop
  // cannot look up whom it concerns and has to re-read every watcher.
  auto flushed = co_await other->client().command("FLUSHALL");
  CO_ASSERT_TRUE(flushed.has_value());
  // Both are read again; with every key gone, both reads fail.
  for (int i = 0; i < 100 && failed_watcher_errors(*logs) < 2; ++i) co_await sleep_for(20ms);
  // Two lines for three lost keys: a failed read is logged per watcher, and the pair is one
  // watcher.
  EXPECT_EQ(failed_watcher_errors(*logs), 2u);
  // Still registered and tracked: the next write arrives.
  co_await other->set(params::FOLD_ANGLE, 9.0f);
  // Redis also tracks a key whose read found nothing, so the failed read after the flush is what
  // makes this write arrive.
  auto after = co_await recv_within(&*single, 5s);
  EXPECT_EQ(after, std::optional<float>(9.0f));
  co_await stop(*w);
}

asio::awaitable<void> dropped_handle_is_forgotten_at_next_change(std::string url) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  co_await w->store.set(params::HSA_ENABLED, true);
  auto watch = w->store.get_watch(params::HSA_ENABLED);
  CO_ASSERT_TRUE(watch.has_value());
  CO_ASSERT_TRUE((co_await recv_within(&*watch, 5s)).has_value());
  // A weak reference observes the watcher without keeping it alive, so expired() turns true as
  // soon as the last owner lets go.
  std::weak_ptr<WatcherRaw> watcher = watch->watcher();
  // Assigning an error destroys the handle held in the expected; which error it is does not
  // matter.
  watch = std::unexpected(ParameterStoreError::none_value());  // drops the handle
  co_await sleep_for(300ms);
  // Dropping the handle does not remove the watcher at once. The loop still holds it and notices
  // the missing handle only when a change makes it look at this key.
  EXPECT_FALSE(watcher.expired()) << "forgotten before any change";
  co_await w->store.set(params::HSA_ENABLED, false);
  // The release happens in the loop's task, some time after set() returns, hence the poll of up to
  // 2 s.
  for (int i = 0; i < 100 && !watcher.expired(); ++i) co_await sleep_for(20ms);
  EXPECT_TRUE(watcher.expired());
  co_await stop(*w);
}

asio::awaitable<void> tuple_with_missing_member_delivers_nothing(std::string url, LogCapture* logs) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  co_await w->store.set(params::GPS_LATITUDE, 52.5f);
  auto pair = w->store.get_watch(std::tuple{params::GPS_LATITUDE, params::GPS_LONGITUDE});
  CO_ASSERT_TRUE(pair.has_value());
  // The latitude alone is good, but a plain tuple is delivered whole or not at all.
  auto nothing = co_await recv_within(&*pair, 400ms);
  EXPECT_FALSE(nothing.has_value());
  EXPECT_EQ(failed_watcher_errors(*logs), 1u);
  // The absent member has to show up as a Redis error in the log, because the reply was nil where
  // text was expected, and not as a JSON error.
  bool redis_error = false;
  for (const auto& e : logs->events_for("parameter_store")) {
    if (e.message.find("RedisError: ") != std::string::npos) redis_error = true;
  }
  EXPECT_TRUE(redis_error);
  // Writing only the member that was absent completes the tuple, which shows that the failed read
  // left this key tracked too. Both numbers are exact in binary, so they can be compared with ==.
  co_await w->store.set(params::GPS_LONGITUDE, 13.25f);
  auto whole = co_await recv_within(&*pair, 5s);
  EXPECT_EQ(whole, (std::optional<std::tuple<float, float>>(std::tuple{52.5f, 13.25f})));
  co_await stop(*w);
}

asio::awaitable<void> not_running(std::string url) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store.has_value());
  // start_watching() was never called on this store, so there is no loop that could take the
  // registration.
  auto watch = store->get_watch(params::WEIGHT_EMA);
  CO_ASSERT_TRUE(!watch.has_value());
  EXPECT_EQ(watch.error().display(), "RedisError: Watchers aren't running!");
  EXPECT_EQ(watch.error().redis_error()->kind(), resp3::ClientError::Kind::Cancelled);

  // After the loop has ended, registration fails the same way.
  auto data = co_await store->start_watching();
  CO_ASSERT_TRUE(data.has_value());
  {
    // Moved into a variable of this block so that the data is destroyed at the closing brace. Left
    // in the outer variable, the receiver would live on and registration would still find it.
    auto loop_data = std::move(*data);
    (void)loop_data;  // the loop never runs: its queue's receiver goes here
  }
  auto late = store->get_watch(params::WEIGHT_EMA);
  CO_ASSERT_TRUE(!late.has_value());
  EXPECT_EQ(late.error().display(), "RedisError: Watchers aren't running!");
}

asio::awaitable<void> tracking_needs_resp3(std::string url) {
  // Without RESP3 a Redis connection has no push messages, and the invalidations could not arrive
  // on the store's own connection. start_watching() must refuse this instead of giving a loop that
  // never hears of a change.
  auto client = co_await resp3::Client::connect(url + "?protocol=resp2");
  CO_ASSERT_TRUE(client.has_value());
  auto store = ParameterStore::from_client(*client);
  auto data = co_await store.start_watching();
  CO_ASSERT_TRUE(!data.has_value());
  EXPECT_EQ(data.error().display(), "RedisError: Client tracking requires RESP3.");
}

asio::awaitable<void> unknown_keys_are_warned(std::string url) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  // Reading the key on the store's connection is what makes Redis track it; without this GET the
  // write below would cause no invalidation and no warning.
  auto read = co_await w->store.client().command("GET", "NOT_A_PARAMETER");
  EXPECT_TRUE(read.has_value());
  auto other = co_await resp3::Client::connect(url);
  CO_ASSERT_TRUE(other.has_value());
  co_await other->command("SET", "NOT_A_PARAMETER", "1");
  // Leaves time for the invalidation to arrive and be logged before stop() closes the stream. The
  // test checks the log after the coroutine has ended.
  co_await sleep_for(300ms);
  co_await stop(*w);
}

asio::awaitable<void> nan_through_a_watch(std::string url) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  co_await w->store.set(params::MCU_TEMPERATURE, std::numeric_limits<float>::quiet_NaN());
  auto watch = w->store.get_watch(params::MCU_TEMPERATURE);
  CO_ASSERT_TRUE(watch.has_value());
  auto got = co_await recv_within(&*watch, 5s);
  CO_ASSERT_TRUE(got.has_value());
  // NaN is unequal to itself, so comparing it with an expected value would fail even when it
  // arrived correctly.
  EXPECT_TRUE(std::isnan(*got));
  co_await stop(*w);
}

// Runs the loop and the heartbeat in one group and reports through `noticed` how long the group
// took to end after the kill. The limit is checked by the test, outside the coroutine.
asio::awaitable<void> heartbeat_ends_when_redis_dies(RedisServer* redis, std::chrono::milliseconds* noticed) {
  auto w = co_await start_watching(redis->url());
  CO_ASSERT_TRUE(w.has_value());
  constexpr auto kInterval = 200ms;
  w->group->spawn(w->store.run_heartbeat(kInterval), "run_heartbeat");
  co_await sleep_for(3 * kInterval);  // a few PINGs pass
  // Both tasks are still running after about 600 ms, so a heartbeat against a live server does not
  // end by itself.
  EXPECT_EQ(w->group->size(), 2u);
  // Taken before the kill, so the measured time includes the kill itself and can only come out too
  // long, never too short.
  const auto killed = std::chrono::steady_clock::now();
  redis->kill();
  auto ended = co_await w->group->wait();
  *noticed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  // A loop that ends because its stream closed returns without an error, as stop() relies on, so
  // the error seen here is the heartbeat's.
  CO_ASSERT_TRUE(!ended.has_value());
  // The group carries errors of different types, and get_if() gives a null pointer when the task
  // failed with something other than a ParameterStoreError.
  const auto* error = ended.error().get_if<ParameterStoreError>();
  CO_ASSERT_TRUE(error != nullptr);
  EXPECT_EQ(error->kind(), ParameterStoreError::Kind::RedisError);
}

}  // namespace

TEST(Watchers, NewWatchDeliversTheCurrentValueOnce) {
  RedisServer redis;
  run_async(new_watch_delivers_current_value_once, redis.url());
}

TEST(Watchers, MissingKeyLogsOnceAndWaitsForItsFirstWrite) {
  RedisServer redis;
  // Set up before the coroutine runs, so that the failure of the very first read is captured as
  // well.
  LogCapture logs(Level::Info);
  run_async(missing_key_waits_for_its_first_write, redis.url(), &logs);
}

TEST(Watchers, OwnWritesComeBack) {
  RedisServer redis;
  run_async(own_writes_come_back, redis.url());
}

TEST(Watchers, TwoQuickChangesDeliverOnlyTheSecond) {
  RedisServer redis;
  run_async(two_quick_changes_deliver_only_the_second, redis.url());
}

TEST(Watchers, FlushallRereadsEveryWatcher) {
  RedisServer redis;
  LogCapture logs(Level::Info);
  run_async(flushall_rereads_every_watcher, redis.url(), &logs);
}

TEST(Watchers, DroppedHandleIsForgottenAtTheNextChange) {
  RedisServer redis;
  run_async(dropped_handle_is_forgotten_at_next_change, redis.url());
}

TEST(Watchers, TupleWithAMissingMemberDeliversNothing) {
  RedisServer redis;
  LogCapture logs(Level::Info);
  run_async(tuple_with_missing_member_delivers_nothing, redis.url(), &logs);
}

TEST(Watchers, GetWatchNeedsARunningLoop) {
  RedisServer redis;
  run_async(not_running, redis.url());
}

TEST(Watchers, TrackingRequiresResp3) {
  RedisServer redis;
  run_async(tracking_needs_resp3, redis.url());
}

TEST(Watchers, UnknownKeysAreWarnedAbout) {
  RedisServer redis;
  LogCapture logs(Level::Info);
  run_async(unknown_keys_are_warned, redis.url());
  // Exactly one: one write to a key that was read once gives one invalidation.
  EXPECT_EQ(logs.count(Level::Warn, "parameter_store", "Unknown key: \"NOT_A_PARAMETER\""), 1u);
  // Comes from stop(), which closes the client and so ends the stream under the loop.
  EXPECT_EQ(logs.count(Level::Warn, "parameter_store", "Closed. Invalidations watcher stopping."), 1u);
}

TEST(Watchers, NanReachesTheWatchAsNan) {
  RedisServer redis;
  run_async(nan_through_a_watch, redis.url());
}

TEST(Heartbeat, EndsWithinAboutOneIntervalWhenRedisDies) {
  RedisServer redis;
  LogCapture logs(Level::Info);
  std::chrono::milliseconds noticed{0};
  const std::string name = "redis://127.0.0.1:" + std::to_string(redis.port());
  run_async(heartbeat_ends_when_redis_dies, &redis, &noticed);
  // One interval of 200 ms plus a wide margin for a slow machine; the point is that a dead server
  // is noticed by the next ping and not after a long network timeout.
  EXPECT_LT(noticed, 1500ms) << "interval 200 ms";
  bool warned = false;
  for (const auto& e : logs.events_for("parameter_store")) {
    // The line must start with the server's address, so a program with several connections can
    // tell which one failed.
    if (e.level == Level::Warn && e.message.rfind(name + ": Heartbeat ping failed with error: ", 0) == 0) warned = true;
  }
  EXPECT_TRUE(warned);
}

// ---- against the scripted peer: timing and floods a real server will not produce on demand -------

namespace {

// A tiny key-value peer: GET/MGET from a map, counting reads; GETs can be held back.
class FakeStore {
 public:
  // The handler keeps this object's address, so a FakeStore has to stay in place while the server
  // answers commands.
  explicit FakeStore(FakeResp3Server& server) : server_(server) {
    server_.on_command([this](const std::vector<std::string>& argv) { return answer(argv); });
  }
  // The value is the raw stored text, so a string parameter needs its JSON quotes. No invalidation
  // is sent: the tests push it themselves, which lets them choose its timing or leave it out.
  void put(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    values_[key] = value;
  }
  void erase(const std::string& key) {
    std::lock_guard lock(mu_);
    values_.erase(key);
  }
  // Affects GET only. An MGET is answered even while GETs are held.
  void hold_gets(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  // An MGET is counted once under its keys joined by commas, as in "WEIGHT_AXLE,WEIGHT_HITCH", not
  // under each key. A GET that was held back counts too, which is how a test sees that a read is
  // under way.
  int reads(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = reads_.find(key);
    return it == reads_.end() ? 0 : it->second;
  }
  // A RESP bulk string: the length in bytes, then the text. bulk("2.0") gives $3, a line break,
  // 2.0 and another line break.
  static std::string bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }
  // A RESP3 push of two elements: the word invalidate, which is 10 bytes long, and an array
  // holding the one key.
  static std::string invalidate(const std::string& key) { return ">2\r\n$10\r\ninvalidate\r\n*1\r\n" + bulk(key); }

 private:
  // Called by answer() with the mutex already held, so it must not lock it again: std::mutex is
  // not recursive. A key that is not in the map is answered with the RESP3 null.
  std::string value_of(const std::string& key) {
    auto it = values_.find(key);
    return it == values_.end() ? "_\r\n" : bulk(it->second);
  }
  // Counts the read and picks the value under one lock, so a test that sees the new count knows
  // which put() calls the reply could include. While GETs are held the answer is empty, and the
  // test later sends the reply itself.
  std::string answer(const std::vector<std::string>& argv) {
    std::lock_guard lock(mu_);
    if (argv[0] == "GET") {
      ++reads_[argv[1]];
      return hold_ ? std::string() : value_of(argv[1]);
    }
    if (argv[0] == "MGET") {
      std::string key;
      // The comma goes before every key but the first, and the order is that of the command, so a
      // test must name the keys in the order of its tuple.
      for (std::size_t i = 1; i < argv.size(); ++i) key += (i > 1 ? "," : "") + argv[i];
      ++reads_[key];
      // The array's length leaves out the command word: MGET with two keys has three arguments and
      // gets two elements, absent ones as null, so positions stay aligned with the request.
      std::string out = "*" + std::to_string(argv.size() - 1) + "\r\n";
      for (std::size_t i = 1; i < argv.size(); ++i) out += value_of(argv[i]);
      return out;
    }
    return FakeResp3Server::default_reply(argv);
  }

  FakeResp3Server& server_;
  // Guards the two maps and the hold flag below; mutable so that the const reads() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::map<std::string, int> reads_;
  bool hold_ = false;
};

asio::awaitable<void> change_during_update(std::string url, FakeResp3Server* server, FakeStore* fake) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  auto watch = w->store.get_watch(params::UNLOAD_RATE);
  CO_ASSERT_TRUE(watch.has_value());
  auto first = co_await recv_within(&*watch, 5s);
  EXPECT_EQ(first, std::optional<float>(1.0f));
  EXPECT_EQ(fake->reads("UNLOAD_RATE"), 1);

  // A change starts an update whose read the server holds back ...
  fake->hold_gets(true);
  server->send(FakeStore::invalidate("UNLOAD_RATE"));
  // Waits up to 5 s for the second GET to reach the server. Only then is the update known to be
  // running, and the next invalidations fall into it.
  for (int i = 0; i < 250 && fake->reads("UNLOAD_RATE") < 2; ++i) co_await sleep_for(20ms);
  CO_ASSERT_TRUE(fake->reads("UNLOAD_RATE") == 2);
  // ... and two more changes come while it runs.
  server->send(FakeStore::invalidate("UNLOAD_RATE") + FakeStore::invalidate("UNLOAD_RATE"));
  // Time in which a wrong second read would show up; the count below must still be 2.
  co_await sleep_for(200ms);
  EXPECT_EQ(fake->reads("UNLOAD_RATE"), 2) << "a second update started while one was running";
  // The new value and the release come before the held reply. In the other order, the follow-up
  // read could still be held back or find the old 1.0.
  fake->put("UNLOAD_RATE", "3.0");
  fake->hold_gets(false);
  server->send(FakeStore::bulk("2.0"));  // the held reply
  // Exactly one more update follows, which reads the newest value.
  std::optional<float> last;
  while (auto got = co_await recv_within(&*watch, 500ms)) last = got;
  // 2.0 may or may not be seen on the way, depending on timing, so only the last value is checked.
  EXPECT_EQ(last, std::optional<float>(3.0f));
  // The initial read, the held one, and a single follow-up for the two changes that came
  // meanwhile.
  EXPECT_EQ(fake->reads("UNLOAD_RATE"), 3);
  co_await stop(*w);
}

asio::awaitable<void> lag_rereads_everything(std::string url, FakeResp3Server* server, FakeStore* fake) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  auto single = w->store.get_watch(params::WEIGHT_CART);
  auto pair = w->store.get_watch(std::tuple{params::WEIGHT_AXLE, params::WEIGHT_HITCH});
  CO_ASSERT_TRUE(single.has_value() && pair.has_value());
  // The initial values are taken first, so that what arrives after the flood comes from a re-read.
  CO_ASSERT_TRUE((co_await recv_within(&*single, 5s)).has_value());
  CO_ASSERT_TRUE((co_await recv_within(&*pair, 5s)).has_value());
  // Far more invalidations than the stream keeps, all at once, none for the watched keys.
  std::string flood;
  // All 3000 name a parameter that nobody watches here, so none of them can cause a re-read
  // through its key.
  for (int i = 0; i < 3000; ++i) flood += FakeStore::invalidate("PTO_ON");
  // Changed without an invalidation of its own: 20.0 can reach the watch only if the loop re-reads
  // everything after it fell behind.
  fake->put("WEIGHT_CART", "20.0");
  server->send(flood);
  // Both watchers are read again: no change can have been missed.
  auto cart = co_await recv_within(&*single, 5s);
  EXPECT_EQ(cart, std::optional<float>(20.0f));
  // These two values did not change, and they are still delivered again, because after a lag the
  // loop cannot know what it missed.
  auto axle_hitch = co_await recv_within(&*pair, 5s);
  EXPECT_TRUE(axle_hitch.has_value());
  // The first read and one more: the whole flood costs each watcher a single re-read.
  EXPECT_EQ(fake->reads("WEIGHT_CART"), 2);
  EXPECT_EQ(fake->reads("WEIGHT_AXLE,WEIGHT_HITCH"), 2);
  co_await stop(*w);
}

asio::awaitable<void> flush_push_rereads_everything(std::string url, FakeResp3Server* server, FakeStore* fake) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  auto single = w->store.get_watch(params::WEIGHT_CART);
  auto pair = w->store.get_watch(std::tuple{params::WEIGHT_AXLE, params::WEIGHT_HITCH});
  CO_ASSERT_TRUE(single.has_value() && pair.has_value());
  CO_ASSERT_TRUE((co_await recv_within(&*single, 5s)).has_value());
  CO_ASSERT_TRUE((co_await recv_within(&*pair, 5s)).has_value());
  // The push Redis sends on a flush, with null in place of the key array. The values stay in the
  // fake, so unlike in the test with a real FLUSHALL both re-reads succeed.
  server->send(">2\r\n$10\r\ninvalidate\r\n_\r\n");
  EXPECT_TRUE((co_await recv_within(&*single, 5s)).has_value());
  EXPECT_TRUE((co_await recv_within(&*pair, 5s)).has_value());
  EXPECT_EQ(fake->reads("WEIGHT_CART"), 2);
  EXPECT_EQ(fake->reads("WEIGHT_AXLE,WEIGHT_HITCH"), 2);
  co_await stop(*w);
}

// The log's repeat rule on a clock of the test's own (the watcher loop keeps the real one).
std::chrono::steady_clock::time_point g_watchers_log_now =
    std::chrono::steady_clock::time_point() + std::chrono::hours(90);

// A tuple with one absent member (the cloud token on a board nobody signed in to) while another
// member changes again and again: every change re-reads the tuple and fails again.
asio::awaitable<void> absent_member_under_changes(std::string url, FakeResp3Server* server, FakeStore* fake,
                                                  LogCapture* logs) {
  constexpr int kChanges = 50;
  // The name under which the fake counts this MGET; it must follow the order of the tuple below.
  const std::string reads_key = "WEIGHT_EMA,CLOUD_AUTHORIZATION_TOKEN";
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  auto watch = w->store.get_watch(std::tuple{params::WEIGHT_EMA, params::CLOUD_AUTHORIZATION_TOKEN});
  CO_ASSERT_TRUE(watch.has_value());
  // The initial read has to be counted before the first change, or the two could merge and every
  // later count would be off by one.
  for (int i = 0; i < 250 && fake->reads(reads_key) < 1; ++i) co_await sleep_for(20ms);
  for (int change = 1; change <= kChanges; ++change) {
    fake->put("WEIGHT_EMA", std::to_string(change));
    // Names only the member that changed, yet the whole tuple is read again and fails each time on
    // the absent one.
    server->send(FakeStore::invalidate("WEIGHT_EMA"));
    // One read per change: the next change waits until this one's read has happened.
    for (int i = 0; i < 250 && fake->reads(reads_key) < change + 1; ++i) co_await sleep_for(5ms);
  }
  // 51 reads: the initial one and one for each of the 50 changes. With fewer, some changes would
  // have merged and the repeat count below could not be exact.
  CO_ASSERT_TRUE(fake->reads(reads_key) == kChanges + 1);
  co_await sleep_for(100ms);  // the last read's outcome is logged after its reply
  const auto failing = logs->tally(Level::Error, "parameter_store", "Failed watcher WatcherCore { keys: ");
  // Of 51 equal failures only the first is written; the other 50 are held as a count.
  EXPECT_EQ(failing.written, 1u);
  EXPECT_EQ(failing.count_lines, 0u) << "repeats within seconds: counted";
  // The token arrives: the read succeeds, and once the repeats have stopped for 10 s their count
  // is written.
  fake->put("CLOUD_AUTHORIZATION_TOKEN", "\"token\"");
  // The first invalidation for the token itself. With both members present, the tuple decodes and
  // is delivered.
  server->send(FakeStore::invalidate("CLOUD_AUTHORIZATION_TOKEN"));
  auto value = co_await recv_within(&*watch, 5s);
  EXPECT_TRUE(value.has_value());
  // Steps just past the 10 s of quiet. Only the test's clock moves, so nothing has to wait for
  // real.
  g_watchers_log_now += 11s;
  // Called by hand, because no time passes in which the log would come to it by itself.
  vardel::log::flush_due_repeated_lines();
  auto recovered = logs->tally(Level::Error, "parameter_store", "Failed watcher WatcherCore { keys: ");
  EXPECT_EQ(recovered.written, 1u);
  EXPECT_EQ(recovered.count_lines, 1u);
  // One less than the number of failures, since the first was written in full and is not part of
  // the count.
  EXPECT_EQ(recovered.counted, static_cast<std::uint64_t>(kChanges));
  for (const auto& e : logs->events_for("parameter_store")) {
    if (e.message.find("(repeated ") != std::string::npos) {
      // The text holds the 50 literally, so it has to change together with kChanges. The error is
      // the nil reply of the absent member.
      EXPECT_NE(e.message.find(": RedisError: Response type error: expected text, the reply was nil (repeated 50 times "
                               "in the last "),
                std::string::npos)
          << e.message;
    }
  }
  // Minutes later, a new failure is written at once.
  g_watchers_log_now += 5min;
  // Removing the token makes the next read fail with the same message as before, which is now a
  // first occurrence again.
  fake->erase("CLOUD_AUTHORIZATION_TOKEN");
  server->send(FakeStore::invalidate("CLOUD_AUTHORIZATION_TOKEN"));
  for (int i = 0; i < 250 && logs->tally(Level::Error, "parameter_store", "Failed watcher").written < 2; ++i) {
    co_await sleep_for(20ms);
  }
  EXPECT_EQ(logs->tally(Level::Error, "parameter_store", "Failed watcher WatcherCore { keys: ").written, 2u);
  co_await stop(*w);
}

asio::awaitable<void> closed_stream_ends_loop(std::string url, FakeResp3Server* server) {
  auto w = co_await start_watching(url);
  CO_ASSERT_TRUE(w.has_value());
  // A heartbeat slower than the loop's sight of the closed stream: a heartbeat that failed first
  // would end the group, and cancel the loop, before the loop could say why it stops.
  w->group->spawn(w->store.run_heartbeat(1s), "run_heartbeat");
  // Lets both tasks get going, and is still well short of the 1 s interval, so the loop has most
  // of a second to see the close before the next ping fails.
  co_await sleep_for(250ms);
  server->close_connection();
  auto ended = co_await w->group->wait();
  // The loop ends cleanly; the heartbeat's failure is what ends the group.
  CO_ASSERT_TRUE(!ended.has_value());
  const auto* error = ended.error().get_if<ParameterStoreError>();
  CO_ASSERT_TRUE(error != nullptr);
  EXPECT_EQ(error->kind(), ParameterStoreError::Kind::RedisError);
}

}  // namespace

TEST(WatchersFake, ChangeDuringAnUpdateGivesExactlyOneMoreUpdate) {
  FakeResp3Server server;
  // Registered on the server before the coroutine connects, and filled before the watch is made,
  // so the first read already finds 1.0.
  FakeStore fake(server);
  fake.put("UNLOAD_RATE", "1.0");
  run_async(change_during_update, server.url(), &server, &fake);
}

TEST(WatchersFake, LaggedInvalidationsRereadEveryWatcher) {
  FakeResp3Server server;
  FakeStore fake(server);
  fake.put("WEIGHT_CART", "10.0");
  fake.put("WEIGHT_AXLE", "1.0");
  fake.put("WEIGHT_HITCH", "2.0");
  LogCapture logs(Level::Info);
  run_async(lag_rereads_everything, server.url(), &server, &fake);
  // At least one, since the test does not fix how often the stream overflows while the flood comes
  // in.
  EXPECT_GE(logs.count(Level::Warn, "parameter_store", "Lagged. Invalidating everything."), 1u);
}

TEST(WatchersFake, FlushPushRereadsEveryWatcher) {
  FakeResp3Server server;
  FakeStore fake(server);
  fake.put("WEIGHT_CART", "10.0");
  fake.put("WEIGHT_AXLE", "1.0");
  fake.put("WEIGHT_HITCH", "2.0");
  run_async(flush_push_rereads_everything, server.url(), &server, &fake);
}

TEST(WatchersFake, AnAbsentTupleMemberUnderFiftyChangesWritesOneLineAndACount) {
  FakeResp3Server server;
  FakeStore fake(server);
  fake.put("WEIGHT_EMA", "0");
  LogCapture logs(Level::Info);
  // Installs the test's clock and removes it again in the destructor, so later tests in the same
  // process are not left on a clock that stands still.
  struct LogClock {
    // Reads the global anew on each call, so the steps made inside the coroutine take effect at
    // once.
    LogClock() { vardel::log::set_repeat_clock([] { return g_watchers_log_now; }); }
    ~LogClock() { vardel::log::set_repeat_clock(nullptr); }
  } clock;
  run_async(absent_member_under_changes, server.url(), &server, &fake, &logs);
}

TEST(WatchersFake, ClosedStreamEndsTheLoopCleanly) {
  FakeResp3Server server;
  LogCapture logs(Level::Info);
  run_async(closed_stream_ends_loop, server.url(), &server);
  // The loop must have said why it stopped before the heartbeat's failure cancelled the group;
  // exactly one line also shows that it stopped once.
  EXPECT_EQ(logs.count(Level::Warn, "parameter_store", "Closed. Invalidations watcher stopping."), 1u);
}

}  // namespace watchers_test
