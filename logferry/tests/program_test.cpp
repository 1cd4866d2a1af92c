// labels: program logferry
// cost: 330
// The built logferry run unmodified in a Sandbox: redis-server on 6379, an empty folder over
// /var/log/ostrand holding the five watched folders, and the log-upload service as a fake peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "logferry/tests/program_board.hpp"
#include "reloadable_log/repeat.hpp"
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

// The test binary and the program it runs are separate builds, so these tests see only exit
// status, stderr, main.log and what the fake service received.
fs::path program() { return built_program("logferry/logferry"); }

using Board = LogferryBoard;

}  // namespace

// An invalid log mode must end the program while it still reads its settings, so the reason goes
// to stderr and main.log gets nothing.
TEST(LogferryProgram, ConfigurationErrorEndsBeforeLogging) {
  Board board;
  // The token is given so that the log mode is the only bad setting in this run.
  auto result = board.box.run(program(), {.env = {{"service_log_mode", "2"}, {"BRENIC_TOKEN", "tok"}}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ConfigurationError(invalid value \"2\""));
  EXPECT_EQ(read_or_empty(board.main_log()), "");
}

// Each case takes one thing away from a complete board and expects a start that fails after
// logging is up, with its own error as the last line of stderr.
TEST(LogferryProgram, AbsentStartValuesAndMissingFolderEndWithStatusOne) {
  struct Case {
    std::string what;
    std::function<void(Board&)> arrange;
    // Only the beginning of the error is compared, so its details may vary. In the folder case,
    // code 2 is ENOENT.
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
    // A new board for each case restores what the previous one deleted and gives main.log a fresh
    // start, so the lines checked below come from this run.
    Board board;
    c.arrange(board);
    auto result = board.box.run(program(), {.env = {{"BRENIC_TOKEN", "tok"}}});
    EXPECT_EQ(result.exit_status, 1) << c.what;
    EXPECT_THAT(last_line(result.stderr_text), StartsWith(c.stderr_start)) << c.what;
    // These two lines show that logging was already working when the start failed, which sets
    // these cases apart from the configuration error above.
    EXPECT_THAT(read_or_empty(board.main_log()), HasSubstr("Tarny brenic upload 2026.3.1")) << c.what;
    EXPECT_THAT(read_or_empty(board.main_log()), HasSubstr("Working directory: ")) << c.what;
  }
}

// Without a token the program complains but stays up. It is then ended by taking Redis away, which
// must give status 1 and a RedisError.
TEST(LogferryProgram, EmptyTokenKeepsRunningUntilRedisIsKilled) {
  Board board;
  // No environment is passed, so the test supplies no BRENIC_TOKEN.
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
  // Taken just before the file is written, so the lower bound checked further down counts from a
  // moment when the service could not yet have been asked about it.
  const auto started = std::chrono::steady_clock::now();
  // Written after the program has started, so a watch has to notice the file. The two tests below
  // write their files before the start instead.
  write_file(board.logs / "tarn_spi" / "main.log.1.gz", "zipped");
  ASSERT_TRUE(eventually([&] {
    // The test writes through board.logs, but the program names the file by the path it sees
    // inside the Sandbox, under /var/log/ostrand.
    return read_or_empty(board.main_log()).find("Queuing \"/var/log/ostrand/tarn_spi/main.log.1.gz\"") !=
           std::string::npos;
  }));
  std::cout << "logferry idle VmRSS: " << status_kib(child->pid(), "VmRSS")
            << " KiB, RssAnon: " << status_kib(child->pid(), "RssAnon") << " KiB\n";
  // Queuing alone must not contact the service; the check and the upload wait for the pass.
  EXPECT_TRUE(board.service.requests().empty());
  // One file makes two requests: the status check, answered 204, and then the upload.
  ASSERT_TRUE(board.service.wait_for_requests(2, 90s));
  // The wait had already been running for the 1 s sleep above, so a little under 60 s is left at
  // this point; 55 s allows for that and for start-up time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 55s);
  const auto uploads = board.service.requests_for("POST", "/api/upload/device");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer tok");
  // The board stores the serial in Redis as JSON, quotes included; the header must carry the bare
  // S1.
  EXPECT_EQ(uploads[0].header("Ostrand-Serial-Number"), "S1");
  EXPECT_THAT(uploads[0].body, HasSubstr("zipped"));
  // The service has its request before the program has read the answer and logged it, so this line
  // is polled for.
  ASSERT_TRUE(eventually([&] {
    return read_or_empty(board.main_log()).find("\"/var/log/ostrand/tarn_spi/main.log.1.gz\" uploaded to Brenic") !=
           std::string::npos;
  }));
}

// The service answers the first two checks with a 500 and 16 MiB of body, then drips the third
// (head at once, then a byte a second): each costs its own file only, within the check's 30 s, and
// one line; memory stays put, a file closed meanwhile is queued at once, and the seven others are
// uploaded in the same pass.
TEST(LogferryProgram, HugeErrorBodiesAndADrippingCheckCostTheirFileOnly) {
  Board board;
  const std::string huge(16 * 1024 * 1024, 'x');
  // Pushed replies are used up first, one per check; after these three the board's standing 204
  // answers the rest.
  board.service.push_route("GET", "/api/upload/status", ScriptedReply::with(500, huge));
  board.service.push_route("GET", "/api/upload/status", ScriptedReply::with(500, huge));
  // At a byte a second 600 bytes would take ten minutes, so only the check's own time limit can
  // end this one.
  board.service.push_route("GET", "/api/upload/status", ScriptedReply::with(200, std::string(600, 'x')).dripping());
  // Ten files make ten checks. Three of them fail, which leaves seven uploads.
  for (int i = 1; i <= 10; ++i) write_file(board.logs / "tarn_spi" / ("main.log." + std::to_string(i) + ".gz"), "z");
  auto child = board.box.start(program(), {.env = {{"BRENIC_TOKEN", "tok"}}});
  ASSERT_TRUE(eventually([&] {
    const auto lines = lines_starting_with(read_or_empty(board.main_log()), "");
    // Each file queued is an event, written as worded.
    return std::ranges::count_if(lines, [](const auto& l) { return l.find("Queuing ") != std::string::npos; }) == 10;
  })) << child->stderr_so_far();
  // The baseline is read once all ten files are queued, so the growth measured later leaves out
  // start-up and queuing.
  const long start_kib = status_kib(child->pid(), "VmRSS");
  long peak_kib = start_kib;
  // Waits like eventually, but samples the program's memory at each poll, so peak_kib covers all
  // the waits below.
  auto watch = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    return eventually(
        [&] {
          peak_kib = std::max(peak_kib, status_kib(child->pid(), "VmRSS"));
          return done();
        },
        limit);
  };
  // The arrival of the third check marks the start of the drip. The 90 s cover the 60 s before the
  // first pass.
  ASSERT_TRUE(watch([&] { return board.service.requests_for("GET", "/api/upload/status").size() >= 3; }, 90s));
  const auto dripping_since = std::chrono::steady_clock::now();
  const fs::path late = board.logs / "tarn_spi" / "main.log.late.gz";
  write_file(late, "z");
  ASSERT_TRUE(watch(
      [&] {
        return read_or_empty(board.main_log()).find("Queuing \"/var/log/ostrand/tarn_spi/main.log.late.gz\"") !=
               std::string::npos;
      },
      60s));
  // If queuing had to wait for the dripping check, the line could appear only at the 30 s limit;
  // 20 s lies clearly below that.
  EXPECT_LT(std::chrono::steady_clock::now() - dripping_since, 20s) << "queued while the check dripped";
  ASSERT_TRUE(watch([&] { return board.service.requests_for("POST", "/api/upload/device").size() >= 7; }, 90s));
  // dripping_since is taken a little after the check arrived, because the arrival is noticed by
  // polling. 25 s leaves room for that delay.
  EXPECT_GE(std::chrono::steady_clock::now() - dripping_since, 25s) << "the check's limit is 30 s";
  const std::string log = read_or_empty(board.main_log());
  std::cout << "logferry VmRSS " << start_kib << " KiB at the start, at most " << peak_kib << " KiB; main.log "
            << log.size() << " bytes\n";
  // In KiB this is 16 MiB, the size of one error body, so holding even one of them whole would
  // break the limit.
  EXPECT_LT(peak_kib - start_kib, 16 * 1024);
  std::size_t refusal_lines = 0;
  std::size_t check_failures = 0;
  for (const auto& line : lines_starting_with(log, "")) {
    // Left in, a count line that quotes the refusal could pass for a second refusal below.
    if (line.find(" (repeated ") != std::string::npos) continue;  // a count line, a minute on
    if (line.find("Response from server (500): \"xxx") != std::string::npos) {
      ++refusal_lines;
      // The 16 MiB body may be quoted only by its beginning.
      EXPECT_LT(line.size(), 2048u);
    }
    if (line.find("Failed to check file: ") != std::string::npos) ++check_failures;
  }
  EXPECT_EQ(refusal_lines, 1u) << "the second is counted, not written";
  EXPECT_EQ(check_failures, 1u);
  EXPECT_LT(log.size(), 64u * 1024);
}

// A backlog of 300 files after days offline: one pass queues, checks and uploads them all within a
// couple of minutes, and main.log names every one of them at each step (no step is counted away).
TEST(LogferryProgram, ABacklogOfThreeHundredFilesHasEveryNameInTheLog) {
  constexpr int kFiles = 300;
  Board board;
  for (int i = 0; i < kFiles; ++i) write_file(board.logs / "tarn_spi" / fmt::format("main.log.{:03}.gz", i), "z");
  auto child = board.box.start(program(), {.env = {{"BRENIC_TOKEN", "tok"}}});
  // Reads main.log afresh on each call and counts the lines that contain the step.
  const auto count_of = [&](const std::string& step) {
    const auto lines = lines_starting_with(read_or_empty(board.main_log()), "");
    return std::ranges::count_if(lines, [&](const auto& l) { return l.find(step) != std::string::npos; });
  };
  // The limit includes the 60 s before the first pass. On failure the number of uploads reached is
  // printed.
  ASSERT_TRUE(eventually([&] { return count_of("\" uploaded to Brenic") >= kFiles; }, 300s))
      << child->stderr_so_far() << "\nuploaded lines: " << count_of("\" uploaded to Brenic");
  const std::string log = read_or_empty(board.main_log());
  for (int i = 0; i < kFiles; ++i) {
    // The quotes at both ends belong to the search text, so each match stands for exactly one
    // file.
    const std::string name = fmt::format("\"/var/log/ostrand/tarn_spi/main.log.{:03}.gz\"", i);
    EXPECT_THAT(log, HasSubstr("Queuing " + name + " for upload")) << name;
    EXPECT_THAT(log, HasSubstr(name + " not yet uploaded")) << name;
    EXPECT_THAT(log, HasSubstr(name + " uploaded to Brenic")) << name;
  }
  EXPECT_THAT(log, ::testing::Not(HasSubstr(" (repeated "))) << "a step was counted instead of written";
  // Equality, not a minimum: no file may be uploaded twice.
  EXPECT_EQ(board.service.requests_for("POST", "/api/upload/device").size(), static_cast<std::size_t>(kFiles));
}
