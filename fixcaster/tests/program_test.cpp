// labels: program fixcaster
// cost: 60
// The built fixcaster run unmodified in a Sandbox: redis-server on 6379 and the fake cloud API at
// the URL seeded in CLOUD_API_URL (plain HTTP on 8080, taken as given), at the program's own 1 s
// tick.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixcaster/tests/program_board.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_board.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

using namespace vardel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

fs::path program() { return built_program("fixcaster/fixcaster"); }

using Board = FixcasterBoard;

}  // namespace

TEST(FixcasterProgram, ConfigurationErrorEndsBeforeLogging) {
  Board board;
  auto result = board.box.run(program(), {.env = {{"service_log_mode", "yes"}}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ConfigurationError("));
  EXPECT_FALSE(fs::exists(board.main_log()));
}

TEST(FixcasterProgram, RedisUnreachableOrCloudApiUrlAbsentEndsAtStart) {
  {
    Sandbox box;
    box.mount_empty("/var/log/ostrand");
    auto result = box.run(program());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ParameterStoreError(RedisError("));
  }
  Board board;
  board.redis.command({"DEL", "CLOUD_API_URL"});
  auto result = board.box.run(program());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(last_line(result.stderr_text), "Error: ParameterStoreError(NoneValue)");
  const std::string log = read_or_empty(board.main_log());
  EXPECT_THAT(log, HasSubstr("Tarny location broadcast 2026.3.1"));
  EXPECT_THAT(log, HasSubstr("ParameterStoreError: NoneValue: Expected a value, found Option::None"));
  EXPECT_TRUE(board.cloud.requests().empty());
}

TEST(FixcasterProgram, DisabledLiveTaskSendsNothingAndTheProgramRunsUntilRedisGoes) {
  Board board;
  auto child = board.box.start(program(), {.env = {{"DISABLE", "run"}}});
  ASSERT_TRUE(board.logged("Returning early because run is disabled."));
  // Two ticks' worth and more: still running, nothing sent.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child->pid())));
  EXPECT_TRUE(board.cloud.requests().empty());
  board.redis.kill();
  auto result = child->wait(15s);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ParameterStoreError(RedisError("));
}

TEST(FixcasterProgram, OutageThenRecoveryDeliversTheBacklogOldestFirst) {
  Board board;
  board.cloud.route("POST", "/api/messaging/location", ScriptedReply::with(503));
  auto child = board.box.start(program());
  ASSERT_TRUE(eventually([&] { return board.timestamps().size() >= 3; })) << child->stderr_so_far();
  EXPECT_TRUE(board.logged("failed to broadcast live location: 503 Service Unavailable"));
  // Taken before the switch: each of these was answered 503.
  const std::vector<std::string> before = board.timestamps();
  board.cloud.route("POST", "/api/messaging/location", ScriptedReply::with(200, "{}"));
  // Every point of the outage is sent again, in the order it was first sent.
  ASSERT_TRUE(eventually([&] {
    const auto all = board.timestamps();
    std::vector<std::string> again;
    const std::set<std::string> held(before.begin(), before.end());
    for (std::size_t i = before.size(); i < all.size(); ++i)
      if (held.count(all[i]) != 0) again.push_back(all[i]);
    return again == before;
  }));
  EXPECT_TRUE(board.logged("Location API reachable"));
  board.redis.kill();
  auto result = child->wait(15s);
  EXPECT_EQ(result.exit_status, 1) << result.stderr_text;
}

// A cloud that answers a point, then refuses the next with 16 MiB of body, in turn: memory stays
// put (the body is cut to a preview before it is kept) and the refusal, changing every other tick,
// is one line (then one count a minute).
TEST(FixcasterProgram, AlternatingDeliveriesAndHugeRefusalsKeepMemoryAndTheLogSmall) {
  Board board;
  board.cloud.route_cycle(
      "POST", "/api/messaging/location",
      {ScriptedReply::with(200, "{}"), ScriptedReply::with(400, std::string(16 * 1024 * 1024, 'x'))});
  auto child = board.box.start(program());
  ASSERT_TRUE(eventually([&] { return board.timestamps().size() >= 2; })) << child->stderr_so_far();
  const long start_kib = status_kib(child->pid(), "VmRSS");
  long peak_kib = start_kib;
  ASSERT_TRUE(eventually([&] {
    peak_kib = std::max(peak_kib, status_kib(child->pid(), "VmRSS"));
    return board.timestamps().size() >= 22;  // ten refusals more
  }));
  const std::string log = read_or_empty(board.main_log());
  std::cout << "fixcaster VmRSS " << start_kib << " KiB at the start, at most " << peak_kib << " KiB; main.log "
            << log.size() << " bytes\n";
  EXPECT_LT(peak_kib - start_kib, 16 * 1024);
  std::size_t refusal_lines = 0;
  for (const auto& line : lines_starting_with(log, "")) {
    if (line.find("Bad response from server (400 Bad Request): \"xxx") == std::string::npos) continue;
    if (line.find(" (repeated ") != std::string::npos) continue;  // a count line, a minute on
    ++refusal_lines;
    EXPECT_LT(line.size(), 2048u);
  }
  EXPECT_EQ(refusal_lines, 1u);
  EXPECT_LT(log.size(), 16u * 1024);
}
