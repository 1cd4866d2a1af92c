// labels: integration fixcaster
// cost: 65
// The live task and the drainer with short periods, against a private redis-server and a fake
// cloud API.

#include "fixcaster/location_broadcast.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "formats/json.hpp"
#include "parameter_store/parameter_store.hpp"
#include "reloadable_log/core.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/flapping_link.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"
#include "testing/run_async.hpp"
#include "testing/watched_store.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vardel::fixcaster;
using ::testing::StartsWith;
using vardel::log::Level;
using vardel::parameter_store::ParameterStore;
using vardel::testing::FakeHttpPeer;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using vardel::testing::run_until;
using vardel::testing::ScriptedReply;

namespace {

constexpr std::string_view kTarget = "fixcaster::location_broadcast";
constexpr std::string_view kPath = "/api/messaging/location";
constexpr BroadcastTimes kTimes{.tick = 150ms, .retry = {.first = 100ms, .ceiling = 300ms}, .send_limit = 400ms};
// The time of the oldest point the drain tests put in the backlog: 2026-03-01 12:34:56 UTC.
const vardel::utils::UtcInstant kOldest{std::chrono::seconds(1'772'368'496)};

std::string stamp(const vardel::testing::RecordedRequest& r) {
  return (*vardel::utils::parse_json(r.body))["timestamp"].get<std::string>();
}

// One recorded send: its serial, timestamp, amount and the whole body.
struct Sent {
  std::string serial;
  std::string timestamp;
  double amount = 0;
  std::string body;
};

// The live task and the drainer against a private redis-server and the fake cloud API.
class Broadcaster {
 public:
  Broadcaster() { cloud.route("POST", std::string(kPath), ScriptedReply::with(200, "{}")); }

  void start(std::string base_url = {}) {
    auto started = vardel::testing::run_async(io, vardel::testing::start_watched_store(redis.url()));
    if (!started || !*started) throw std::runtime_error("no store");
    started_.emplace(std::move(**started));
    vardel::api_client::CloudClient client(base_url.empty() ? cloud.url() : base_url);
    LocationBroadcast broadcast;
    DrainHandles handles = broadcast.drain_handles();
    backlog = handles.backlog;
    live = vardel::testing::spawn(io, LocationBroadcast::run(std::move(broadcast), started_->store, client, times),
                                  stop_live_.slot());
    drain = vardel::testing::spawn(io, run_backlog_drain(client, std::move(handles), times), stop_drain_.slot());
  }

  ~Broadcaster() {
    if (live && !live->finished) stop_live_.emit(asio::cancellation_type::terminal);
    if (drain && !drain->finished) stop_drain_.emit(asio::cancellation_type::terminal);
    run_until(
        io, [&] { return (!live || live->finished) && (!drain || drain->finished); }, 10s);
    if (started_) vardel::testing::close_watched_store(io, *started_);
  }

  void set(const std::string& key, const std::string& json) { redis.command({"SET", key, json}); }
  void sign_in(const std::string& serial = "S1") {
    set("ASSET_SERIAL", "\"" + serial + "\"");
    set("CLOUD_AUTHORIZATION_TOKEN", R"("tok")");
    set("CLOUD_LOCATION_ENABLED", "true");
    set("CLOUD_SUBSCRIPTION_ACTIVE", "true");
    set("GPS_ONLINE", "true");
    set("GPS_LATITUDE", "49.5");
    set("GPS_LONGITUDE", "-97.25");
    set("GPS_COURSE", "0.1");
    set("GPS_SPEED", "3.5");
    set("SMART_FILTER_WEIGHT", "1234.5");
  }
  void answer(ScriptedReply reply) { cloud.route("POST", std::string(kPath), std::move(reply)); }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    return run_until(io, done, limit);
  }
  std::size_t count(Level level, std::string_view message) const { return logs.count(level, kTarget, message); }
  bool logged(Level level, std::string_view message, std::size_t n = 1) {
    return until([&] { return count(level, message) >= n; });
  }
  std::size_t count_starting(Level level, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& [l, message] : logs.lines_for(kTarget))
      if (l == level && message.starts_with(prefix)) ++n;
    return n;
  }
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    for (const auto& r : cloud.requests_for("POST", kPath)) {
      auto json = vardel::utils::parse_json(r.body);
      if (!json) continue;
      out.push_back({(*json)["serial"].get<std::string>(), (*json)["timestamp"].get<std::string>(),
                     (*json)["amount"].get<double>(), r.body});
    }
    return out;
  }
  std::size_t requests() const { return cloud.requests_for("POST", kPath).size(); }
  // Waits for n more sends than now.
  bool more_sends(std::size_t n) {
    const std::size_t from = requests();
    return until([&] { return requests() >= from + n; });
  }

  BroadcastTimes times = kTimes;  // set before start()
  LogCapture logs;
  RedisServer redis;
  FakeHttpPeer cloud;
  asio::io_context io{1};
  std::shared_ptr<Backlog> backlog;
  std::shared_ptr<vardel::testing::Outcome<BroadcastResult>> live;
  std::shared_ptr<vardel::testing::Outcome<BroadcastResult>> drain;

 private:
  asio::cancellation_signal stop_live_;
  asio::cancellation_signal stop_drain_;
  std::optional<vardel::testing::WatchedStore<ParameterStore>> started_;
};

}  // namespace

TEST(LocationBroadcast, PacketFieldsHeadersAndExactBytes) {
  Broadcaster b;
  b.sign_in();
  b.start();
  ASSERT_TRUE(b.until([&] { return b.requests() >= 1; }));
  const auto request = b.cloud.requests_for("POST", kPath).at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  const Sent first = b.sent().at(0);
  EXPECT_TRUE(
      std::regex_match(first.timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})? UTC)")))
      << first.timestamp;
  EXPECT_EQ(first.body, R"({"amount":1234.5,"course":0.10000000149011612,"latitude":49.5,"longitude":-97.25,)"
                        R"("serial":"S1","speed":3.5,"timestamp":")" +
                            first.timestamp + R"(","type":0,"unit":"kg","until_full":0.0})");
  EXPECT_TRUE(b.logged(Level::Info, "Location API reachable"));
}

TEST(LocationBroadcast, NothingIsSentWithoutSerialTokenSharingOrSubscriptionButGpsOfflineStillSends) {
  Broadcaster b;
  b.sign_in("S0");
  b.set("ASSET_SERIAL", R"("")");
  b.start();
  // Each state below is held for several ticks; a send in any of them carries its serial.
  struct Gate {
    std::string serial;
    std::string key;
    std::string value;
  };
  const Gate gates[] = {
      {"T", "CLOUD_AUTHORIZATION_TOKEN", R"("")"},
      {"L", "CLOUD_LOCATION_ENABLED", "false"},
      {"U", "CLOUD_SUBSCRIPTION_ACTIVE", "false"},
  };
  vardel::testing::run_for(b.io, 5 * kTimes.tick);
  // One MSET per state, so that the watcher reads each state whole.
  auto mset = [&](std::vector<std::string> pairs) {
    pairs.insert(pairs.begin(), "MSET");
    b.redis.command(pairs);
  };
  for (const auto& gate : gates) {
    std::vector<std::string> state{"CLOUD_AUTHORIZATION_TOKEN", R"("tok")", "CLOUD_LOCATION_ENABLED", "true",
                                   "CLOUD_SUBSCRIPTION_ACTIVE", "true"};
    for (std::size_t i = 0; i < state.size(); i += 2)
      if (state[i] == gate.key) state[i + 1] = gate.value;
    state.insert(state.end(), {"ASSET_SERIAL", "\"" + gate.serial + "\""});
    mset(state);
    vardel::testing::run_for(b.io, 5 * kTimes.tick);
  }
  // GPS offline: sent. Its sends are the sign that the ticks ran through the states above.
  mset({"CLOUD_AUTHORIZATION_TOKEN", R"("tok")", "CLOUD_SUBSCRIPTION_ACTIVE", "true", "CLOUD_LOCATION_ENABLED", "true",
        "GPS_ONLINE", "false", "ASSET_SERIAL", R"("G")"});
  ASSERT_TRUE(b.until([&] { return b.requests() >= 2; }));
  for (const Sent& s : b.sent()) EXPECT_EQ(s.serial, "G");
}

TEST(LocationBroadcast, AnAbsentWatchedKeyMeansNoSend) {
  Broadcaster b;
  b.sign_in();
  b.redis.command({"DEL", "GPS_SPEED"});
  b.start();
  // The watcher loop could not read the tuple: it logs that and delivers nothing.
  ASSERT_TRUE(b.until([&] {
    for (const auto& e : b.logs.events())
      if (e.level == Level::Error && e.message.rfind("Failed watcher", 0) == 0) return true;
    return false;
  }));
  vardel::testing::run_for(b.io, 5 * kTimes.tick);
  EXPECT_EQ(b.requests(), 0u);
  b.set("GPS_SPEED", "1");
  EXPECT_TRUE(b.until([&] { return b.requests() >= 1; }));
}

TEST(LocationBroadcast, SeveralUpdatesWithinATickGiveOnePacketFromTheLatestValues) {
  Broadcaster b;
  b.sign_in();
  b.start();
  ASSERT_TRUE(b.until([&] { return b.requests() >= 1; }));
  const std::size_t before = b.requests();
  const auto burst_start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 20; ++i) b.set("SMART_FILTER_WEIGHT", std::to_string(i) + ".0");
  // Any packet, not the last recorded: a request the broadcaster gave up on (its 400 ms limit, on a
  // loaded machine) can still reach the peer after a later one.
  ASSERT_TRUE(b.until([&] {
    const auto s = b.sent();
    return std::ranges::any_of(s, [](const auto& p) { return p.amount == 20.0; });
  }));
  // One packet per tick, not one per update: the tick in progress, the next one, and one more for
  // each whole tick that a loaded machine let pass during the burst and the wait.
  const auto ticks = static_cast<std::size_t>((std::chrono::steady_clock::now() - burst_start) / kTimes.tick);
  EXPECT_LE(b.requests() - before, 2u + ticks);
}

TEST(LocationBroadcast, RefusalsAreLoggedOnceUntilADeliveryAndNoAnswerDoesNotResetThat) {
  // The lines also follow the repeat rule (a refusal after every delivery is counted within its
  // window: the program test); a short window lets each episode's line through here: a condition
  // gone for 8 windows (800 ms) has ended, and the episodes are at least 8 ticks (1.2 s) apart.
  struct Window {
    Window() { vardel::log::set_repeat_window(100ms); }
    ~Window() { vardel::log::set_repeat_window(vardel::log::kDefaultRepeatWindow); }
  } window;
  Broadcaster b;
  // Every send here is answered at once. A busy machine must not let one run out of time: that
  // would be a first "failed to broadcast" of its own and keep the refused point.
  b.times.send_limit = 10s;
  b.sign_in();
  b.answer(ScriptedReply::with(404, "nope"));
  b.start();
  const std::string refused = "Bad response from server (404 Not Found): \"nope\"";
  ASSERT_TRUE(b.more_sends(3));
  EXPECT_EQ(b.count(Level::Error, refused), 1u);
  EXPECT_TRUE(b.backlog->empty());  // a refused point is dropped
  // The first outcome of the reachability is logged: here a busy server, named by its status.
  b.answer(ScriptedReply::with(503));
  ASSERT_TRUE(b.logged(Level::Error, "failed to broadcast live location: 503 Service Unavailable"));
  b.answer(ScriptedReply::with(404, "nope"));
  ASSERT_TRUE(b.more_sends(3));
  EXPECT_EQ(b.count(Level::Error, refused), 1u);
  b.answer(ScriptedReply::with(200));
  ASSERT_TRUE(b.logged(Level::Info, "Location API reachable"));
  b.answer(ScriptedReply::with(404, "nope"));
  ASSERT_TRUE(b.logged(Level::Error, refused, 2));
  EXPECT_EQ(b.count(Level::Error, "failed to broadcast live location: 503 Service Unavailable"), 1u);
}

TEST(LocationBroadcast, OutageThenRecoveryDeliversTheBacklogOldestFirstWhileLiveSendsGoOn) {
  Broadcaster b;
  b.sign_in();
  b.answer(ScriptedReply::with(503));
  b.start();
  ASSERT_TRUE(b.until([&] { return b.backlog->size() >= 4; }));
  // 201 and 204 are refusals, logged once each: dropped, and the drainer stays asleep.
  b.answer(ScriptedReply::with(201));
  ASSERT_TRUE(b.more_sends(3));
  b.answer(ScriptedReply::with(204));
  ASSERT_TRUE(b.more_sends(3));
  EXPECT_EQ(b.count(Level::Error, "Bad response from server (201 Created): \"\""), 1u);
  EXPECT_EQ(b.count(Level::Error, "Bad response from server (204 No Content): \"\""), 1u);
  const std::size_t held = b.backlog->size();
  EXPECT_GE(held, 4u);
  std::vector<std::string> outage;
  for (const Sent& s : b.sent()) {
    if (outage.size() == held) break;
    outage.push_back(s.timestamp);
  }

  b.answer(ScriptedReply::with(200));
  ASSERT_TRUE(b.until([&] { return b.backlog->empty(); }));
  ASSERT_TRUE(b.more_sends(2));  // the live task goes on
  std::vector<std::string> resent;
  const auto all = b.sent();
  const std::set<std::string> held_stamps(outage.begin(), outage.end());
  for (std::size_t i = held; i < all.size(); ++i)
    if (held_stamps.count(all[i].timestamp) != 0) resent.push_back(all[i].timestamp);
  // A send whose answer came after its time limit (a busy machine) is rightly sent again at once: one
  // point twice in a row, never out of order.
  resent.erase(std::unique(resent.begin(), resent.end()), resent.end());
  EXPECT_EQ(resent, outage);
}

TEST(LocationBroadcast, BusyServerAndHungPeerKeepThePoint) {
  for (auto reply : {ScriptedReply::with(429), ScriptedReply::hang()}) {
    Broadcaster b;
    b.sign_in();
    b.answer(reply);
    b.start();
    ASSERT_TRUE(b.until([&] { return b.backlog->size() >= 2; }));
    EXPECT_EQ(b.count_starting(Level::Error, "failed to broadcast live location: "), 1u);
    if (reply.action == ScriptedReply::Action::Hang) {
      EXPECT_EQ(b.count_starting(Level::Error, "failed to broadcast live location: RequestError(Error { kind: Timeout"),
                1u);
    }
  }
}

TEST(LocationBroadcast, EmptiedTokenStopsTheDrainerUntilTheNextWakeUp) {
  Broadcaster b;
  b.sign_in();
  b.answer(ScriptedReply::with(503));
  b.start();
  ASSERT_TRUE(b.until([&] { return b.backlog->size() >= 8; }));
  auto slow = ScriptedReply::with(200);
  slow.delay = 100ms;
  b.answer(slow);
  const std::size_t full = b.backlog->size();
  ASSERT_TRUE(b.until([&] { return b.backlog->size() < full; }));
  b.set("CLOUD_AUTHORIZATION_TOKEN", R"("")");
  // With the token empty nobody sends: once the requests stop, the backlog stays as it is.
  std::size_t seen = b.requests();
  for (int quiet = 0; quiet < 4;) {
    vardel::testing::run_for(b.io, kTimes.tick);
    const std::size_t now = b.requests();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  const std::size_t left = b.backlog->size();
  EXPECT_GT(left, 0u);
  vardel::testing::run_for(b.io, 3 * kTimes.retry.ceiling);
  EXPECT_EQ(b.backlog->size(), left);
  // Token back: the next live delivery wakes the drainer.
  b.set("CLOUD_AUTHORIZATION_TOKEN", R"("tok")");
  EXPECT_TRUE(b.until([&] { return b.backlog->empty(); }));
}

TEST(LocationBroadcast, DrainerWithTheApiGoneRetriesTheSamePointAfterEachPause) {
  Broadcaster b;
  b.sign_in();
  b.answer(ScriptedReply::with(503));
  b.start();
  ASSERT_TRUE(b.until([&] { return b.backlog->size() >= 4; }));
  // A delivery wakes the drainer; the first drained answer is 503 again.
  b.cloud.push_route("POST", std::string(kPath), ScriptedReply::with(200));
  ASSERT_TRUE(b.logged(Level::Info, "Location API reachable"));
  ASSERT_TRUE(b.logged(Level::Debug, "Backlog drain paused (offline): 503 Service Unavailable", 3));
  EXPECT_FALSE(b.backlog->empty());
  // The retried point is the oldest each time: every drained request carries the same timestamp.
  const auto all = b.sent();
  const std::string oldest = all.at(0).timestamp;
  std::size_t retries = 0;
  for (std::size_t i = 1; i < all.size(); ++i)
    if (all[i].timestamp == oldest) ++retries;
  EXPECT_GE(retries, 3u);
}

// The drainer's waits grow with the sends in a row that the service did not take, whichever point
// each carried. At the backlog's bound the live task drops the point the drainer is waiting to send
// again on every tick; the next point at the front must not start the waits again at the shortest.
TEST(BacklogDrain, WaitsGrowAcrossPointsBelowAndAtTheBound) {
  for (const std::size_t held : {std::size_t{100}, kBacklogCapacity}) {
    SCOPED_TRACE(held);
    Broadcaster b;
    // Every send is answered at once; a busy machine must not let one run out of time (the first
    // live 200 could then wake nobody).
    b.times = {.tick = 50ms, .retry = {.first = 20ms, .ceiling = 10s}, .send_limit = 10s};
    b.sign_in();
    // The first live send wakes the drainer; from then on every send is answered 429.
    b.cloud.push_route("POST", std::string(kPath), ScriptedReply::with(200));
    b.answer(ScriptedReply::with(429));
    b.start();
    const auto old = std::make_shared<const std::string>("OLD");
    for (std::size_t i = 0; i < held; ++i) {
      b.backlog->push_back(LocationPoint{.serial = old, .time = kOldest + std::chrono::seconds(i)});
    }
    auto drained = [&] {
      std::vector<vardel::testing::RecordedRequest> out;
      for (auto& r : b.cloud.requests_for("POST", kPath))
        if (r.body.find(R"("serial":"OLD")") != std::string::npos) out.push_back(std::move(r));
      return out;
    };
    constexpr std::size_t kSends = 6;
    ASSERT_TRUE(b.until([&] { return drained().size() >= kSends; }, 30s));
    const auto sends = drained();
    std::set<std::string> points;
    for (std::size_t i = 0; i < kSends; ++i) {
      points.insert(stamp(sends[i]));
      if (i > 0) {
        EXPECT_GE(sends[i].received - sends[i - 1].received, b.times.retry.delay(static_cast<std::uint32_t>(i)))
            << "wait " << i;
      }
    }
    // Below the bound the oldest point is tried again each time; at it, the bound took it meanwhile.
    if (held < kBacklogCapacity) {
      EXPECT_EQ(points.size(), 1u);
    } else {
      EXPECT_GT(points.size(), 1u);
    }
  }
}

namespace {

// The drainer alone against the fake cloud API, over a backlog of points a second apart from
// kOldest on. The test plays the live task's part through the wake-up signal: once at start, and
// then, when asked, as a delivery every `live_period`.
class Drainer {
 public:
  explicit Drainer(BroadcastTimes drain_times, std::size_t points = 3) : times(drain_times) {
    const auto serial = std::make_shared<const std::string>("S1");
    for (std::size_t i = 0; i < points; ++i) {
      backlog->push_back(LocationPoint{.serial = serial, .time = kOldest + std::chrono::seconds(i)});
    }
  }

  void start(std::optional<std::chrono::milliseconds> live_period = std::nullopt) {
    spawn_drain();
    wake.first.send(Wake{});
    if (live_period) deliver_every(*live_period);
  }
  // From now on, a live delivery every `period`.
  void deliver_every(std::chrono::milliseconds period) {
    live = vardel::testing::spawn(io, deliveries(period, {}), stop_live_.slot());
  }
  // The drainer, with no wake-up at start: the live task delivers a point every `period` while `up`.
  void start_live_while(std::function<bool()> up, std::chrono::milliseconds period) {
    spawn_drain();
    live = vardel::testing::spawn(io, deliveries(period, std::move(up)), stop_live_.slot());
  }

  ~Drainer() {
    if (live && !live->finished) stop_live_.emit(asio::cancellation_type::terminal);
    if (drain && !drain->finished) stop_drain_.emit(asio::cancellation_type::terminal);
    run_until(
        io, [&] { return (!live || live->finished) && (!drain || drain->finished); }, 10s);
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return run_until(io, done, limit);
  }
  std::vector<vardel::testing::RecordedRequest> requests() const { return cloud.requests_for("POST", kPath); }
  std::size_t count_starting(Level level, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& [l, message] : logs.lines_for(kTarget))
      if (l == level && message.starts_with(prefix)) ++n;
    return n;
  }

  BroadcastTimes times;
  LogCapture logs{Level::Debug};
  FakeHttpPeer cloud;
  asio::io_context io{1};
  std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();
  std::pair<vardel::async::WatchSender<Wake>, vardel::async::WatchReceiver<Wake>> wake =
      vardel::async::make_watch<Wake>(Wake{});
  std::pair<vardel::async::WatchSender<std::string>, vardel::async::WatchReceiver<std::string>> token =
      vardel::async::make_watch<std::string>("tok");
  std::shared_ptr<vardel::testing::Outcome<BroadcastResult>> drain;
  std::shared_ptr<vardel::testing::Outcome<void>> live;
  std::vector<std::chrono::steady_clock::time_point> delivered_at;  // the live deliveries

 private:
  void spawn_drain() {
    drain = vardel::testing::spawn(io,
                                   run_backlog_drain(vardel::api_client::CloudClient(cloud.url()),
                                                     DrainHandles{backlog, wake.second, token.second}, times),
                                   stop_drain_.slot());
  }
  // A delivery every `period`, or only while `up` says so.
  asio::awaitable<void> deliveries(std::chrono::milliseconds period, std::function<bool()> up) {
    for (;;) {
      co_await vardel::testing::sleep_for(period);
      if (up && !up()) continue;
      delivered_at.push_back(std::chrono::steady_clock::now());
      wake.first.send(Wake{});
    }
  }

  asio::cancellation_signal stop_drain_;
  asio::cancellation_signal stop_live_;
};

}  // namespace

// A point that the service cannot take is dropped at its 21st failure for its own sake, and the
// newer points follow. While live points are delivered the service is up and the point is the
// problem: its waits stay at the point ceiling (the deliveries do not cut them short), and a send
// without any answer counts against it as a 5xx does. (With no live delivery the point is kept: see
// the next test.)
//
// The service sees each send unless its time limit ran out first: on a busy machine a send can run
// out of time before the fake service has read it (it then never sees it), or after it was answered
// (the drainer rightly sends that point again). So with a send limit the dropped point's sends seen
// are at most its 21, and a newer point's repeat is accepted only where the drainer itself logged
// the failure: a point sent twice without cause still fails the test. The waits are measured only
// between answered sends: a send's time limit is longer than the ceiling, so it hides them anyway.
TEST(BacklogDrain, APointTheServiceCannotTakeIsDroppedAndTheNewerOnesAreDelivered) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    BroadcastTimes times;
    std::string last;
  };
  const Case cases[] = {
      {"500, live points delivered",
       ScriptedReply::with(500),
       {.retry = {.first = 2ms, .ceiling = 1h}, .point_ceiling = 16ms},
       "500 Internal Server Error"},
      {"no answer, live points delivered",
       ScriptedReply::hang(),
       {.retry = {.first = 2ms, .ceiling = 1h}, .point_ceiling = 16ms, .send_limit = 100ms},
       "RequestError(Error { kind: Timeout"},
  };
  const std::string oldest = "2026-03-01 12:34:56 UTC";
  const std::string second = "2026-03-01 12:34:57 UTC";
  const std::string third = "2026-03-01 12:34:58 UTC";
  const std::string dropped = "Backlog point of " + oldest + " failed 21 times (last: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drainer d(c.times);
    for (std::uint32_t i = 0; i <= kPointFailureLimit; ++i) d.cloud.push_route("POST", std::string(kPath), c.reply);
    d.cloud.route("POST", std::string(kPath), ScriptedReply::with(200));
    d.start(3ms);
    // The backlog empties when the last point is taken, before its send reaches the service.
    ASSERT_TRUE(d.until([&] {
      const auto r = d.requests();
      return d.backlog->empty() && !r.empty() && stamp(r.back()) == third;
    }));

    const auto requests = d.requests();
    // The failed sends of the newer points as the drainer saw them, read after the requests: each
    // repeat the service saw is covered by a failure logged before it. The first pause after the
    // drop is the dropped point's own.
    std::size_t failed_after_drop = 0;
    bool drop_seen = false;
    for (const auto& [level, message] : d.logs.lines_for(kTarget)) {
      if (level == Level::Warn && message.starts_with(dropped)) drop_seen = true;
      if (drop_seen && level == Level::Debug && message.starts_with("Backlog drain paused (offline): ")) {
        ++failed_after_drop;
      }
    }
    ASSERT_GE(failed_after_drop, 1u);
    --failed_after_drop;
    const bool answered = c.reply.action != ScriptedReply::Action::Hang;
    std::vector<std::string> stamps;
    for (const auto& r : requests) stamps.push_back(stamp(r));
    const std::string all = ::testing::PrintToString(stamps);
    // The dropped point's sends, then the second point, then the third, in order.
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << all;
    const auto sent_oldest = static_cast<std::size_t>(std::count(stamps.begin(), stamps.end(), oldest));
    if (answered) {
      EXPECT_EQ(sent_oldest, kPointFailureLimit + 1) << all;
    } else {
      EXPECT_GE(sent_oldest, 1u) << all;
      EXPECT_LE(sent_oldest, kPointFailureLimit + 1) << all;
    }
    for (std::size_t i = 1; answered && i < sent_oldest; ++i) {
      EXPECT_GE(requests[i].received - requests[i - 1].received,
                std::min(c.times.retry.delay(static_cast<std::uint32_t>(i)), c.times.point_ceiling))
          << "attempt " << i;
    }
    const std::vector<std::string> after(stamps.begin() + static_cast<std::ptrdiff_t>(sent_oldest), stamps.end());
    ASSERT_FALSE(after.empty()) << all;
    EXPECT_EQ(after.front(), second) << all;
    EXPECT_EQ(after.back(), third) << all;
    EXPECT_LE(after.size(), 2 + failed_after_drop) << all;
    EXPECT_EQ(d.count_starting(Level::Warn, dropped + c.last), 1u);
  }
}

// A service that answers 503 to everything while no live point gets through takes no point, and
// says nothing about any: every point is kept, tried again oldest first with the waits growing, and
// none is dropped however often the service refuses it.
TEST(BacklogDrain, AServiceUnavailableForEverythingKeepsEveryPoint) {
  Drainer d({.tick = 20ms, .retry = {.first = 2ms, .ceiling = 16ms}});
  d.cloud.route("POST", std::string(kPath), ScriptedReply::with(503));
  d.start();
  constexpr std::size_t kSends = 3 * (kPointFailureLimit + 1);
  ASSERT_TRUE(d.until([&] { return d.requests().size() >= kSends; }));
  EXPECT_EQ(d.count_starting(Level::Warn, "Backlog point of "), 0u);
  EXPECT_GE(d.backlog->size(), 2u);  // and the oldest is in flight or back at the front
  const auto requests = d.requests();
  for (std::size_t i = 0; i < kSends; ++i) {
    EXPECT_EQ(stamp(requests[i]), "2026-03-01 12:34:56 UTC") << "send " << i;
    if (i > 0) {
      EXPECT_GE(requests[i].received - requests[i - 1].received, d.times.retry.delay(static_cast<std::uint32_t>(i)))
          << "wait " << i;
    }
  }
}

// A wait that began while no live point got through (the service was away) ends at the next live
// delivery, whether the send was answered 503 or not at all.
//
// The first send fails right after the wake-up, and no live point follows it: its wait is ten
// minutes long. After the delivery that ends it the live task goes on delivering, as it does once
// the service is back: a send that then runs out of time on a busy machine is rightly sent again, and
// no wait of ten minutes is left for it.
TEST(BacklogDrain, ALiveDeliveryEndsAWaitThatBeganWhileTheServiceWasAway) {
  const std::string oldest = "2026-03-01 12:34:56 UTC";
  const std::string third = "2026-03-01 12:34:58 UTC";
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "503" : "no answer");
    // A 503 is answered at once, so its send limit is generous; without an answer the limit is what
    // ends the send.
    Drainer d({.tick = 50ms,
               .retry = {.first = 10min, .ceiling = 10min},
               .point_ceiling = 1ms,
               .send_limit = answered ? std::chrono::milliseconds(10s) : std::chrono::milliseconds(200ms)});
    d.cloud.route("POST", std::string(kPath), answered ? ScriptedReply::with(503) : ScriptedReply::hang());
    d.start();
    const std::string paused = "Backlog drain paused (offline): ";
    ASSERT_TRUE(d.until([&] { return d.count_starting(Level::Debug, paused) >= 1; }));
    d.cloud.route("POST", std::string(kPath), ScriptedReply::with(200));
    EXPECT_EQ(d.count_starting(Level::Debug, paused), 1u);
    EXPECT_EQ(d.backlog->size(), 3u);  // the failed point is kept, at the front
    const std::size_t before = d.requests().size();
    if (answered) {
      ASSERT_EQ(before, 1u);
    } else {
      ASSERT_LE(before, 1u);
    }
    d.wake.first.send(Wake{});
    d.deliver_every(20ms);
    ASSERT_TRUE(d.until([&] {
      const auto r = d.requests();
      return d.backlog->empty() && !r.empty() && stamp(r.back()) == third;
    }));
    // After the wake-up: the kept point first, then the newer ones in order.
    std::vector<std::string> after;
    const auto requests = d.requests();
    for (std::size_t i = before; i < requests.size(); ++i) after.push_back(stamp(requests[i]));
    const std::string all = ::testing::PrintToString(after);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), oldest) << all;
    EXPECT_TRUE(std::is_sorted(after.begin(), after.end())) << all;
    EXPECT_EQ(std::set<std::string>(after.begin(), after.end()).size(), 3u) << all;
  }
}

// 429 asks the drainer to wait: live deliveries neither end nor shorten those waits.
TEST(BacklogDrain, LiveDeliveriesDoNotShortenTheWaitsABusyServiceAskedFor) {
  Drainer d({.retry = {.first = 20ms, .ceiling = 1s}, .point_ceiling = 1ms});
  d.cloud.route("POST", std::string(kPath), ScriptedReply::with(429));
  d.start(3ms);
  constexpr std::size_t kSends = 6;
  ASSERT_TRUE(d.until([&] { return d.requests().size() >= kSends; }));
  const auto requests = d.requests();
  for (std::size_t i = 1; i < kSends; ++i) {
    EXPECT_GE(requests[i].received - requests[i - 1].received, d.times.retry.delay(static_cast<std::uint32_t>(i)))
        << "wait " << i;
  }
}

// When the drainer logged each of its failed sends, on the loop's thread as it failed: a send it had
// in flight is seen here even where it ran out of time before the service read it.
class DrainerFailureTimes final : public vardel::reloadable_log::EventSink {
 public:
  DrainerFailureTimes() { vardel::reloadable_log::add_event_sink(this, Level::Debug); }
  ~DrainerFailureTimes() override { vardel::reloadable_log::remove_event_sink(this); }
  DrainerFailureTimes(const DrainerFailureTimes&) = delete;
  DrainerFailureTimes& operator=(const DrainerFailureTimes&) = delete;

  void on_event(const vardel::reloadable_log::Event& event) override {
    if (event.target != kTarget || !event.message.starts_with("Backlog drain paused (offline): ")) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    times_.push_back(now);
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// A link up 3 s in every minute, at a hundredth of the program's durations: every request that
// arrives while it is up is answered 200, the others are never answered and their sends run out of
// time. The live task reaches the service in every window (a delivery a tick while the link is up).
// A drainer send that missed the windows is the link's doing, not the point's: no point is dropped,
// and the first live delivery of a window ends the drainer's wait, so the drainer sends in it (unless
// a send of its own is still stuck in the link). Waits that did not end there kept missing the
// windows, and with the link's rhythm close to theirs, the front point was dropped after about 21
// minutes.
//
// A loaded machine stretches every step (a send has taken a second to reach the service, and the
// link's thread has held a window open six times its length), so the drainer's answer to a window is
// judged by order, not by a time: its send must reach the service before the live task delivers in
// the next window. A wait that the delivery did not end runs to its deadline, which the program's
// rhythm puts past that in most windows.
TEST(BacklogDrain, AFlappingLinkLosesNoPointTheServiceWouldHaveTaken) {
  static constexpr int kScale = 100;
  constexpr std::size_t kMinutes = 35;
  constexpr std::size_t kPoints = 10'000;  // more than the windows can take
  const auto scaled = [](std::chrono::milliseconds d) { return d / kScale; };
  const BroadcastTimes program;
  DrainerFailureTimes failures;
  Drainer d({.tick = scaled(program.tick),
             .retry = {.first = scaled(program.retry.first), .ceiling = scaled(program.retry.ceiling)},
             .point_ceiling = scaled(program.point_ceiling),
             .send_limit = scaled(program.send_limit)},
            kPoints);
  const vardel::testing::FlappingLink::Schedule minute{.period = scaled(60s), .up = scaled(3s)};
  vardel::testing::FlappingLink link(d.cloud, "POST", std::string(kPath), minute, ScriptedReply::with(200),
                                     ScriptedReply::hang());
  d.start_live_while([&link] { return link.up(); }, d.times.tick);
  vardel::testing::run_for(d.io, kMinutes * minute.period);
  EXPECT_EQ(d.count_starting(Level::Warn, "Backlog point of "), 0u);

  const auto windows = link.windows();
  const auto requests = d.requests();
  const auto failed = failures.times();
  const auto ms = [](auto span) { return std::chrono::duration_cast<std::chrono::milliseconds>(span).count(); };
  const auto first_delivery_in = [&](std::chrono::steady_clock::time_point from,
                                     std::optional<std::chrono::steady_clock::time_point> to) {
    return std::find_if(d.delivered_at.begin(), d.delivered_at.end(),
                        [&](auto t) { return t >= from && (!to || t < *to); });
  };
  std::size_t judged = 0;
  for (std::size_t n = 0; n < windows.size(); ++n) {
    const auto& w = windows[n];
    if (!w.close) continue;
    const auto first = first_delivery_in(w.open, w.close);
    if (first == d.delivered_at.end()) continue;
    // Until its first failure the drainer has waited for nothing: the delivery that wakes it first
    // judges the client's start-up, not a wait.
    if (failed.empty() || *first < failed.front()) continue;
    // The live task's first delivery after this window (in the next one that saw any): the run's last
    // windows, with none after them, cannot be judged.
    const auto later = first_delivery_in(*w.close, std::nullopt);
    if (later == d.delivered_at.end()) continue;
    // A send that arrived while the link was down hangs until its time limit.
    const bool stuck = std::any_of(requests.begin(), requests.end(), [&](const auto& r) {
      return r.received < *first && !link.up_at(r.received) && *first < r.received + d.times.send_limit;
    });
    if (stuck) continue;
    const auto next =
        std::find_if(requests.begin(), requests.end(), [&](const auto& r) { return r.received >= *first; });
    ASSERT_NE(next, requests.end()) << "window " << n;
    // A send the drainer had in flight at the delivery (also one that ran out of time before the
    // service read it) fails before the drainer sends again: its wait after that is another's.
    const bool in_flight =
        std::any_of(failed.begin(), failed.end(), [&](auto t) { return t >= *first && t < next->received; });
    if (in_flight) continue;
    ++judged;
    EXPECT_TRUE(next->received < *later) << "window " << n << " of " << windows.size() << ": the drainer sent "
                                         << ms(next->received - *first)
                                         << " ms after the first live delivery, past the "
                                         << "next window's first one " << ms(*later - *first) << " ms after it";
  }
  EXPECT_GE(judged, windows.size() / 3);
}
