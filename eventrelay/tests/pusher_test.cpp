// labels: integration eventrelay

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "eventrelay/pusher.hpp"
#include "parameter_store/parameter_store.hpp"
#include "testing/fake_channel_server.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"
#include "testing/run_async.hpp"
#include "testing/watched_store.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vardel::eventrelay;
using vardel::log::Level;
using vardel::parameter_store::ParameterStore;
using vardel::testing::ChannelScript;
using vardel::testing::FakeChannelServer;
using vardel::testing::FakeHttpPeer;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using vardel::testing::run_until;
using vardel::testing::ScriptedReply;

namespace {

constexpr std::string_view kTarget = "eventrelay::pusher";
constexpr auto kRetry = 300ms;

// The text of a GET reply ("$3\r\nabc\r\n"), or nothing for nil.
std::optional<std::string> get(const RedisServer& redis, const std::string& key) {
  std::string reply = redis.command({"GET", key});
  if (reply.rfind("$-1", 0) == 0 || reply.rfind("_", 0) == 0) return std::nullopt;
  const auto header_end = reply.find("\r\n");
  const auto length = std::stoul(reply.substr(1, header_end - 1));
  return reply.substr(header_end + 2, length);
}

void set(const RedisServer& redis, const std::string& key, const std::string& json) {
  redis.command({"SET", key, json});
}

void sign_in(const RedisServer& redis, const std::string& profile = "p", const std::string& serial = "s") {
  set(redis, "CLOUD_AUTHORIZATION_TOKEN", R"("tok")");
  set(redis, "CLOUD_USER_PROFILE_ID", "\"" + profile + "\"");
  set(redis, "CLOUD_SUBSCRIPTION_ACTIVE", "true");
  set(redis, "ASSET_SERIAL", "\"" + serial + "\"");
}

// The "pusher:subscribe" frames received (their channel names), over all connections, in order.
std::vector<std::string> subscribed(const FakeChannelServer& server) {
  std::vector<std::string> channels;
  for (const auto& frame : server.received()) {
    auto parsed = vardel::utils::parse_json(frame);
    if (parsed && (*parsed)["event"] == "pusher:subscribe") channels.push_back((*parsed)["data"]["channel"]);
  }
  return channels;
}

// A relay running against a private redis-server, the fake channel server and two fake HTTP peers.
class Relay {
 public:
  explicit Relay(ChannelScript script = {}, std::chrono::milliseconds farm_timeout = 30s) : server(script) {
    cloud.route("POST", "/broadcasting/auth", ScriptedReply::with(200, R"({"auth":"key:sig"})"));
    farm.route("GET", "/api/cloud/sync", ScriptedReply::with(200, "{}"));
    farm_timeout_ = farm_timeout;
  }

  void start(std::string base_url = {}) {
    auto started = vardel::testing::run_async(io, vardel::testing::start_watched_store(redis.url()));
    if (!started || !*started) throw std::runtime_error("no store");
    started_.emplace(std::move(**started));
    vardel::api_client::HttpSettings settings;
    settings.sync_timeout = farm_timeout_;
    outcome =
        vardel::testing::spawn(io,
                               run_pusher(started_->store, base_url.empty() ? server.url() + "/app" : base_url, "key",
                                          vardel::api_client::CloudClient(cloud.url()),
                                          vardel::api_client::FarmManagementClient(
                                              farm_url.empty() ? farm.url() : farm_url, settings),
                                          options),
                               stop_.slot());
  }

  ~Relay() {
    if (outcome && !outcome->finished) {
      stop_.emit(asio::cancellation_type::terminal);
      run_until(
          io, [&] { return outcome->finished; }, 10s);
    }
    if (started_) vardel::testing::close_watched_store(io, *started_);
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return run_until(io, done, limit);
  }

  // Waits for the n-th connection (1-based).
  bool connected(std::size_t n) {
    return until([&] { return server.connections().size() >= n && get(redis, "PUSHER_CONNECTION") == "true"; });
  }
  // Waits for the n-th connection's first subscription, which comes after its bindings (signed in).
  bool ready(std::size_t n) {
    return until([&] {
      auto c = server.connections();
      if (c.size() < n) return false;
      for (const auto& frame : c[n - 1].frames)
        if (frame.find("pusher:subscribe") != std::string::npos) return true;
      return false;
    });
  }
  bool logged(Level level, std::string_view message) {
    return until([&] { return logs.contains(level, kTarget, message); });
  }
  // Waits for a line that begins with `prefix`.
  bool logged_starting(Level level, std::string_view prefix, std::chrono::milliseconds limit = 60s) {
    return until(
        [&] {
          for (const auto& [l, message] : logs.lines_for(kTarget))
            if (l == level && message.starts_with(prefix)) return true;
          return false;
        },
        limit);
  }

  RelayOptions options{.retry_delay = kRetry};
  std::string farm_url;  // in place of the fake farm service's, when set
  LogCapture logs;
  RedisServer redis;
  FakeChannelServer server;
  FakeHttpPeer cloud;
  FakeHttpPeer farm;
  asio::io_context io{1};
  std::shared_ptr<vardel::testing::Outcome<RelayResult>> outcome;

 private:
  std::chrono::milliseconds farm_timeout_;
  asio::cancellation_signal stop_;
  std::optional<vardel::testing::WatchedStore<ParameterStore>> started_;
};

const std::string kLocation =
    R"({"id":"1","serial":"%S","name":"n","type":1,"live":true,)"
    R"("fill":{"amount":1.5,"capacity":10,"unit":"kg"},)"
    R"("gps":{"latitude":1,"longitude":2,"course":3,"speed":0.1},"timestamp":"%T","info":{}})";

std::string location(const std::string& serial, const std::string& stamp) {
  std::string text = kLocation;
  text.replace(text.find("%S"), 2, serial);
  text.replace(text.find("%T"), 2, stamp);
  return text;
}

std::size_t records_in(const std::optional<std::string>& stored) {
  if (!stored) return 0;
  auto outer = vardel::utils::parse_json(*stored);  // a JSON string holding the array's text
  if (!outer || !outer->is_string()) return 0;
  auto array = vardel::utils::parse_json(outer->get<std::string>());
  return array && array->is_array() ? array->size() : 0;
}

}  // namespace

TEST(EventrelayConnection, FailedAttemptsWriteFalseOnceThenTrueThenFalseAgain) {
  ChannelScript refuse;
  refuse.refuse_status = 503;
  Relay relay(refuse);
  relay.start();
  ASSERT_TRUE(relay.until([&] { return relay.server.connections().size() >= 3; }));
  EXPECT_EQ(get(relay.redis, "PUSHER_CONNECTION"), "false");
  std::size_t unable = 0;
  for (const auto& [level, message] : relay.logs.lines_for(kTarget)) {
    if (level == Level::Error && message.rfind("Unable to connect to Pusher: ", 0) == 0) ++unable;
  }
  EXPECT_EQ(unable, 1u);
  // Attempts are spaced by the retry delay.
  const auto records = relay.server.connections();
  EXPECT_GE(records[2].accepted_at - records[1].accepted_at, kRetry);

  relay.server.set_script({});
  ASSERT_TRUE(relay.connected(4));
  relay.server.set_script(refuse);
  relay.server.drop();
  ASSERT_TRUE(relay.until([&] { return get(relay.redis, "PUSHER_CONNECTION") == "false"; }));
  ASSERT_TRUE(relay.until([&] {
    std::size_t n = 0;
    for (const auto& [level, message] : relay.logs.lines_for(kTarget))
      if (level == Level::Error && message.rfind("Unable to connect to Pusher: ", 0) == 0) ++n;
    return n == 2;
  }));
}

TEST(EventrelayConnection, LostConnectionReconnectsAndLeftWorkerIsCancelled) {
  Relay relay;
  // Far longer than a prompt reconnection takes: the lost connection must not wait for it.
  relay.options.retry_delay = 60s;
  relay.options.reconnect_backoff.first = 60s;
  relay.start();
  ASSERT_TRUE(relay.connected(1));
  relay.server.close();
  ASSERT_TRUE(relay.until([&] {
    for (const auto& [level, message] : relay.logs.lines_for(kTarget))
      if (level == Level::Error && message.rfind("Pusher worker exited: ", 0) == 0) return true;
    return false;
  }));
  ASSERT_TRUE(relay.connected(2));
  EXPECT_EQ(get(relay.redis, "PUSHER_CONNECTION"), "true");
  // The first connection lived shorter than the retry delay; being the first short one, the new
  // attempt still came at once (the channel replays nothing of what it missed).
  const auto records = relay.server.connections();
  EXPECT_LT(records[1].accepted_at - records[0].accepted_at, 30s);
}

TEST(EventrelaySubscriptions, OrderTokenChangeRejectedAuthorisationAndInvalidSignIn) {
  Relay relay;
  relay.cloud.push_route("POST", "/broadcasting/auth", ScriptedReply::with(403, "no"));
  set(relay.redis, "CLOUD_AUTHORIZATION_TOKEN", R"("tok")");
  set(relay.redis, "CLOUD_USER_PROFILE_ID", R"("p")");
  set(relay.redis, "CLOUD_SUBSCRIPTION_ACTIVE", "false");  // ASSET_SERIAL still absent
  relay.start();
  ASSERT_TRUE(relay.connected(1));
  // An absent key: nothing delivered, nothing subscribed.
  set(relay.redis, "ASSET_SERIAL", R"("s")");
  ASSERT_TRUE(relay.until([&] {
    return relay.logs.count(Level::Warn, kTarget,
                            "Invalid token, profile ID, or subscription. Waiting for user sign in...") >= 1;
  }));
  set(relay.redis, "CLOUD_SUBSCRIPTION_ACTIVE", "false");
  ASSERT_TRUE(relay.until([&] {
    return relay.logs.occurrences(Level::Warn, kTarget,
                                  "Invalid token, profile ID, or subscription. Waiting for user sign in...") >= 2;
  }));
  EXPECT_TRUE(subscribed(relay.server).empty());

  // The first authorisation is refused: the user channel is retried at the next tuple.
  set(relay.redis, "CLOUD_SUBSCRIPTION_ACTIVE", "true");
  ASSERT_TRUE(relay.until([&] { return subscribed(relay.server).size() >= 1; }));
  EXPECT_THAT(subscribed(relay.server), ::testing::ElementsAre("private-p.s"));
  EXPECT_TRUE(relay.until([&] {
    for (const auto& [level, message] : relay.logs.lines_for(kTarget))
      if (level == Level::Error && message.rfind("Unable to subscribe to channel 'p': ", 0) == 0) return true;
    return false;
  }));
  set(relay.redis, "CLOUD_AUTHORIZATION_TOKEN", R"("tok2")");
  ASSERT_TRUE(relay.until([&] { return subscribed(relay.server).size() >= 2; }));
  EXPECT_THAT(subscribed(relay.server), ::testing::ElementsAre("private-p.s", "private-p"));
  // A token change alone subscribes nothing more.
  set(relay.redis, "CLOUD_AUTHORIZATION_TOKEN", R"("tok3")");
  set(relay.redis, "ASSET_SERIAL", R"("s2")");  // a positive sign that the tuple got through
  ASSERT_TRUE(relay.until([&] { return subscribed(relay.server).size() >= 3; }));
  EXPECT_THAT(subscribed(relay.server), ::testing::ElementsAre("private-p.s", "private-p", "private-p.s2"));
  EXPECT_EQ(relay.server.connections().size(), 1u);
}

TEST(EventrelaySubscriptions, FreshSignInSubscribesUserThenAssetChannel) {
  Relay relay;
  sign_in(relay.redis);
  relay.start();
  ASSERT_TRUE(relay.until([&] { return subscribed(relay.server).size() >= 2; }));
  EXPECT_THAT(subscribed(relay.server), ::testing::ElementsAre("private-p", "private-p.s"));
}

TEST(EventrelaySubscriptions, SignOutAndProfileChangeLeaveTheConnection) {
  Relay relay;
  sign_in(relay.redis);
  relay.start();
  ASSERT_TRUE(relay.until([&] { return subscribed(relay.server).size() >= 2; }));
  // Sign-out: the connection (and its worker's websocket) goes; a new one subscribes nothing.
  set(relay.redis, "CLOUD_AUTHORIZATION_TOKEN", R"("")");
  ASSERT_TRUE(relay.until([&] {
    auto c = relay.server.connections();
    return c.size() >= 2 && c[0].ended;
  }));
  // Another profile signs in: subscribed on the new connection; then a profile change leaves again.
  sign_in(relay.redis, "q");
  ASSERT_TRUE(relay.until([&] { return subscribed(relay.server).size() >= 4; }));
  EXPECT_THAT(subscribed(relay.server), ::testing::ElementsAre("private-p", "private-p.s", "private-q", "private-q.s"));
  set(relay.redis, "CLOUD_USER_PROFILE_ID", R"("r")");
  ASSERT_TRUE(relay.until([&] { return subscribed(relay.server).size() >= 6; }));
  EXPECT_THAT(subscribed(relay.server), ::testing::ElementsAre("private-p", "private-p.s", "private-q", "private-q.s",
                                                               "private-r", "private-r.s"));
  EXPECT_EQ(relay.server.connections().size(), 3u);
  EXPECT_TRUE(relay.server.connections()[1].ended);
}

TEST(EventrelayEvents, LocationsKeepTheLatestRecordPerSerialAndMalformedOnesAreSkipped) {
  Relay relay;
  sign_in(relay.redis);
  relay.start();
  ASSERT_TRUE(relay.ready(1));
  relay.server.send_event("location-message", "private-p", location("A", "1"));
  relay.server.send_event("location-message", "private-p", location("B", "2"));
  relay.server.send_event_raw("location-message", "private-p", "{}");  // data not a text
  relay.server.send_event("location-message", "private-p", location("A", "3"));
  ASSERT_TRUE(relay.until([&] {
    auto v = get(relay.redis, "ASSET_LOCATIONS");
    return v && v->find(R"(\"timestamp\":\"3\")") != std::string::npos;
  }));
  EXPECT_EQ(records_in(get(relay.redis, "ASSET_LOCATIONS")), 2u);
  EXPECT_EQ(get(relay.redis, "ASSET_LOCATIONS")->find(R"(\"timestamp\":\"1\")"), std::string::npos);
  bool logged = false;
  for (const auto& [level, message] : relay.logs.lines_for(kTarget))
    logged |= level == Level::Error && message.rfind("Ignoring malformed location-message: ", 0) == 0 &&
              message.ends_with("(data: {})");
  EXPECT_TRUE(logged);
  EXPECT_FALSE(relay.outcome->finished);

  // A new connection starts with an empty table.
  relay.server.close();
  ASSERT_TRUE(relay.ready(2));
  relay.server.send_event("location-message", "private-p", location("C", "4"));
  ASSERT_TRUE(relay.until([&] {
    auto v = get(relay.redis, "ASSET_LOCATIONS");
    return v && v->find(R"(\"timestamp\":\"4\")") != std::string::npos;
  }));
  EXPECT_EQ(records_in(get(relay.redis, "ASSET_LOCATIONS")), 1u);
}

TEST(EventrelayEvents, SyncStatusIsWrittenAndPartialLogsItsErrors) {
  Relay relay;
  sign_in(relay.redis);
  relay.start();
  ASSERT_TRUE(relay.ready(1));
  relay.server.send_event("sync-status-message", "private-p",
                          R"({"status":"Partial","status_date":"2026-03-01T08:05:09+01:00","errors":3})");
  ASSERT_TRUE(relay.until([&] { return get(relay.redis, "CLOUD_SYNC_STATUS") == R"("Partial")"; }));
  EXPECT_TRUE(relay.logs.contains(Level::Info, kTarget, "Sync Status: Partial"));
  EXPECT_TRUE(relay.logged(Level::Error, "Sync finished Partial with 3 error(s) (2026-03-01 07:05:09 UTC)"));
  relay.server.send_event("sync-status-message", "private-p", R"({"status":"Nope"})");
  relay.server.send_event("sync-status-message", "private-p",
                          R"({"status":"Syncing","status_date":"2026-03-01T08:05:09Z","errors":0})");
  ASSERT_TRUE(relay.until([&] { return get(relay.redis, "CLOUD_SYNC_STATUS") == R"("Syncing")"; }));
  EXPECT_TRUE(relay.logs.contains(Level::Info, kTarget, "Sync Status: Syncing"));
  std::size_t finished = 0, malformed = 0;
  for (const auto& [level, message] : relay.logs.lines_for(kTarget)) {
    finished += message.rfind("Sync finished", 0) == 0;
    malformed += level == Level::Error && message.rfind("Ignoring malformed sync-status-message: ", 0) == 0;
  }
  EXPECT_EQ(finished, 1u);
  EXPECT_EQ(malformed, 1u);
}

TEST(EventrelayEvents, ReSyncAsksFarmManagementUnlessThisCartCausedIt) {
  Relay relay;
  sign_in(relay.redis, "p", "Cart-1");
  relay.start();
  ASSERT_TRUE(relay.ready(1));
  const std::pair<const char*, bool> cases[] = {
      {R"({"triggered_by":"Cart-1"})", false},
      {R"({"triggered_by":""})", true},
      {R"({"triggered_by":"cart-1"})", true},
      {R"({"oops":1})", false},
  };
  std::size_t expected = 0;
  for (const auto& [data, asks] : cases) {
    relay.server.send_event("re-sync-message", "private-p", data);
    expected += asks;
  }
  // A last, asking event is the positive sign that every earlier one was handled.
  relay.server.send_event("re-sync-message", "private-p", R"({"triggered_by":"other"})");
  ASSERT_TRUE(relay.logged(Level::Info, "Re-sync triggered by other"));
  // Each asking event is taken (and said) on its own; the requests they ask for fold into one running
  // and one pending, so the last event's request comes after every earlier one.
  EXPECT_TRUE(relay.logs.contains(Level::Info, kTarget, "Re-sync triggered by cart-1"));
  EXPECT_FALSE(relay.logs.contains(Level::Info, kTarget, "Re-sync triggered by Cart-1"));
  ASSERT_TRUE(relay.until([&] { return !relay.farm.requests().empty(); }));
  const auto requests = relay.farm.requests();
  EXPECT_LE(requests.size(), expected + 1);
  for (const auto& r : requests) EXPECT_EQ(r.target, "/api/cloud/sync?force=false");
}

// The farm service is a peer: a sync request it leaves unanswered is logged and asked again after a
// pause that doubles up to its ceiling, for as long as it takes; the relay and its channel go on,
// and the request that is answered at last says so. Before, the third failure gave the wanted sync
// up until the next re-sync.
TEST(EventrelayEvents, AnUnansweredSyncRequestIsAskedAgainWithGrowingPausesUntilAnswered) {
  Relay relay({}, 300ms);
  relay.options.pace.sync_request = 50ms;
  relay.options.sync_backoff = {.first = 200ms, .ceiling = 400ms};
  relay.farm.route("GET", "/api/cloud/sync", ScriptedReply::hang());
  sign_in(relay.redis, "p", "Cart-1");
  relay.start();
  ASSERT_TRUE(relay.ready(1));
  relay.server.send_event("re-sync-message", "private-p", R"({"triggered_by":"x"})");
  ASSERT_TRUE(relay.until([&] { return relay.farm.requests().size() >= 5 || relay.outcome->finished; }));
  ASSERT_FALSE(relay.outcome->finished);
  EXPECT_TRUE(
      relay.logged_starting(Level::Error, "Unable to trigger farm sync (asking again until it is answered): RequestError: "));
  const auto failed = relay.farm.requests();
  // Each attempt took its 300 ms time limit, then waited 200 ms, then 400 ms (the ceiling) and 400 ms
  // again. Each gap is held against the midpoint between it and what a pause that did not grow gives
  // (the service sees each request some time after the relay starts it, not equally soon).
  EXPECT_GE(failed[1].received - failed[0].received, 300ms + 200ms / 2);
  EXPECT_GE(failed[2].received - failed[1].received, 300ms + (200ms + 400ms) / 2);
  EXPECT_GE(failed[4].received - failed[3].received, 300ms + (200ms + 400ms) / 2);

  // Answered at last: said once, and nothing more is asked until the next re-sync.
  relay.farm.route("GET", "/api/cloud/sync", ScriptedReply::with(200, "{}"));
  ASSERT_TRUE(relay.logged_starting(Level::Info, "Farm sync request went through after "));
  const std::size_t answered = relay.farm.requests().size();
  relay.until([] { return false; }, 1500ms);
  EXPECT_EQ(relay.farm.requests().size(), answered);
  relay.server.send_event("re-sync-message", "private-p", R"({"triggered_by":"y"})");
  ASSERT_TRUE(relay.until([&] { return relay.farm.requests().size() >= answered + 1; }));
  EXPECT_FALSE(relay.outcome->finished);
  EXPECT_FALSE(relay.server.connections().at(0).ended);
}

// One re-sync while the farm service refuses connections, then the service comes up: the sync is
// asked until it is answered, exactly once, also when the channel's connection was lost and made
// again in between (the wanted sync is the program's, not the connection's). Before, it was given up
// after three attempts, and a lost connection dropped it at once.
TEST(EventrelayEvents, AWantedSyncOutlivesARefusingFarmServiceAndAReconnect) {
  for (const bool reconnect : {false, true}) {
    Relay relay;
    relay.options.pace.sync_request = 100ms;
    relay.options.sync_backoff = {.first = 100ms, .ceiling = 400ms};
    std::uint16_t port = 0;
    {
      FakeHttpPeer probe;  // a free port, free again once the probe has gone: connections are refused
      port = probe.port();
    }
    relay.farm_url = "http://127.0.0.1:" + std::to_string(port);
    sign_in(relay.redis, "p", "Cart-1");
    relay.start();
    ASSERT_TRUE(relay.ready(1)) << reconnect;
    relay.server.send_event("re-sync-message", "private-p", R"({"triggered_by":"x"})");
    ASSERT_TRUE(relay.logged_starting(Level::Error, "Unable to trigger farm sync", 10s)) << reconnect;
    if (reconnect) {
      relay.server.drop();
      ASSERT_TRUE(relay.ready(2)) << reconnect;
    }
    // Refused for a while: many more attempts than the three the sync was given before.
    relay.until([] { return false; }, 2s);

    FakeHttpPeer up(FakeHttpPeer::Options{.port = port});
    up.route("GET", "/api/cloud/sync", ScriptedReply::with(200, "{}"));
    ASSERT_TRUE(relay.until([&] { return !up.requests().empty(); }, 10s)) << reconnect;
    ASSERT_TRUE(relay.logged_starting(Level::Info, "Farm sync request went through after ", 10s)) << reconnect;
    relay.until([] { return false; }, 1s);  // ten paces: nothing more was wanted
    EXPECT_EQ(up.requests().size(), 1u) << reconnect;
    EXPECT_EQ(up.requests().at(0).target, "/api/cloud/sync?force=false") << reconnect;
    EXPECT_FALSE(relay.outcome->finished) << reconnect;
  }
}
