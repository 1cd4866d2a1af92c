// labels: program harness
// cost: 300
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devtools/tests/run_sh_fixture.hpp"

namespace vardel::testing {
namespace {

namespace fs = std::filesystem;
using namespace run_sh;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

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

// The tests read Redis over a connection of their own and compare what redis-cli prints to a pipe:
// the two must agree on every kind of reply the tests ask for.
TEST(RunSh, TheTestsReaderOfRedisSaysWhatRedisCliSays) {
  RunSh board;
  EXPECT_EQ(board.redis({"PING"}), "") << "no Redis listens yet";
  board.box.start_redis();
  const std::vector<std::vector<std::string>> commands = {
      {"PING"},
      {"SET", "WEIGHT_FSM_STATE", "\"SmartFilterConfigured\""},
      {"GET", "WEIGHT_FSM_STATE"},
      {"GET", "NOT_THERE"},
      {"SET", "EMPTY", ""},
      {"GET", "EMPTY"},
      {"SET", "TWO_LINES", "first line\nsecond line"},
      {"GET", "TWO_LINES"},
      {"EXISTS", "WEIGHT_FSM_STATE", "NOT_THERE", "EMPTY"},
      {"MGET", "WEIGHT_FSM_STATE", "NOT_THERE", "EMPTY"},
      {"PUBSUB", "NUMSUB", "fixcaster", "logferry"},
      {"FLUSHALL"},
      {"GET", "WEIGHT_FSM_STATE"},
  };
  for (const auto& command : commands) {
    std::string words;
    for (const auto& word : command) words += " " + word;
    SCOPED_TRACE(words);
    const std::string redis_cli = board.box.run("/usr/bin/redis-cli", {.args = command}).stdout_text;
    EXPECT_EQ(board.redis(command), redis_cli);
  }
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
  // Before the first start run.sh checks the ports and brings up Redis and its settings: beside thirty
  // other tests on two cores that alone has taken more than a minute. The back-off is judged from the
  // first start on, each wait bounded on its own.
  ASSERT_TRUE(eventually([&] { return has(*run, "started hostwarden (pid "); }, std::chrono::minutes(3)))
      << run->stdout_so_far() << run->stderr_so_far();
  ASSERT_TRUE(eventually([&] { return lines_starting_with(read_or_empty(starts), "").size() >= 4; },
                         std::chrono::minutes(2)))
      << run->stdout_so_far() << run->stderr_so_far();
  // run.sh says each end before the start it schedules; what it says reaches the test through a reader
  // of its own, which a loaded machine can leave behind the starts.
  EXPECT_TRUE(eventually([&] { return has(*run, "; restarting in 4 s; "); })) << run->stdout_so_far();
  const std::string out = run->stdout_so_far();
  // How long it ran is whole seconds of the clock: a busy machine can cross a second's edge.
  for (const char* delay : {"1 s", "2 s", "4 s"}) {
    EXPECT_THAT(out, ContainsRegex("hostwarden ended with status 1 after [0-9] s; restarting in " + std::string(delay) +
                                   "; its last line: Error: IoError: Address already in use \\(os error 98\\)"))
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

// A Redis that is started again but does not answer yet (loading a large data set, say) for longer
// than run.sh waits for it: the programs that ended with the old one are not started into a refused
// connection; they start once it answers.
TEST(RunSh, WhileRedisDoesNotAnswerTheProgramsThatNeedItWaitForIt) {
  RunSh board;
  const std::vector<std::string> programs = {"fixcaster", "logferry"};
  const fs::path refused = board.checkout.dir / "refused";
  const fs::path hold = board.checkout.dir / "hold";
  redis_programs(board.checkout, programs, refused);
  // First on run.sh's PATH: a redis-server that starts only once `hold` is gone.
  board.checkout.script("devtools/bin/redis-server",
                        "while [ -e " + hold.string() + " ]; do sleep 0.1; done\nexec /usr/bin/redis-server \"$@\"\n");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return all_subscribed(board, programs); }))
      << run->stdout_so_far() << run->stderr_so_far();

  write_file(hold, "");
  ASSERT_EQ(::kill(latest_pid(*run, "redis-server"), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return has(*run, "redis-server is not ready after 15 s"); }, std::chrono::seconds(90))) << run->stdout_so_far();
  // run.sh went on to the programs due meanwhile in the same pass; a few more passes (half a second
  // each) would start them again now if it did.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(read_or_empty(refused), "") << run->stdout_so_far();
  EXPECT_EQ(count(*run, "restarted fixcaster"), 0u) << run->stdout_so_far();

  fs::remove(hold);
  EXPECT_TRUE(eventually([&] { return all_subscribed(board, programs); })) << run->stdout_so_far();
  EXPECT_EQ(read_or_empty(refused), "") << run->stdout_so_far();
  EXPECT_EQ(board.redis({"GET", "LOADCELL_COUNT"}), "4\n");
}

// What a newcomer passes wrong is said before anything is prepared, with what to pass instead.
TEST(RunSh, ABuildDirThatIsNotABuildTreeIsNamedWithWhatToPass) {
  struct Case {
    std::string dir;
    std::string says;
  };
  RunSh board;
  fs::create_directories(board.checkout.dir / "empty");
  for (const Case& c : {Case{(board.checkout.dir / "missing").string(), ": no such folder; pass the folder of a build"},
                        Case{(board.checkout.dir / "empty").string(), ": not a build tree of this checkout (it has no "
                                                                        "devtools/board-ns); pass the folder that"}}) {
    const auto result = board.run({"--build-dir", c.dir});
    EXPECT_EQ(result.exit_status, 2) << c.dir << result.stderr_text;
    EXPECT_THAT(result.stderr_text, HasSubstr("run.sh: --build-dir " + c.dir + c.says)) << result.stderr_text;
    EXPECT_THAT(result.stderr_text, HasSubstr("or leave --build-dir out and run.sh builds build/release"));
    EXPECT_FALSE(fs::exists(board.checkout.run())) << c.dir;
  }
}

// Without --build-dir a port clash is said before the installation and the build (the first takes
// minutes): this checkout has no scripts/install-deps.sh, so a run that got that far would fail there.
TEST(RunSh, APortClashIsNamedBeforeTheBuild) {
  struct Case {
    int port;
    std::string says;
  };
  for (const Case& c : {Case{6379, "run.sh: port 6379 is held by "}, Case{2470, "run.sh: port 2470 (hostwarden's) is held by "},
                        Case{7660, "run.sh: port 7660 (cloud-sim's) is held by "}}) {
    RunSh board;
    board.box.http_peer(c.port);
    const auto result = board.run({});
    EXPECT_EQ(result.exit_status, 1) << c.port << result.stdout_text << result.stderr_text;
    EXPECT_THAT(result.stderr_text, HasSubstr(c.says)) << result.stderr_text;
    EXPECT_THAT(result.stderr_text, Not(HasSubstr("install-deps"))) << result.stderr_text;
    EXPECT_FALSE(fs::exists(board.checkout.root / "build")) << c.port;
  }
}

// A built tree starts without a configure step (ninja reconfigures by itself after a CMake change):
// only a tree not configured yet, or one whose presets changed since, is configured; a first build
// is announced before it starts. `cmake` is a stand-in that notes its arguments (and makes the
// tree), the build a real ninja with nothing to do, board-ns a script that ends the run.
TEST(RunSh, OnlyATreeNotConfiguredOrWithNewPresetsIsConfigured) {
  struct Case {
    std::string name;
    bool configured;
    bool presets_changed;
    bool configures;
  };
  for (const Case& c : {Case{"first build", false, false, true}, Case{"built", true, false, false},
                        Case{"presets changed", true, true, true}}) {
    SCOPED_TRACE(c.name);
    RunSh board;
    const fs::path release = board.checkout.root / "build/release", calls = board.checkout.dir / "cmake-calls";
    const fs::path bin = board.checkout.dir / "bin";
    fs::create_directories(board.checkout.root / "scripts");
    write_file(board.checkout.root / "scripts/install-deps.sh", "exit 0\n");
    fs::create_directories(bin);
    const std::string tree = "mkdir -p " + release.string() + "/devtools && printf 'build all: phony\\ndefault all\\n' >" +
                             release.string() + "/build.ninja && touch " + release.string() + "/CMakeCache.txt && " +
                             "printf '#!/bin/bash\\necho board-ns started\\n' >" + release.string() +
                             "/devtools/board-ns && chmod +x " + release.string() + "/devtools/board-ns";
    write_file(bin / "cmake", "#!/bin/bash\necho \"$*\" >>" + calls.string() + "\n" + tree + "\n");
    fs::permissions(bin / "cmake", fs::perms::owner_all);
    if (c.configured) {
      ASSERT_EQ(board.box.run("/bin/bash", {.args = {"-c", tree}}).exit_status, 0);
      if (c.presets_changed) {
        // (newer than the tree's cache)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        write_file(board.checkout.root / "CMakePresets.json", "{}\n");
      }
    }
    const auto result = board.box.run(
        "/bin/bash", {.args = {(board.checkout.root / "run.sh").string()},
                      .env = {{"PATH", bin.string() + ":" + std::getenv("PATH")}}},
        std::chrono::seconds(60));
    EXPECT_EQ(result.exit_status, 0) << result.stdout_text << result.stderr_text;
    EXPECT_THAT(result.stdout_text, HasSubstr("board-ns started")) << result.stderr_text;
    EXPECT_EQ(read_or_empty(calls), c.configures ? "--preset release\n" : "") << result.stdout_text;
    const bool announced = result.stdout_text.find("building the release preset in build/release") != std::string::npos;
    EXPECT_EQ(announced, !c.configured) << result.stdout_text;
  }
}

// Where the kernel refuses user namespaces to users (here: run.sh as nobody in a chroot, where
// unshare(CLONE_NEWUSER) is refused as a hardened setting refuses it), the cause and what to do are
// said before anything is installed or built, not board-ns's bare "Operation not permitted" after the
// first build. (chroot by its path: /usr/sbin is not on a user's PATH.)
TEST(RunSh, ARefusedUserNamespaceIsSaidWithWhatToDoBeforeTheBuild) {
  if (!nobody_is_mapped()) GTEST_SKIP() << kNobodyNotMapped;
  RunSh board;
  // (nobody may enter the test's folder; the chroot shows the whole machine at its own paths)
  fs::permissions(board.checkout.dir.path(), fs::perms::all, fs::perm_options::add);
  const fs::path root = board.checkout.dir / "root";
  fs::create_directories(root);
  const auto result =
      board.box.run("/bin/bash",
                    {.args = {"-c", "mount --rbind / " + root.string() + " && exec /usr/sbin/chroot " + root.string() +
                                        " setpriv --reuid=nobody --regid=nogroup --clear-groups bash " +
                                        (board.checkout.root / "run.sh").string()}},
                    std::chrono::seconds(60));
  EXPECT_EQ(result.exit_status, 1) << result.stdout_text << result.stderr_text;
  EXPECT_THAT(result.stderr_text,
              HasSubstr("run.sh: the board runs in a user namespace of its own when run.sh is not root, and this "
                        "machine refuses user namespaces to users (unshare: Operation not permitted): "))
      << result.stderr_text;
  EXPECT_THAT(result.stderr_text, HasSubstr(", or run 'sudo ./run.sh'"));
  EXPECT_THAT(result.stderr_text, Not(HasSubstr("install-deps"))) << result.stderr_text;
  EXPECT_FALSE(fs::exists(board.checkout.run()));
  EXPECT_FALSE(fs::exists(board.checkout.root / "build"));
}

// A second checkout's ./run.sh on the same machine, while the first one's system runs on the user's
// Redis: the port it meets taken (hostwarden's) is named with the ./run.sh that holds it, its checkout
// and its pid (the one to stop), not only the pid of a program that the other run.sh restarts.
TEST(RunSh, APortHeldByAnotherCheckoutsSystemNamesItsRunSh) {
  RunSh board;
  board.box.start_redis();
  board.checkout.link("hostwarden/hostwarden");
  auto first = board.start();
  ASSERT_TRUE(eventually([&] {
    return !board.box.run("/usr/bin/curl", {.args = {"-s", "http://127.0.0.1:2470/api/update/active"}})
                .stdout_text.empty();
  })) << first->stdout_so_far()
      << first->stderr_so_far();

  Checkout other("other");
  other.link("hostwarden/hostwarden");
  const auto second =
      board.box.run("/bin/bash", {.args = {(other.root / "run.sh").string(), "--build-dir", other.build.string()}},
                    std::chrono::seconds(60));
  EXPECT_EQ(second.exit_status, 1) << second.stdout_text << second.stderr_text;
  EXPECT_THAT(second.stderr_text,
              ContainsRegex("run.sh: port 2470 \\(hostwarden's\\) is held by hostwarden \\(pid [0-9]+\\), "
                            "which the ./run.sh of " +
                            board.checkout.root.string() + " \\(pid " + std::to_string(first->pid()) +
                            "\\) runs: one system at a time runs on a machine; stop that one first "
                            "\\(Ctrl-C in its terminal, or kill " +
                            std::to_string(first->pid()) + "\\)"))
      << second.stderr_text;
  EXPECT_THAT(second.stdout_text, Not(HasSubstr("started")));
  EXPECT_FALSE(has(*first, " ended with")) << first->stdout_so_far();
}

// The end message of a killed program gives the last line it wrote after its start-up banner (which
// ends with "Extra logs: []" on standard error): here the last line of hostwarden's main.log; and
// when it wrote nothing after the banner, it says so.
TEST(RunSh, AnEndMessageGivesTheLastLineWrittenAfterTheBanner) {
  RunSh board;
  board.checkout.link("hostwarden/hostwarden");
  board.checkout.script("tunnelplan/tunnelplan",
                        "printf 'Log folder: /var/log/ostrand/tarn_frp\\nLog filter: info\\nExtra logs: []\\n' >&2\n"
                        "exec sleep 1000\n");
  auto run = board.start();
  const fs::path log = board.checkout.run() / "var/log/ostrand/tarn_base_system/main.log";
  ASSERT_TRUE(eventually([&] {
    return !board.box.run("/usr/bin/curl", {.args = {"-s", "http://127.0.0.1:2470/api/update/active"}})
                .stdout_text.empty() &&
           has(*run, "started tunnelplan");
  })) << run->stdout_so_far() << run->stderr_so_far();
  ASSERT_TRUE(eventually([&] { return !read_or_empty(log).empty(); })) << run->stdout_so_far();

  // (one after the other: this is about what the end message says, not about ends that come together)
  ASSERT_EQ(::kill(latest_pid(*run, "hostwarden"), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return has(*run, "hostwarden ended"); })) << run->stdout_so_far();
  ASSERT_EQ(::kill(latest_pid(*run, "tunnelplan"), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return has(*run, "tunnelplan ended"); })) << run->stdout_so_far();
  const auto end_line = [&](const std::string& name) {
    for (const auto& line : lines_starting_with(run->stdout_so_far(), "run.sh ")) {
      if (line.find(" " + name + " ended with signal 9 (KILL) after ") != std::string::npos) return line;
    }
    return std::string();
  };
  const std::string hostwarden = end_line("hostwarden");
  const std::string marker = "; restarting in 1 s; its last line: ";
  ASSERT_NE(hostwarden.find(marker), std::string::npos) << run->stdout_so_far();
  const std::string said = hostwarden.substr(hostwarden.find(marker) + marker.size());
  EXPECT_THAT(said, Not(HasSubstr("Extra logs")));
  EXPECT_THAT(read_file(log), HasSubstr(said + "\n")) << said;
  EXPECT_TRUE(end_line("tunnelplan").ends_with("; restarting in 1 s; it wrote nothing since its start"))
      << run->stdout_so_far();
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
  // (the stand-ins get SIGTERM together, once the program has ended, and end in either order)
  ASSERT_EQ(stopped.size(), 4u) << result.stdout_text;
  EXPECT_EQ(stopped.front(), "rigbridge") << result.stdout_text;
  EXPECT_EQ(std::set<std::string>(stopped.begin() + 1, stopped.end() - 1), (std::set<std::string>{"farm-sim", "mcu-sim"}))
      << result.stdout_text;
  EXPECT_EQ(stopped.back(), "redis-server") << result.stdout_text;
  const std::string after = read_or_empty(log).substr(before);
  EXPECT_THAT(after, Not(HasSubstr(" ERROR rigbridge: "))) << after;
  EXPECT_THAT(after, Not(HasSubstr("Connection reset by peer"))) << after;
}

}  // namespace
}  // namespace vardel::testing
