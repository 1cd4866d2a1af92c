// labels: program logferry
// cost: 120
// The built logferry run unmodified in a Sandbox: redis-server on 6379, an empty folder over
// /var/log/ostrand holding the five watched folders, and the log-upload service as a fake peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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

fs::path program() { return built_program("logferry/logferry"); }

const char* const kFolders[] = {"fieldhub", "samplejournal", "tarn_modem", "tarn_modem_status", "tarn_spi"};

struct Board : LoggingBoard {
  FakeHttpPeer& service = box.http_peer(8090);

  Board() {
    for (const char* folder : kFolders) fs::create_directories(logs / folder);
    service.route("GET", "/api/upload/status", ScriptedReply::with(204));
    service.route("POST", "/api/upload/device", ScriptedReply::with(201));
    redis.command({"SET", "BRENIC_API_URL", R"("http://127.0.0.1:8090")"});
    redis.command({"SET", "BRENIC_UPLOAD_FILTERS", R"(["main"])"});
    redis.command({"SET", "ASSET_SERIAL", R"("S1")"});
    redis.command({"SET", "BRENIC_TAG", R"("T1")"});
  }
  fs::path main_log() const { return logs / "tarn_brenic_upload" / "main.log"; }
};

}  // namespace

TEST(LogferryProgram, ConfigurationErrorEndsBeforeLogging) {
  Board board;
  auto result = board.box.run(program(), {.env = {{"service_log_mode", "2"}, {"BRENIC_TOKEN", "tok"}}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ConfigurationError(invalid value \"2\""));
  EXPECT_EQ(read_or_empty(board.main_log()), "");
}

TEST(LogferryProgram, AbsentStartValuesAndMissingFolderEndWithStatusOne) {
  struct Case {
    std::string what;
    std::function<void(Board&)> arrange;
    std::string stderr_start;
  };
  const Case cases[] = {
      {"no BRENIC_API_URL",
       [](Board& b) {
         b.redis.command({"DEL", "BRENIC_API_URL"});
       },
       "Error: ParameterStoreError(NoneValue"},
      {"no BRENIC_UPLOAD_FILTERS",
       [](Board& b) {
         b.redis.command({"DEL", "BRENIC_UPLOAD_FILTERS"});
       },
       "Error: ParameterStoreError("},
      {"tarn_spi missing", [](Board& b) { fs::remove(b.logs / "tarn_spi"); }, "Error: FileWatchError(Os { code: 2"},
  };
  for (const auto& c : cases) {
    Board board;
    c.arrange(board);
    auto result = board.box.run(program(), {.env = {{"BRENIC_TOKEN", "tok"}}});
    EXPECT_EQ(result.exit_status, 1) << c.what;
    EXPECT_THAT(last_line(result.stderr_text), StartsWith(c.stderr_start)) << c.what;
    EXPECT_THAT(read_or_empty(board.main_log()), HasSubstr("Tarny brenic upload 2026.3.1")) << c.what;
    EXPECT_THAT(read_or_empty(board.main_log()), HasSubstr("Working directory: ")) << c.what;
  }
}

TEST(LogferryProgram, EmptyTokenKeepsRunningUntilRedisIsKilled) {
  Board board;
  auto child = board.box.start(program());
  ASSERT_TRUE(eventually([&] {
    return read_or_empty(board.main_log()).find("Must have a valid BRENIC_TOKEN") != std::string::npos;
  })) << child->stderr_so_far();
  std::this_thread::sleep_for(1500ms);  // two heartbeats later it still runs
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child->pid())));
  board.redis.kill();
  auto result = child->wait(15s);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ParameterStoreError(RedisError("));
}

// The one program test that waits the full 60 s pass.
TEST(LogferryProgram, AClosedFileReachesTheServiceAtTheFirstPass) {
  Board board;
  auto child = board.box.start(program(), {.env = {{"BRENIC_TOKEN", "tok"}, {"VARDEL_LOG", "debug"}}});
  ASSERT_TRUE(eventually([&] {
    return read_or_empty(board.main_log()).find("Tarny brenic upload") != std::string::npos;
  })) << child->stderr_so_far();
  std::this_thread::sleep_for(1s);  // set-up done (watches added)
  const auto started = std::chrono::steady_clock::now();
  write_file(board.logs / "tarn_spi" / "main.log.1.gz", "zipped");
  ASSERT_TRUE(eventually([&] {
    return read_or_empty(board.main_log()).find("Queuing \"/var/log/ostrand/tarn_spi/main.log.1.gz\"") !=
           std::string::npos;
  }));
  std::cout << "logferry idle VmRSS: " << status_kib(child->pid(), "VmRSS")
            << " KiB, RssAnon: " << status_kib(child->pid(), "RssAnon") << " KiB\n";
  EXPECT_TRUE(board.service.requests().empty());
  ASSERT_TRUE(board.service.wait_for_requests(2, 90s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 55s);
  const auto uploads = board.service.requests_for("POST", "/api/upload/device");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(uploads[0].header("Ostrand-Serial-Number"), "S1");
  EXPECT_THAT(uploads[0].body, HasSubstr("zipped"));
  ASSERT_TRUE(eventually([&] {
    return read_or_empty(board.main_log()).find("\"/var/log/ostrand/tarn_spi/main.log.1.gz\" uploaded to Brenic") !=
           std::string::npos;
  }));
}
