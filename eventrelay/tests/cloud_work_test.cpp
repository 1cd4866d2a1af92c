// labels: program eventrelay
// cost: 160
// shards: 2
// The built eventrelay against a channel service, a cloud API and a farm service that make it work:
// a re-sync flood on a farm service that takes seconds, a farm service that fails a request,
// answers far longer than what the relay reads of them (the paces of floods: flood_pace_test). Read from outside: the
// farm service's requests, Redis's command counts, the connections, the process's RSS.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "eventrelay/tests/relay_board.hpp"
#include "testing/fake_channel_server.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace cloud_work_test {

using namespace vardel::testing;
using namespace std::chrono_literals;

namespace {

// 16 MiB of a JSON array of empty objects: a valid answer that builds a large tree.
std::string huge_json_array() {
  std::string body = "[";
  while (body.size() < 16u * 1024 * 1024) body += "{},";
  body.back() = ']';
  return body;
}

struct Relay {
  RelayBoard board;
  std::unique_ptr<RunningProcess> child;
  std::unique_ptr<WebServer> web;  // a web server where the channel service should be

  explicit Relay(ChannelScript script = {}) : board(script) {}

  // Starts the relay signed in; true once it has subscribed both channels.
  bool start_subscribed() {
    board.sign_in();
    child = board.box.start(RelayBoard::program(), without_quarantine());
    return eventually([&] { return board.channel->received().size() >= 2; });
  }
  // Starts the relay signed out; true once it is connected.
  bool start_connected() {
    child = board.box.start(RelayBoard::program(), without_quarantine());
    return eventually([&] {
      return board.redis.command({"GET", "PUSHER_CONNECTION"}).find("true") != std::string::npos;
    });
  }
  // Starts the relay against a web server that refuses the upgrade; true once it has failed once.
  bool start_refused() {
    web = std::make_unique<WebServer>(board.box, 9090);
    board.redis.command({"SET", "PUSHER_APP_URL", R"("ws://127.0.0.1:9090/app")"});
    child = board.box.start(RelayBoard::program(), without_quarantine());
    return eventually([&] { return log().find("Unable to connect to Pusher") != std::string::npos; });
  }
  long rss_kib() const { return status_kib(child->pid(), "VmRSS"); }
  bool running() const { return rss_kib() > 0; }
  std::string log() const { return read_or_empty(board.main_log()); }
};

}  // namespace

// A farm service that takes 5 s per sync, and ten re-sync events a second: the relay takes the
// events as they come and asks for one sync at a time (one more pending), so the channel's reading,
// its pings and pongs go on and the connection is kept. Before, each event waited for its own sync,
// the listener's full queue stopped the reading, the pong was never seen and the connection was lost
// two activity timeouts later (and again on every connection after it).
TEST(EventrelayCloudWork, AReSyncFloodOnASlowFarmServiceKeepsTheChannel) {
  ChannelScript script;
  script.activity_timeout = "2";
  Relay relay(script);
  auto slow = ScriptedReply::with(200, "{}");
  slow.delay = 5s;
  relay.board.farm.route("GET", "/api/cloud/sync", slow);
  ASSERT_TRUE(relay.start_subscribed()) << relay.child->stderr_so_far();

  // Six activity timeouts: three connections lost before.
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  for (auto next = start; next < start + 12s; next += 100ms) {
    std::this_thread::sleep_until(next);
    relay.board.channel->send_event("re-sync-message", "private-p", R"({"triggered_by":"other"})");
    ++sent;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The channel still carries events: a status sent now lands at once.
  relay.board.channel->send_event("sync-status-message", "private-p",
                                  R"({"status":"Success","status_date":"2026-03-01T08:05:09Z","errors":0})");
  EXPECT_TRUE(eventually(
      [&] {
        return relay.board.redis.command({"GET", "CLOUD_SYNC_STATUS"}).find("Success") != std::string::npos;
      },
      10s));
  const std::size_t syncs = relay.board.farm.requests_for("GET", "/api/cloud/sync").size();
  std::cout << sent << " re-sync events in " << seconds << " s, " << syncs << " farm sync requests, "
            << relay.board.channel->connections().size() << " connection(s)\n";
  EXPECT_EQ(relay.board.channel->connections().size(), 1u);
  EXPECT_EQ(relay.log().find("Pusher worker exited"), std::string::npos) << relay.log();
  // One at a time, each taking 5 s.
  EXPECT_GE(syncs, 2u);
  EXPECT_LE(syncs, static_cast<std::size_t>(seconds / 5) + 2);
  EXPECT_TRUE(relay.running());
}

// A farm service that fails a sync request: the relay logs it, asks again after a pause and keeps
// its channel; the next re-sync is asked and answered. Before, the failed request ended the relay
// with the farm service's error, and the whole program with it (its channel, its locations, its
// statuses). Each peer: how it fails the first request (the ones after it are answered at once).
TEST(EventrelayCloudWork, AFarmServiceThatFailsASyncRequestLeavesTheRelayUp) {
  struct Case {
    const char* name;
    ScriptedReply failure;
  };
  auto late = ScriptedReply::with(200, "{}");
  late.delay = 40s;  // past the client's 30 s
  const Case cases[] = {
      {"answers after the client's time limit", late},
      {"never answers", ScriptedReply::hang()},
      {"closes the connection without an answer", ScriptedReply::drop()},
  };
  const std::string failed_line = "Unable to trigger farm sync";
  const auto syncs = [](Relay& r) { return r.board.farm.requests_for("GET", "/api/cloud/sync").size(); };
  for (const Case& c : cases) {
    Relay relay;
    relay.board.farm.push_route("GET", "/api/cloud/sync", c.failure);
    ASSERT_TRUE(relay.start_subscribed()) << c.name << ": " << relay.child->stderr_so_far();
    relay.board.channel->send_event("re-sync-message", "private-p", R"({"triggered_by":"other"})");

    // The failure is logged and the request asked again (answered): the relay is still there.
    ASSERT_TRUE(eventually([&] { return syncs(relay) >= 2 || !relay.running(); })) << c.name;
    ASSERT_TRUE(relay.running()) << c.name << ": " << relay.log() << relay.child->stderr_so_far();
    EXPECT_NE(relay.log().find(failed_line), std::string::npos) << c.name << ": " << relay.log();

    // The next re-sync is asked and answered; the channel still carries events.
    relay.board.channel->send_event("re-sync-message", "private-p", R"({"triggered_by":"another"})");
    EXPECT_TRUE(eventually([&] { return syncs(relay) >= 3 || !relay.running(); })) << c.name;
    relay.board.channel->send_event("sync-status-message", "private-p",
                                    R"({"status":"Success","status_date":"2026-03-01T08:05:09Z","errors":0})");
    EXPECT_TRUE(eventually([&] {
      return relay.board.redis.command({"GET", "CLOUD_SYNC_STATUS"}).find("Success") != std::string::npos;
    })) << c.name;
    const std::string log = relay.log();
    const auto first = log.find(failed_line);
    EXPECT_EQ(log.find(failed_line, first + 1), std::string::npos) << c.name << ": only the first failed\n" << log;
    EXPECT_EQ(relay.board.channel->connections().size(), 1u) << c.name;
    EXPECT_TRUE(relay.running()) << c.name << ": " << relay.child->stderr_so_far();
  }
}

// Answers far longer than what the relay reads of them: each call reads at most what its caller
// uses (a few KiB of an authorisation, a preview of a sync answer it drops, the header of the answer
// to a websocket upgrade), so the process grows by less than the answer during the calls and is
// back within a few MiB after them. Before, each was read whole (16 MiB, copied, parsed into a tree;
// megabytes of an upgrade's answer until its time ran out) and much of it stayed resident.
// Each peer: how it is made to answer big, and what makes the relay call it (the calls are done when
// `done` holds).
TEST(EventrelayCloudWork, AnswersLongerThanTheCallerReadsCostNoMemory) {
  struct Case {
    const char* name;
    std::function<bool(Relay&)> start;
    std::function<void(Relay&)> make_big;  // the peer's big answers, and what makes the relay call it
    std::function<bool(Relay&)> done;      // the calls have been made
  };
  static const std::string huge = huge_json_array();
  const auto auth_calls = [](Relay& r) { return r.board.cloud.requests_for("POST", "/broadcasting/auth").size(); };
  const Case cases[] = {
      // Both channels are authorised at the sign-in, and again at the next write of a sign-in value
      // after a failure.
      {"channel authorisations of 16 MiB", &Relay::start_connected,
       [&](Relay& r) {
         r.board.cloud.route("POST", "/broadcasting/auth", ScriptedReply::with(200, huge));
         r.board.sign_in();
         eventually([&] { return auth_calls(r) >= 2; });
         r.board.redis.command({"SET", "CLOUD_AUTHORIZATION_TOKEN", R"("t2")"});
       },
       [&](Relay& r) { return auth_calls(r) >= 4; }},
      {"re-sync answers of 16 MiB", &Relay::start_subscribed,
       [](Relay& r) {
         r.board.farm.route("GET", "/api/cloud/sync", ScriptedReply::with(200, huge));
         for (std::size_t i = 0; i < 4; ++i) {
           r.board.channel->send_event("re-sync-message", "private-p",
                                       R"({"triggered_by":"x)" + std::to_string(i) + R"("})");
           eventually([&] { return r.board.farm.requests_for("GET", "/api/cloud/sync").size() >= i + 1; });
         }
       },
       [](Relay& r) { return r.board.farm.requests_for("GET", "/api/cloud/sync").size() >= 4; }},
      // The channel service's address answers the upgrade as a web server would, with a body without
      // end; the relay tries again every 10 s.
      {"websocket upgrades answered 200 without end", &Relay::start_refused, [](Relay& r) { r.web->endless = true; },
       [](Relay& r) { return r.web->upgrades >= 3; }},
  };
  for (const Case& c : cases) {
    Relay relay;
    ASSERT_TRUE(c.start(relay)) << c.name << ": " << relay.log() << (relay.child ? relay.child->stderr_so_far() : "");
    std::this_thread::sleep_for(500ms);  // settled
    const long before = relay.rss_kib();
    std::atomic<long> peak = before;
    std::atomic<bool> sampling = true;
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), relay.rss_kib());
        std::this_thread::sleep_for(20ms);
      }
    });
    c.make_big(relay);
    const bool done = eventually([&] { return c.done(relay); });
    std::this_thread::sleep_for(1s);  // the last answer read and let go
    sampling = false;
    sampler.join();
    // Back within the bound once the calls have ended (the allocator may give back a moment later).
    long after = relay.rss_kib();
    eventually([&] { return (after = relay.rss_kib()) - before < 4 * 1024; }, 20s);
    std::cout << c.name << ": RSS " << before << " -> peak " << peak.load() << " -> " << after << " KiB\n";
    ASSERT_TRUE(done) << c.name << ": " << relay.log();
    EXPECT_TRUE(relay.running()) << c.name << ": " << relay.child->stderr_so_far();
    EXPECT_LT(peak - before, 16 * 1024) << c.name;
    EXPECT_LT(after - before, 4 * 1024) << c.name;
  }
}

}  // namespace cloud_work_test
