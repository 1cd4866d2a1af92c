// labels: program eventrelay
// cost: 110
// The built eventrelay run unmodified in a Sandbox: redis-server on 6379, the farm-management peer on
// 7650, and the channel server and cloud API at the URLs seeded in Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "eventrelay/tests/relay_board.hpp"
#include "testing/fake_channel_server.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace program_test {

using namespace vardel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

fs::path program() { return RelayBoard::program(); }

// Gives back the raw protocol reply, not the bare value, so an exact comparison needs the length
// line and both line ends: true reads as "$4\r\ntrue\r\n".
std::string get(const RedisServer& redis, const std::string& key) { return redis.command({"GET", key}); }

using Board = RelayBoard;

}  // namespace

// Tries one number and one word, each on a fresh board. The program is run to its end, so the exit
// status and the last line of stderr are those of a finished process.
TEST(EventrelayProgram, ServiceLogModeOutsideItsFormIsAConfigurationError) {
  for (const std::string value : {"2", "yes"}) {
    Board board;
    auto result = board.box.run(program(), {.env = {{"service_log_mode", value}}});
    EXPECT_EQ(result.exit_status, 1) << value;
    EXPECT_THAT(last_line(result.stderr_text), ::testing::StartsWith("Error: ConfigurationError(")) << value;
    // The setting is rejected before anything reaches the main log, so stderr is the only place
    // that tells of the error.
    EXPECT_EQ(read_or_empty(board.main_log()), "") << value;
  }
}

// The key is required whatever DISABLE holds: both rounds must fail alike, with run_pusher
// disabled or not.
TEST(EventrelayProgram, AbsentAppKeyEndsAtStartEvenWhenTheRelayIsDisabled) {
  for (const std::string disable : {"", "run_pusher"}) {
    Board board;
    board.redis.command({"DEL", "PUSHER_APP_KEY"});
    auto result = board.box.run(program(), {.env = {{"DISABLE", disable}, {"extra_logs", "a, b"}}});
    EXPECT_EQ(result.exit_status, 1) << disable;
    EXPECT_EQ(last_line(result.stderr_text), "Error: ParameterStoreError(NoneValue)") << disable;
    // The same error has two forms: the short one ends stderr, the longer one with its explanation
    // goes to the main log.
    EXPECT_THAT(read_file(board.main_log()),
                HasSubstr("ParameterStoreError: NoneValue: Expected a value, found Option::None"));
    // The version line is in the log although the start fails, so logging is already set up when
    // the missing key ends the program.
    EXPECT_THAT(read_file(board.main_log()), HasSubstr("Tarny vardel pusher 2026.3.1"));
    EXPECT_TRUE(board.channel->connections().empty());
    // "a, b" gives the extra logs "a" and " b".
    EXPECT_TRUE(fs::exists(board.logs / "tarn_pusher" / "a.log"));
    // The list is split at the comma alone and the space stays part of the name.
    EXPECT_TRUE(fs::exists(board.logs / "tarn_pusher" / " b.log"));
  }
}

TEST(EventrelayProgram, DisabledRelayKeepsRunningUntilRedisGoes) {
  Board board;
  auto child = board.box.start(program(), {.env = {{"DISABLE", "run_pusher"}}});
  ASSERT_TRUE(eventually([&] {
    return read_or_empty(board.main_log()).find("Returning early because run_pusher is disabled.") != std::string::npos;
  }));
  // Still running a while after the relay returned (the heartbeat PINGs every 700 ms).
  std::this_thread::sleep_for(1500ms);
  // The 1500 ms slept span two heartbeats, at about 700 and 1400 ms, so the process has outlived
  // more than the relay's early return.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child->pid())));
  EXPECT_TRUE(board.channel->connections().empty());
  // With the relay disabled, losing Redis is what ends the process: it must exit by itself with
  // status 1 inside the 15 s.
  board.redis.kill();
  auto result = child->wait(15s);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), ::testing::StartsWith("Error: ParameterStoreError(RedisError("));
}

TEST(EventrelayProgram, EndToEndEventsLandInRedisAndReSyncReachesFarmManagement) {
  Board board;
  // Values are stored as JSON text, so strings carry their own quotes while true stands bare. All
  // four keys are set before the program starts.
  board.redis.command({"SET", "CLOUD_AUTHORIZATION_TOKEN", R"("tok")"});
  board.redis.command({"SET", "CLOUD_USER_PROFILE_ID", R"("p")"});
  board.redis.command({"SET", "CLOUD_SUBSCRIPTION_ACTIVE", "true"});
  board.redis.command({"SET", "ASSET_SERIAL", R"("s")"});
  auto child = board.box.start(program());
  // Waits for at least two frames, as the relay subscribes to two channels (private-p and
  // private-p.s), before any event is sent.
  ASSERT_TRUE(eventually([&] { return board.channel->received().size() >= 2; })) << child->stderr_so_far();
  EXPECT_EQ(get(board.redis, "PUSHER_CONNECTION"), "$4\r\ntrue\r\n");
  // Each channel is authorised by a request of its own, hence two.
  EXPECT_EQ(board.cloud.requests_for("POST", "/broadcasting/auth").size(), 2u);
  board.channel->send_event(
      "location-message", "private-p",
      R"({"id":"1","serial":"A","name":"n","type":1,"live":true,)"
      R"("fill":{"amount":1.5,"capacity":10,"unit":"kg"},)"
      R"("gps":{"latitude":1,"longitude":2,"course":3,"speed":0.1},"timestamp":"t","info":null})");
  board.channel->send_event("sync-status-message", "private-p",
                            R"({"status":"Success","status_date":"2026-03-01T08:05:09Z","errors":0})");
  board.channel->send_event("re-sync-message", "private-p", R"({"triggered_by":"other"})");
  ASSERT_TRUE(eventually([&] { return board.farm.requests_for("GET", "/api/cloud/sync").size() == 1; }));
  // Looks at the first request the farm peer got at all, so nothing may come before the sync; a
  // trigger of "other" gives force=false.
  EXPECT_EQ(board.farm.requests().at(0).target, "/api/cloud/sync?force=false");
  // The length 9 is the seven letters of Success plus the two JSON quotes stored with them.
  ASSERT_TRUE(eventually([&] { return get(board.redis, "CLOUD_SYNC_STATUS") == "$9\r\n\"Success\"\r\n"; }));
  // Read once without waiting, since the location was sent before the status just seen. The table
  // is JSON text inside a JSON string, hence the escaped quotes.
  EXPECT_THAT(get(board.redis, "ASSET_LOCATIONS"), HasSubstr(R"([{\"id\":\"1\",\"serial\":\"A\")"));
}

TEST(EventrelayProgram, CloudApiUrlSchemeRule) {
  struct Case {
    std::string value;
    bool reaches_https_peer;  // otherwise the authorisation fails and is logged
  };
  const Case cases[] = {
      {"https://localhost:8443", true},
      {"localhost:8443", true},
      {"HTTPS://localhost:8443", false},
      {" https://localhost:8443", false},
      {"", false},
  };
  TempDir dir;
  // Made once and shared by all cases; the directory is declared outside the loop so that it
  // outlives every board using the certificates.
  const auto certs = make_test_certificates(dir.path());
  for (const auto& c : cases) {
    Board board;
    board.box.trust(certs);
    FakeHttpPeer& secure = board.box.http_peer(8443, certs);
    secure.route("POST", "/broadcasting/auth", ScriptedReply::with(200, R"({"auth":"key:sig"})"));
    // Replaces the board's seeded URL before the start, with the quotes added to make the value a
    // JSON string.
    board.redis.command({"SET", "CLOUD_API_URL", "\"" + c.value + "\""});
    board.redis.command({"SET", "CLOUD_AUTHORIZATION_TOKEN", R"("tok")"});
    board.redis.command({"SET", "CLOUD_USER_PROFILE_ID", R"("p")"});
    board.redis.command({"SET", "CLOUD_SUBSCRIPTION_ACTIVE", "true"});
    board.redis.command({"SET", "ASSET_SERIAL", R"("s")"});
    auto child = board.box.start(program());
    if (c.reaches_https_peer) {
      EXPECT_TRUE(eventually([&] { return secure.requests_for("POST", "/broadcasting/auth").size() == 2; }))
          << "[" << c.value << "]";
    } else {
      // Waiting for the logged failure first gives the zero count below its meaning: the attempt
      // has been made and did not reach the peer.
      EXPECT_TRUE(eventually([&] {
        return read_or_empty(board.main_log()).find("Unable to subscribe to channel 'p': ") != std::string::npos;
      })) << "["
          << c.value << "]";
      EXPECT_EQ(secure.requests().size(), 0u) << "[" << c.value << "]";
    }
    // Holds for every case: the peer at the seeded URL gets nothing, so a refused value does not
    // fall back to it.
    EXPECT_EQ(board.cloud.requests().size(), 0u) << "[" << c.value << "]";
  }
}

}  // namespace program_test
