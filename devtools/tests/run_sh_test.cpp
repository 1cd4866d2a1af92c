// labels: program harness
// cost: 45
// shards: 3

// ./run.sh as a person meets it, each run in a Sandbox (its own network, so ports 2470, 6379 and 7650
// are its own) from a copy of the checkout's run.sh with a build tree of the test's making: the real
// programs of this build where a test needs them, a script where a test needs a program that fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace vardel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path source_dir() {
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  if (source == nullptr) throw std::runtime_error("VARDEL_SOURCE_DIR is not set (run the test through ctest)");
  return source;
}

// A checkout with run.sh and what it reads (the program table, the development settings, the
// stand-in commands), and a build tree with board-ns and the programs the test puts there.
struct Checkout {
  TempDir dir{"vardel-run-sh"};
  fs::path root = dir / "checkout";
  fs::path build = dir / "build";

  Checkout() {
    fs::create_directories(root);
    fs::copy_file(source_dir() / "run.sh", root / "run.sh");
    fs::create_directory_symlink(source_dir() / "devtools", root / "devtools");
    fs::create_symlink(source_dir() / "CMakeLists.txt", root / "CMakeLists.txt");
    link("devtools/board-ns");
  }
  // The program of this build tree at the same place.
  void link(const std::string& relative) {
    fs::create_directories((build / relative).parent_path());
    fs::create_symlink(built_program(relative), build / relative);
  }
  // A script in the program's place.
  void script(const std::string& relative, const std::string& text) {
    fs::create_directories((build / relative).parent_path());
    write_file(build / relative, "#!/bin/bash\n" + text);
    fs::permissions(build / relative, fs::perms::owner_all);
  }
  fs::path run() const { return root / "run"; }
};

struct RunSh {
  Checkout checkout;
  Sandbox box;  // after the checkout: its processes end before the folders go

  std::unique_ptr<RunningProcess> start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {(checkout.root / "run.sh").string(), "--build-dir", checkout.build.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return box.start("/bin/bash", {.args = argv});
  }
  ProcessResult run(std::vector<std::string> args) {
    std::vector<std::string> argv = {(checkout.root / "run.sh").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return box.run("/bin/bash", {.args = argv}, std::chrono::seconds(60));
  }
  std::string redis(const std::vector<std::string>& command) {
    return box.run("/usr/bin/redis-cli", {.args = command}).stdout_text;
  }
};

bool has(const RunningProcess& process, const std::string& text) {
  return process.stdout_so_far().find(text) != std::string::npos;
}

// The pid in run.sh's line "started NAME (pid N...".
pid_t started_pid(const RunningProcess& process, const std::string& name) {
  std::smatch match;
  const std::string out = process.stdout_so_far();
  if (!std::regex_search(out, match, std::regex("started " + name + " \\(pid ([0-9]+)"))) return -1;
  return std::stoi(match[1]);
}

TEST(RunSh, HelpAndAnUnknownOptionPrintTheUsageAndNeitherBuildNorStart) {
  RunSh board;
  const auto help = board.run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.stdout_text, HasSubstr("usage: ./run.sh [--follow NAME] [--build-dir DIR]"));
  EXPECT_THAT(help.stdout_text, HasSubstr("--follow NAME"));
  const auto unknown = board.run({"--bogus"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_THAT(unknown.stderr_text, HasSubstr("run.sh: unknown option: --bogus"));
  EXPECT_THAT(unknown.stderr_text, HasSubstr("usage: ./run.sh"));
  // Nothing was installed, built or prepared (no scripts/ here: an install would have failed).
  EXPECT_FALSE(fs::exists(board.checkout.run()));
  EXPECT_FALSE(fs::exists(board.checkout.root / "build"));
}

TEST(RunSh, ASecondInstanceIsRefusedNamingTheFirst) {
  RunSh board;
  auto first = board.start();
  ASSERT_TRUE(eventually([&] { return has(*first, " running;") || !first->stderr_so_far().empty(); }))
      << first->stdout_so_far() << first->stderr_so_far();
  ASSERT_TRUE(has(*first, "running;")) << first->stderr_so_far();

  auto second = board.run({"--build-dir", board.checkout.build.string()});
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_THAT(second.stderr_text, HasSubstr("run.sh: another ./run.sh already runs from this checkout (pid " +
                                            std::to_string(first->pid()) + ","));
  EXPECT_THAT(second.stdout_text, Not(HasSubstr("started")));
  // The first one goes on undisturbed: its Redis still answers.
  EXPECT_EQ(board.redis({"ping"}), "PONG\n");
}

// hostwarden finds the installed version that run.sh puts in vardel_A, as on a board.
TEST(RunSh, TheUpdateRoutesAnswerAsOnABoard) {
  RunSh board;
  board.checkout.link("hostwarden/hostwarden");
  auto run = board.start();
  std::string answer;
  ASSERT_TRUE(eventually([&] {
    answer = board.box.run("/usr/bin/curl", {.args = {"-s", "http://127.0.0.1:2470/api/update/active"}}).stdout_text;
    return !answer.empty();
  })) << run->stdout_so_far() << run->stderr_so_far();
  EXPECT_THAT(answer, HasSubstr(std::string(R"({"version":")") + VARDEL_VERSION + R"(","product":"vardel","hash":")"))
      << answer;
  const std::string installed = (board.checkout.run() / "home/rock/vardel_A").string();
  EXPECT_TRUE(fs::exists(installed + "/update_start.sh"));
  EXPECT_TRUE(fs::exists(installed + "/update_stop.sh"));
}

TEST(RunSh, APortHeldBySomethingElseIsNamedBeforeAnythingStarts) {
  RunSh board;
  board.box.http_peer(6379);  // an HTTP service where Redis should be
  auto result = board.run({"--build-dir", board.checkout.build.string()});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.stderr_text, HasSubstr("run.sh: port 6379 is held by "));
  EXPECT_THAT(result.stderr_text, HasSubstr("which does not answer as Redis"));
  EXPECT_THAT(result.stdout_text, Not(HasSubstr("started")));
}

// A program that ends at once: each end is on the terminal with its status and last line of standard
// error, and each start waits longer than the one before (1, 2, 4 s), as the start times it recorded
// show.
TEST(RunSh, AProgramThatEndsAtStartIsReportedAndRestartedWithABackOff) {
  RunSh board;
  const fs::path starts = board.checkout.dir / "starts";
  board.checkout.script("hostwarden/hostwarden", "date +%s.%N >>" + starts.string() +
                                                     "\necho 'Error: IoError: Address already in use (os error 98)' >&2\n"
                                                     "exit 1\n");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return lines_starting_with(read_or_empty(starts), "").size() >= 4; },
                         std::chrono::seconds(60)))
      << run->stdout_so_far() << run->stderr_so_far();
  const std::string out = run->stdout_so_far();
  EXPECT_THAT(out, HasSubstr("started hostwarden (pid "));
  for (const char* delay : {"1 s", "2 s", "4 s"}) {
    EXPECT_THAT(out, HasSubstr("hostwarden ended with status 1 after 0 s; restarting in " + std::string(delay) +
                               "; its last line: Error: IoError: Address already in use (os error 98)"))
        << out;
  }
  std::vector<double> at;
  for (const auto& line : lines_starting_with(read_file(starts), "")) at.push_back(std::stod(line));
  ASSERT_GE(at.size(), 4u);
  EXPECT_GE(at[1] - at[0], 1.0);
  EXPECT_GE(at[2] - at[1], 2.0);
  EXPECT_GE(at[3] - at[2], 4.0);
}

// A Redis killed under a running controller: it comes back with the development settings, and the
// controller that ended with it is started again and weighs.
TEST(RunSh, AKilledRedisAndTheProgramsThatEndedWithItAreBackWithinAMinute) {
  RunSh board;
  board.checkout.link("devtools/mcu-sim/mcu-sim");
  board.checkout.link("rigbridge/rigbridge");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return board.redis({"GET", "WEIGHT_FSM_STATE"}) == "\"SmartFilterConfigured\"\n"; }))
      << run->stdout_so_far() << run->stderr_so_far();
  const pid_t redis = started_pid(*run, "redis-server");
  ASSERT_GT(redis, 0) << run->stdout_so_far();
  ASSERT_EQ(::kill(redis, SIGKILL), 0);

  ASSERT_TRUE(eventually(
      [&] { return has(*run, "restarted redis-server") && has(*run, "restarted rigbridge"); }, std::chrono::seconds(60)))
      << run->stdout_so_far();
  EXPECT_THAT(run->stdout_so_far(), HasSubstr("redis-server ended with signal 9 (KILL)"));
  EXPECT_THAT(run->stdout_so_far(), HasSubstr("rigbridge ended with status 1"));
  // The restarted controller configures its filter again (its log says so once per run; the key
  // itself may already hold the state before a check could clear it).
  const auto configured = [&] {
    const std::string log = read_or_empty(board.checkout.run() / "var/log/ostrand/tarn_spi/main.log");
    std::size_t n = 0;
    for (auto at = log.find("-> SmartFilterConfigured"); at != std::string::npos;
         at = log.find("-> SmartFilterConfigured", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return configured() >= 2; })) << run->stdout_so_far();
  EXPECT_EQ(board.redis({"GET", "LOADCELL_COUNT"}), "4\n") << "the development settings are seeded again";
}

// Ctrl-C: the controller stops before the MCU it talks to, so it logs no error about a lost link; the
// stand-ins stop before Redis.
TEST(RunSh, CtrlCStopsTheProgramsFirstThenTheStandInsThenRedis) {
  RunSh board;
  board.checkout.link("devtools/mcu-sim/mcu-sim");
  board.checkout.link("devtools/farm-sim/farm-sim");
  board.checkout.link("rigbridge/rigbridge");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return board.redis({"GET", "WEIGHT_FSM_STATE"}) == "\"SmartFilterConfigured\"\n"; }))
      << run->stdout_so_far() << run->stderr_so_far();
  const fs::path log = board.checkout.run() / "var/log/ostrand/tarn_spi/main.log";
  const auto before = read_or_empty(log).size();
  run->send_signal(SIGINT);
  const auto result = run->wait(std::chrono::seconds(60));
  ASSERT_FALSE(result.timed_out) << result.stdout_text;
  const auto order = lines_starting_with(result.stdout_text, "run.sh ");
  std::vector<std::string> stopped;
  for (const auto& line : order) {
    const auto at = line.find(" stopped ");
    if (at != std::string::npos) stopped.push_back(line.substr(at + 9, line.find(' ', at + 9) - at - 9));
  }
  EXPECT_EQ(stopped, (std::vector<std::string>{"rigbridge", "farm-sim", "mcu-sim", "redis-server"})) << result.stdout_text;
  const std::string after = read_or_empty(log).substr(before);
  EXPECT_THAT(after, Not(HasSubstr(" ERROR rigbridge: "))) << after;
  EXPECT_THAT(after, Not(HasSubstr("Connection reset by peer"))) << after;
}

}  // namespace
}  // namespace vardel::testing
