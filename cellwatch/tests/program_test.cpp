// labels: program cellwatch
// cost: 130
//
// The built cellwatch, unmodified, in a testing::Sandbox: its redis-server on 6379, the fake
// farm-management service on 7650, an empty folder over /var/log/ostrand, and the stand-in mmcli /
// nmcli first on its PATH, talking to a simulated modem of the test.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cellwatch/tests/track_field.hpp"
#include "devtools/models/simulated_modem.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace program_test {

namespace {

using vardel::cellwatch::test::field_json;
using vardel::cellwatch::test::kDetectedPath;
constexpr const char* kA = vardel::cellwatch::test::kFieldA;
constexpr const char* kB = vardel::cellwatch::test::kFieldB;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vardel::devtools::SimulatedModem;
using vardel::testing::eventually;
using vardel::testing::FakeHttpPeer;
using vardel::testing::last_line;
using vardel::testing::read_or_empty;
using vardel::testing::RedisServer;
using vardel::testing::Sandbox;
using vardel::testing::ScriptedReply;

fs::path program() { return vardel::testing::built_program("cellwatch/cellwatch"); }

struct Board {
  Board(bool with_redis = true, bool modem_present = true) {
    if (with_redis) redis = &box.start_redis();
    farm = &box.http_peer(7650);
    farm->route("GET", "/api/farm-management/fields", ScriptedReply::with(200, "[]"));
    farm->route("POST", kDetectedPath, ScriptedReply::with(200, "{}"));
    logs = box.mount_empty("/var/log/ostrand");
    vardel::devtools::ModemState state;
    state.present = modem_present;
    state.track = vardel::devtools::default_track();
    sim.emplace(state);
    sim->serve(sock_dir.path() / "modem.sock");
  }

  // Only what the stand-ins need: no configuration key at all.
  vardel::testing::ProcessOptions options(std::map<std::string, std::string> extra = {}) const {
    vardel::testing::ProcessOptions o;
    o.inherit_env = false;
    const char* build = std::getenv("VARDEL_BUILD_DIR");
    const char* path = std::getenv("PATH");
    o.env["PATH"] = std::string(build ? build : ".") + "/devtools/bin:" + (path ? path : "/usr/bin:/bin");
    o.env[vardel::devtools::kModemSimSocketEnv] = (sock_dir.path() / "modem.sock").string();
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  std::optional<std::string> get(const std::string& key) const {
    const std::string reply = redis->command({"GET", key});
    if (reply.starts_with("$-1")) return std::nullopt;
    const auto start = reply.find("\r\n") + 2;
    return reply.substr(start, reply.size() - start - 2);
  }

  Sandbox box;
  RedisServer* redis = nullptr;
  FakeHttpPeer* farm = nullptr;
  fs::path logs;
  vardel::testing::TempDir sock_dir{"cellwatch-program"};
  std::optional<SimulatedModem> sim;
};

TEST(CellwatchProgram, DefaultFolderEndToEndFieldReportAndTheModemComingBack) {
  Board board;
  board.redis->command({"SET", "ACTIVE_FIELD_ID", fmt::format("\"{}\"", kA)});
  board.farm->route("GET", "/api/farm-management/fields",
                    ScriptedReply::with(200, fmt::format("[{},{}]", field_json(kA), field_json(kB))));
  auto child = board.box.start(program(), board.options());
  const fs::path main_log = board.logs / "tarn_modem_status" / "main.log";
  ASSERT_TRUE(eventually([&] {
    return read_or_empty(main_log).find("Tarny vardel modem status 2026.3.1") != std::string::npos;
  })) << child->stdout_so_far();
  // The track lies in field B (not the active one): GPS values in Redis and a report with B's id.
  ASSERT_TRUE(eventually([&] { return !board.farm->requests_for("POST", kDetectedPath).empty(); }))
      << read_or_empty(main_log);
  EXPECT_EQ(board.farm->requests_for("POST", kDetectedPath).front().body, fmt::format(R"({{"id":"{}"}})", kB));
  EXPECT_TRUE(board.get("GPS_LATITUDE").has_value());
  EXPECT_EQ(board.get("GPS_ONLINE"), "true");

  // The modem goes and comes back: the values are published again.
  board.sim->vanish();
  ASSERT_TRUE(eventually([&] { return read_or_empty(main_log).find("Modem tasks exited...") != std::string::npos; }));
  board.redis->command({"DEL", "GPS_LATITUDE"});
  board.sim->reappear(2);
  // A modem found again is set up (several commands) before its tasks run: on a loaded machine that
  // alone has taken 25 s.
  ASSERT_TRUE(eventually([&] { return board.get("GPS_LATITUDE").has_value(); }, 90s)) << read_or_empty(main_log);
  // Standard output has a writer of its own: main.log's lines say nothing of what reached it.
  const std::string banner = "Tarny vardel modem status 2026.3.1";
  EXPECT_TRUE(child->wait_for_output(
      [&](const std::string& out, const std::string&) { return out.find(banner) != std::string::npos; }));
  EXPECT_THAT(child->stdout_so_far(), HasSubstr(banner));
}

TEST(CellwatchProgram, LogFolderAndExtraLogsThenRedisKilledEndsWithStatusOne) {
  Board board;
  auto child =
      board.box.start(program(), board.options({{"LOG_FOLDER", "/var/log/ostrand/custom"}, {"extra_logs", "a,b"}}));
  const fs::path folder = board.logs / "custom";
  ASSERT_TRUE(eventually(
      [&] { return read_or_empty(folder / "main.log").find("Tarny vardel modem status") != std::string::npos; }));
  EXPECT_TRUE(fs::exists(folder / "a.log"));
  EXPECT_TRUE(fs::exists(folder / "b.log"));
  EXPECT_FALSE(fs::exists(board.logs / "tarn_modem_status"));

  board.redis->kill();
  // The end is what is awaited, not its speed: a sanitized program that cancels its tasks, flushes
  // its writers and checks for leaks beside thirty other tests has taken seconds (a time limit
  // belongs in a benchmark).
  auto result = child->wait(120s);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(vardel::testing::read_file(folder / "main.log")), HasSubstr("ParameterStoreError: "));
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ParameterStoreError("));
}

TEST(CellwatchProgram, ConfigurationErrorsEndWithStatusOneBeforeAnyLogLine) {
  const std::map<std::string, std::string> cases[] = {
      {{"EXTRA_LOGS", "[a,b]"}},
      {{"service_log_mode", "yes"}},
  };
  for (const auto& env : cases) {
    Board board;
    auto result = board.box.run(program(), board.options(env));
    EXPECT_EQ(result.exit_status, 1) << env.begin()->first;
    EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ConfigurationError(")) << result.stderr_text;
    EXPECT_EQ(read_or_empty(board.logs / "tarn_modem_status" / "main.log"), "");
  }
}

TEST(CellwatchProgram, RedisDownEndsWithTheStoresError) {
  Board board(/*with_redis=*/false);
  auto result = board.box.run(program(), board.options());
  EXPECT_EQ(result.exit_status, 1);
  const std::string log = read_or_empty(board.logs / "tarn_modem_status" / "main.log");
  EXPECT_THAT(last_line(log), HasSubstr("ParameterStoreError: ")) << log;
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ParameterStoreError(")) << result.stderr_text;
}

TEST(CellwatchProgram, NoModemAtStartKeepsLookingAndASwitchedOffTaskIsNotRestarted) {
  {
    Board board(true, /*modem_present=*/false);
    auto child = board.box.start(program(), board.options());
    const fs::path main_log = board.logs / "tarn_modem_status" / "main.log";
    // The first attempt's lines are written; the ones after are counted under the repeat rule, so
    // the modem's list shows the search going on.
    ASSERT_TRUE(eventually([&] { return read_or_empty(main_log).find("Failure Count: 0") != std::string::npos; }))
        << read_or_empty(main_log);
    ASSERT_TRUE(eventually([&] { return board.sim->call_count(vardel::devtools::ModemCommand::List) >= 4; }))
        << read_or_empty(main_log);
    EXPECT_EQ(board.get("CELLULAR_CONNECTED"), "false");
    // Found at last: the values come.
    board.sim->update([](vardel::devtools::ModemState& s) { s.present = true; });
    ASSERT_TRUE(eventually([&] { return board.get("GPS_ONLINE").has_value(); }, 90s)) << read_or_empty(main_log);
  }
  {
    Board board;
    board.redis->command({"SET", "CELLULAR_CONNECTED", "true"});
    auto child = board.box.start(program(), board.options({{"DISABLE", "run_modem_tasks"}}));
    const fs::path main_log = board.logs / "tarn_modem_status" / "main.log";
    ASSERT_TRUE(eventually([&] { return board.get("CELLULAR_CONNECTED") == "false"; }));
    // The value in Redis says nothing of what has reached the log file yet: wait for the line the
    // loop writes after the task's end. Then the loop has its chance to start the task again (a
    // restart would come at once, in a tight cycle); the heartbeat keeps running meanwhile.
    ASSERT_TRUE(eventually([&] { return read_or_empty(main_log).find("Modem tasks exited...") != std::string::npos; }))
        << read_or_empty(main_log);
    std::this_thread::sleep_for(1500ms);
    const std::string log = read_or_empty(main_log);
    auto count = [&](std::string_view what) {
      std::size_t n = 0;
      for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("Returning early because run_modem_tasks is disabled."), 1U) << log;
    EXPECT_EQ(count("Modem tasks exited..."), 1U);
    EXPECT_EQ(board.get("GPS_ONLINE"), std::nullopt);
  }
}

}  // namespace

}  // namespace program_test
