// labels: program harness

// logrotate-sim as run.sh starts it, with the board's configuration (devtools/logrotate-sim/
// logrotate.conf) over an empty /var/log/ostrand of a Sandbox, run every second, and a stand-in
// supervisor that records each SIGUSR1 it gets (run.sh turns one into SIGHUP to its programs).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devtools/tests/run_sh_fixture.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace logrotate_sim_test {
namespace {

using namespace vardel::testing;
using run_sh::source_dir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The files of a folder whose names match `pattern`, sorted.
std::vector<std::string> files_matching(const fs::path& folder, const std::string& pattern) {
  std::vector<std::string> names;
  const std::regex re(pattern);
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, re)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The start time of process `pid` (field 22 of /proc/PID/stat), as run.sh exports its own.
std::string start_time(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(") ") + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

const std::string kStamp = R"(-20[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{6})";

struct RotationBoard {
  TempDir dir{"vardel-logrotate-sim"};
  Sandbox box;  // after the folder: its processes end before the folder goes
  fs::path logs = box.mount_empty("/var/log/ostrand");
  fs::path signals = dir / "signals";
  std::unique_ptr<RunningProcess> supervisor;
  std::unique_ptr<RunningProcess> sim;

  RotationBoard() {
    // The supervisor's part: count each SIGUSR1.
    supervisor = start_process("/bin/bash", {.args = {"-c", "trap 'echo USR1 >> " + signals.string() +
                                                                "' USR1; echo ready; while :; do sleep 1 & wait $!; done"}});
    EXPECT_TRUE(supervisor->wait_for_output([](const std::string& out, const std::string&) {
      return out.find("ready") != std::string::npos;
    }));
  }
  void start_sim(std::map<std::string, std::string> env = {}) {
    sim = box.start(built_program("devtools/logrotate-sim/logrotate-sim"),
                    {.args = {"--config", (source_dir() / "devtools/logrotate-sim/logrotate.conf").string(), "--state",
                              (dir / "state/status").string(), "--every", "1"},
                     .env = std::move(env)});
  }
  std::size_t usr1() const { return lines_starting_with(read_or_empty(signals), "USR1").size(); }
  // A log of `lines` lines of about 100 bytes, numbered from `from`.
  static std::string lines(int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i) text += "line " + std::to_string(i) + ' ' + std::string(90, 'x') + '\n';
    return text;
  }
};

// Past 512 KiB a log is renamed with its time, compressed at its next rotation, and at most four
// rotated files stay; each run that rotated has the supervisor told once; a small log stays.
TEST(LogrotateSim, RotatesByItsSizeCompressesKeepsFourAndTellsTheSupervisor) {
  RotationBoard board;
  fs::create_directories(board.logs / "tarn_spi");
  fs::create_directories(board.logs / "samplejournal");
  write_file(board.logs / "samplejournal/gps.log", RotationBoard::lines(0, 10));
  const auto main_log = board.logs / "tarn_spi/main.log";
  std::vector<std::string> written;
  written.push_back(RotationBoard::lines(0, 6000));  // 600 KB
  write_file(main_log, written.back());
  write_file(board.logs / "samplejournal/weight.log", RotationBoard::lines(0, 6000));
  board.start_sim({{"VARDEL_SUPERVISOR_PID", std::to_string(board.supervisor->pid())},
                   {"VARDEL_SUPERVISOR_START", start_time(board.supervisor->pid())}});

  ASSERT_TRUE(eventually([&] { return !fs::exists(main_log) && board.usr1() == 1; }, 60s))
      << board.sim->stdout_so_far() << board.sim->stderr_so_far();
  auto rotated = files_matching(board.logs / "tarn_spi", "main\\.log" + kStamp);
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(read_file(board.logs / "tarn_spi" / rotated[0]), written[0]);
  EXPECT_EQ(files_matching(board.logs / "samplejournal", "weight\\.log" + kStamp).size(), 1u);
  EXPECT_EQ(read_file(board.logs / "samplejournal/gps.log"), RotationBoard::lines(0, 10));

  // Five more rotations of main.log: each compresses the one before it. (A rotated file is named by
  // its second: the next content is written once the clock has left the second of the last
  // rotation, as the board's minute between two runs ensures.)
  for (int round = 1; round <= 5; ++round) {
    const std::time_t rotated_by = std::time(nullptr);
    ASSERT_TRUE(eventually([&] { return std::time(nullptr) > rotated_by; }));
    written.push_back(RotationBoard::lines(round * 10000, 6000));
    write_file(main_log, written.back());
    ASSERT_TRUE(eventually([&] { return !fs::exists(main_log) && board.usr1() == 1u + round; }, 60s))
        << "round " << round << ": " << board.sim->stderr_so_far();
  }
  // logrotate tells the supervisor before it compresses and deletes: the last run may still be at it.
  const auto zipped_files = [&] { return files_matching(board.logs / "tarn_spi", "main\\.log" + kStamp + "\\.gz"); };
  const auto rotated_files = [&] { return files_matching(board.logs / "tarn_spi", "main\\.log" + kStamp); };
  EXPECT_TRUE(eventually([&] { return zipped_files().size() == 3u && rotated_files().size() == 1u; }, 30s));
  const auto zipped = zipped_files();
  rotated = rotated_files();
  ASSERT_EQ(zipped.size(), 3u);
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(read_file(board.logs / "tarn_spi" / rotated[0]), written[5]);
  // The compressed ones, oldest first, are rounds 2, 3 and 4 (0 and 1 are gone).
  for (std::size_t i = 0; i < zipped.size(); ++i) {
    const auto unzipped = run_process("/bin/gzip", {.args = {"-dc", (board.logs / "tarn_spi" / zipped[i]).string()}});
    EXPECT_TRUE(unzipped.stdout_text == written[2 + i]) << zipped[i];
  }
  EXPECT_EQ(board.usr1(), 6u);  // nothing more for the runs that rotated nothing
  EXPECT_THAT(board.sim->stdout_so_far(), Not(HasSubstr("ended with")));
}

// Without a supervisor (VARDEL_SUPERVISOR_PID unset) the rotation still runs; a logrotate that fails
// is said once, not at every run; SIGTERM ends the stand-in and the logrotate it waits for.
TEST(LogrotateSim, SaysAFailureOnceAndEndsWithItsLogrotate) {
  RotationBoard board;
  fs::create_directories(board.logs / "tarn_spi");
  write_file(board.logs / "tarn_spi/main.log", RotationBoard::lines(0, 6000));
  board.start_sim();
  ASSERT_TRUE(eventually([&] { return !fs::exists(board.logs / "tarn_spi/main.log"); }, 60s))
      << board.sim->stderr_so_far();
  EXPECT_EQ(board.usr1(), 0u);

  // A logrotate that fails, then one that hangs until it is ended.
  const fs::path runs = board.dir / "runs";
  const fs::path fake = board.dir / "logrotate";
  write_file(fake, "#!/bin/sh\necho run >> " + runs.string() + "\n[ -e " + (board.dir / "hang").string() +
                       " ] || exit 3\necho $$ > " + (board.dir / "pid").string() + "\nexec sleep 1000\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto failing = board.box.start(built_program("devtools/logrotate-sim/logrotate-sim"),
                                 {.args = {"--config", "/nonexistent", "--state", (board.dir / "state2/s").string(),
                                           "--every", "1", "--logrotate", fake.string()}});
  ASSERT_TRUE(eventually([&] { return lines_starting_with(read_or_empty(runs), "run").size() >= 3; }, 60s));
  EXPECT_EQ(lines_starting_with(failing->stdout_so_far(), "logrotate-sim: logrotate ended with status 3").size(), 1u)
      << failing->stdout_so_far();
  write_file(board.dir / "hang", "");
  ASSERT_TRUE(eventually([&] { return !read_or_empty(board.dir / "pid").empty(); }, 60s));
  const pid_t hanging = std::stoi(read_file(board.dir / "pid"));
  failing->send_signal(SIGTERM);
  const auto result = failing->wait(30s);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(eventually([&] { return ::kill(hanging, 0) != 0; }, 30s)) << "the logrotate it ran lives on";
}

// A supervisor that is gone may have left its pid to an unrelated process: the rotation signals
// VARDEL_SUPERVISOR_PID only while its process started at VARDEL_SUPERVISOR_START. Here the pid names
// a process that records each SIGUSR1 but started at another time than the one given.
TEST(LogrotateSim, TellsNoProcessThatIsNotTheSupervisorItWasGiven) {
  RotationBoard board;
  fs::create_directories(board.logs / "tarn_spi");
  write_file(board.logs / "tarn_spi/main.log", RotationBoard::lines(0, 6000));
  const std::string started = start_time(board.supervisor->pid());
  board.start_sim({{"VARDEL_SUPERVISOR_PID", std::to_string(board.supervisor->pid())},
                   {"VARDEL_SUPERVISOR_START", std::to_string(std::stoll(started) - 1)}});
  ASSERT_TRUE(eventually([&] { return !fs::exists(board.logs / "tarn_spi/main.log"); }, 60s))
      << board.sim->stderr_so_far();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(board.usr1(), 0u) << "the rotation signalled a process that is not the supervisor it was given";
  EXPECT_THAT(board.sim->stdout_so_far(), Not(HasSubstr("ended with")));
}

}  // namespace
}  // namespace logrotate_sim_test
