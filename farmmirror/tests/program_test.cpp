// labels: program farmmirror
// cost: 90
// The built farmmirror run unmodified in a Sandbox: redis-server on 6379, the farm-management peer
// on 7650, an empty folder over /var/log/ostrand. The watchdog keeps its 30 s here, so most runs
// look only at what happens without waiting for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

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

fs::path program() { return built_program("farmmirror/farmmirror"); }

struct Board : LoggingBoard {
  FakeHttpPeer& farm = box.http_peer(7650);

  fs::path main_log() const { return logs / "tarn_cloud_sync" / "main.log"; }
  bool logged(std::string_view text) {
    return eventually([&] { return read_or_empty(main_log()).find(text) != std::string::npos; });
  }
};

}  // namespace

TEST(FarmmirrorProgram, ConfigurationErrorEndsBeforeLogging) {
  Board board;
  auto result = board.box.run(program(), {.env = {{"service_log_mode", "2"}}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ConfigurationError("));
  EXPECT_FALSE(fs::exists(board.main_log()));
}

TEST(FarmmirrorProgram, RedisUnreachableEndsWithParameterStoreError) {
  Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  auto result = box.run(program());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ParameterStoreError("));
  const std::string log = read_or_empty(logs / "tarn_cloud_sync" / "main.log");
  EXPECT_THAT(log, HasSubstr("Tarny vardel cloud sync 2026.3.1"));
  EXPECT_THAT(log, HasSubstr("Working directory: "));
}

TEST(FarmmirrorProgram, DisabledSupervisorKeepsRunningAndTouchesNothing) {
  Board board;
  board.redis.command({"SET", "CLOUD_SYNC_STATUS", R"("Failed")"});
  auto child = board.box.start(program(), {.env = {{"DISABLE", "run_cloud_sync"}}});
  ASSERT_TRUE(board.logged("Returning early because run_cloud_sync is disabled."));
  // The heartbeat PINGs every 700 ms: still running well after that.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child->pid())));
  EXPECT_TRUE(board.farm.requests().empty());
  EXPECT_EQ(board.redis.command({"GET", "CLOUD_SYNC_STATUS"}), "$8\r\n\"Failed\"\r\n");
  board.redis.kill();
  auto result = child->wait(15s);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ParameterStoreError(RedisError("));
}

TEST(FarmmirrorProgram, FailedBringsARetryAndUnknownAStatusRequest) {
  Board board;
  board.farm.route("GET", "/api/cloud/sync", ScriptedReply::with(200, "{}"));
  board.farm.route("GET", "/api/cloud/sync-status", ScriptedReply::with(200, "{}"));
  board.redis.command({"SET", "CLOUD_SYNC_STATUS", R"("Failed")"});
  auto child = board.box.start(program());
  ASSERT_TRUE(eventually([&] { return board.farm.requests_for("GET", "/api/cloud/sync").size() == 1; }))
      << child->stderr_so_far();
  EXPECT_EQ(board.farm.requests().at(0).target, "/api/cloud/sync?force=false");
  EXPECT_TRUE(board.logged("Sync failed (1), triggering retry"));
  board.redis.command({"SET", "CLOUD_SYNC_STATUS", R"("Unknown")"});
  ASSERT_TRUE(eventually([&] { return board.farm.requests_for("GET", "/api/cloud/sync-status").size() == 1; }));
  EXPECT_TRUE(board.logged("Sync status unknown, requesting from server"));
  board.redis.kill();
  auto result = child->wait(15s);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(board.logged("ParameterStoreError: RedisError: "));
}

// A farm service that fails the report of a status the watchdog wrote back: farmmirror logs it and
// goes on; the next report, a period later, is sent and answered. Before, the failed report ended
// the program. (Unknown at start: a status request, then each 30 s an expiry that writes Unknown
// back and reports it.)
TEST(FarmmirrorProgram, AFailedReportIsLoggedAndTheProgramGoesOn) {
  Board board;
  board.farm.route("GET", "/api/cloud/sync-status", ScriptedReply::with(200, "{}"));
  // Cut short after part of its answer (a dropped connection that had served the status request
  // before is tried again by the client, and that one is answered).
  board.farm.push_route("POST", "/api/cloud/sync-status/updated",
                        ScriptedReply::with(200, R"({"detail":""})").cut_after(2));
  board.farm.route("POST", "/api/cloud/sync-status/updated", ScriptedReply::with(200, "{}"));
  board.redis.command({"SET", "CLOUD_SYNC_STATUS", R"("Unknown")"});
  auto child = board.box.start(program());
  const auto reports = [&] { return board.farm.requests_for("POST", "/api/cloud/sync-status/updated").size(); };
  const auto running = [&] { return status_kib(child->pid(), "VmRSS") > 0; };
  ASSERT_TRUE(eventually([&] { return reports() >= 2 || !running(); })) << child->stderr_so_far();
  EXPECT_TRUE(running()) << read_or_empty(board.main_log()) << child->stderr_so_far();
  EXPECT_TRUE(board.logged("failed to notify sync status: RequestError: "));
  EXPECT_EQ(read_or_empty(board.main_log()).find("ApiError"), std::string::npos) << read_or_empty(board.main_log());
}
