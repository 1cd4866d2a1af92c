// labels: program harness
// cost: 240
// shards: 3
// timeout: 1200

// ./run.sh as a supervisor: what its stop guarantees (whatever becomes of its output, with a second
// Ctrl-C, for the whole process group of each slot, never for a pid that is no longer its own), the
// lock, the ports, an outside Redis that comes back empty, readiness, the signal a log rotation
// sends. Scripts stand in for the programs (and stand-ins, but for bluez-sim's private bus): what is
// shown is run.sh's own part.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devtools/tests/run_sh_fixture.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace run_sh_supervision_test {
namespace {

using namespace vardel::testing;
using namespace vardel::testing::run_sh;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

// A script that runs until it is killed, noting each start in `starts` (one line each).
std::string sleeper(const fs::path& starts) {
  return "echo $$ >>" + starts.string() + "\nwhile :; do sleep 0.2; done\n";
}

std::size_t lines_in(const fs::path& file) { return lines_starting_with(read_or_empty(file), "").size(); }

std::string text_of(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// A reader of run.sh's output that goes away (`./run.sh | head -n 2`, or `./run.sh | tee run.log`
// and Ctrl-C, which ends tee too): run.sh goes on, and its stop ends every process of the run.
TEST(RunShSupervision, TheStopRunsWhateverBecomesOfItsOutput) {
  struct Case {
    std::string reader;
    bool signal_the_group;  // Ctrl-C: the terminal signals run.sh and its reader together
  };
  for (const Case& c : {Case{"head -n 2", false}, Case{"cat", true}}) {
    SCOPED_TRACE(c.reader);
    RunSh board;
    const fs::path starts = board.checkout.dir / "starts";
    const fs::path pid_file = board.checkout.dir / "run.sh.pid";
    board.checkout.script("hostwarden/hostwarden", sleeper(starts));
    // (run.sh's standard error to a file too: a pipe of the test's that it held would keep the test
    // waiting if it failed to end)
    auto pipeline = board.box.start(
        "/bin/bash", {.args = {"-c", "bash -c 'echo $$ >" + pid_file.string() + "; exec bash \"$0\" --build-dir \"$1\"' " +
                                         (board.checkout.root / "run.sh").string() + " " + board.checkout.build.string() +
                                         " 2>" + (board.checkout.dir / "stderr").string() + " | " + c.reader + " >/dev/null 2>&1"}});
    ASSERT_TRUE(eventually([&] { return lines_in(starts) == 1 && !read_or_empty(pid_file).empty(); }))
        << read_or_empty(board.checkout.dir / "stderr");
    const pid_t run_sh = std::stoi(read_file(pid_file));
    if (c.signal_the_group) {
      ASSERT_EQ(::kill(-pipeline->pid(), SIGINT), 0);
    } else {
      // (head has read its two lines and gone; run.sh's next lines go to no reader)
      ASSERT_TRUE(eventually([&] {
        for (const auto& process : processes_in(board.box)) {
          if (process.substr(process.find(' ') + 1).starts_with("head ")) return false;
        }
        return true;
      }));
      ASSERT_FALSE(gone(run_sh)) << "run.sh ended when its reader went away";
      ASSERT_EQ(::kill(run_sh, SIGINT), 0);
    }
    pipeline->wait(std::chrono::seconds(60));
    EXPECT_TRUE(eventually([&] { return processes_in(board.box).empty(); }, std::chrono::seconds(30)))
        << text_of(processes_in(board.box));
  }
}

// Each slot leads a process group, and the group ends with it: a helper that a program started ends
// when the program is killed and at the stop; the private bus of bluez-sim ends when bluez-sim is
// killed (beaconhand meets the new one after its restart).
TEST(RunShSupervision, WhatASlotStartedEndsWhenItEndsAndAtTheStop) {
  RunSh board;
  const fs::path helpers = board.checkout.dir / "helpers";
  // (the helper notes its pid as the host knows it: the board is a PID namespace of its own)
  board.checkout.script("helper", "read -r stat <'" + (board.checkout.run() / ".board/host-proc/self/stat").string() +
                                      "'\necho ${stat%% *} >>" + helpers.string() + "\nwhile :; do sleep 0.2; done\n");
  board.checkout.script("hostwarden/hostwarden", "bash " + (board.checkout.build / "helper").string() +
                                                     " &\nwhile :; do sleep 0.2; done\n");
  board.checkout.link("devtools/bluez-sim/bluez-sim");
  board.checkout.script("beaconhand/beaconhand", "while :; do sleep 0.2; done\n");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return has(*run, "running;") && lines_in(helpers) == 1; }))
      << run->stdout_so_far() << run->stderr_so_far();

  const pid_t first_helper = std::stoi(read_file(helpers));
  ASSERT_EQ(::kill(latest_pid(*run, "hostwarden"), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return gone(first_helper); }, std::chrono::seconds(30)))
      << "the helper of a killed program runs on\n" << run->stdout_so_far();

  const pid_t bluez = latest_pid(*run, "stand-in bluez-sim");
  ASSERT_GT(bluez, 0) << run->stdout_so_far();
  const pid_t bus = child_of(bluez);
  ASSERT_GT(bus, 0);
  ASSERT_EQ(::kill(bluez, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return gone(bus); }, std::chrono::seconds(30)))
      << "the private bus of a killed bluez-sim runs on\n" << run->stdout_so_far();
  ASSERT_TRUE(eventually([&] { return has(*run, "restarted stand-in bluez-sim") && lines_in(helpers) == 2; }))
      << run->stdout_so_far();

  run->send_signal(SIGINT);
  const auto result = run->wait(std::chrono::seconds(60));
  ASSERT_FALSE(result.timed_out) << result.stdout_text;
  EXPECT_TRUE(eventually([&] { return processes_in(board.box).empty(); }, std::chrono::seconds(30)))
      << text_of(processes_in(board.box)) << result.stdout_text;
}

// A program ends during the stop, while the stop waits for another (one that ignores SIGTERM), and an
// unrelated process gets its pid (in run.sh's PID namespace, where the next pid can be chosen):
// run.sh sends that process nothing, not even the SIGKILL that ends the stop.
TEST(RunShSupervision, AProgramThatEndedDuringTheStopIsNotSignalledOnceItsPidIsAnothers) {
  RunSh board;
  const fs::path dir = board.checkout.dir.path();
  const fs::path held = dir / "held", go = dir / "go", taken = dir / "taken", got = dir / "got", armed = dir / "armed";
  // The taker: once the program's pid is free, a process of its own session takes it and notes every
  // SIGTERM it gets, and how it ended if it ends before the taker. Other processes of the namespace
  // fork meanwhile (the stop's waits, the other program's loop) and may take the pid first: on two
  // busy cores ten tries were not always enough.
  board.checkout.script("take-pid", "target=$1\n"
                                    "while [ -e /proc/$target ]; do sleep 0.05; done\n"
                                    "for try in $(seq 200); do\n"
                                    "  echo $((target - 1)) >/proc/sys/kernel/ns_last_pid\n"
                                    "  bash -c 'trap \"echo TERM >>" + got.string() + "\" TERM; while :; do sleep 0.1; done' &\n"
                                    "  if [ $! = $target ]; then echo $! >" + taken.string() + "; wait $!; echo \"ended $?\" >>" +
                                    got.string() + "; exit; fi\n"
                                    "  kill $!\n"
                                    "done\n");
  // rigbridge (told to stop with the others) ends once the test says so, leaving its pid to the taker.
  board.checkout.script("rigbridge/rigbridge", "trap 'echo >>" + held.string() + "' TERM\n"
                                               "while [ ! -e " + go.string() + " ]; do sleep 0.1; done\n"
                                               "setsid bash " + (board.checkout.build / "take-pid").string() +
                                               " $$ </dev/null >/dev/null 2>&1 &\nexit 0\n");
  board.checkout.script("hostwarden/hostwarden",
                        "trap 'echo >>" + held.string() + "' TERM\ntouch " + armed.string() + "\nwhile :; do sleep 0.1; done\n");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return has(*run, "running;") && fs::exists(armed); }))
      << run->stdout_so_far() << run->stderr_so_far();
  const pid_t rigbridge = started_pid(*run, "rigbridge");

  run->send_signal(SIGINT);
  ASSERT_TRUE(eventually([&] { return lines_in(held) == 2; })) << run->stdout_so_far();
  write_file(go, "");
  ASSERT_TRUE(eventually([&] { return fs::exists(taken); }, std::chrono::seconds(30)))
      << "the pid was not taken over; the case shows nothing\n" << run->stdout_so_far();
  const auto result = run->wait(std::chrono::seconds(60));
  ASSERT_FALSE(result.timed_out) << result.stdout_text;
  EXPECT_EQ(read_or_empty(got), "") << "run.sh signalled the process that got rigbridge's pid\n" << result.stdout_text;
  EXPECT_THAT(result.stdout_text, HasSubstr("stopped rigbridge (pid " + std::to_string(rigbridge) + ")"));
  EXPECT_THAT(result.stdout_text, HasSubstr("stopped hostwarden"));
}

// The lock is run.sh's alone: what it started (the --follow mirror, a build step) does not keep it
// after run.sh was killed, so the next ./run.sh starts.
TEST(RunShSupervision, TheLockEndsWithRunShWhatEverItStarted) {
  struct Case {
    bool follow;  // else run.sh installs and builds
    int signal;
  };
  for (const Case& c : {Case{true, SIGKILL}, Case{false, SIGTERM}}) {
    SCOPED_TRACE(c.follow ? "--follow" : "a build step");
    RunSh board;
    const fs::path installing = board.checkout.dir / "installing";
    board.checkout.script("hostwarden/hostwarden", "while :; do sleep 0.2; done\n");
    // (run.sh without --build-dir installs first: here a step that takes long)
    fs::create_directories(board.checkout.root / "scripts");
    write_file(board.checkout.root / "scripts/install-deps.sh", "touch " + installing.string() + "\nexec sleep 1000\n");
    // (its output to a file: a pipe of the test's that the mirror held would keep the test waiting)
    std::string command = "exec bash " + (board.checkout.root / "run.sh").string();
    if (c.follow) command += " --build-dir " + board.checkout.build.string() + " --follow hostwarden";
    const fs::path output = board.checkout.dir / "output";
    auto first = board.box.start("/bin/bash", {.args = {"-c", command + " >" + output.string() + " 2>&1"}});
    ASSERT_TRUE(eventually([&] {
      return c.follow ? read_or_empty(output).find("running;") != std::string::npos : fs::exists(installing);
    })) << read_or_empty(output);
    ASSERT_EQ(::kill(first->pid(), c.signal), 0);
    first->wait(std::chrono::seconds(30));

    auto second = board.start();
    ASSERT_TRUE(eventually([&] { return has(*second, "running;") || !second->stderr_so_far().empty(); }))
        << second->stdout_so_far();
    EXPECT_THAT(second->stderr_so_far(), Not(HasSubstr("another ./run.sh already runs"))) << second->stderr_so_far();
    EXPECT_TRUE(has(*second, "running;"));
  }
}

// The user's own Redis on 6379 that comes back empty (restarted without its data) gets the settings
// again, without touching a value the user set; the program that ended for a missing setting runs
// again.
TEST(RunShSupervision, AnOutsideRedisThatComesBackEmptyIsSeededAgain) {
  RunSh board;
  board.box.start_redis();
  board.redis({"SET", "SYS_SENSORS_SAMPLE_INTERVAL", "99.0"});
  const fs::path starts = board.checkout.dir / "starts";
  board.checkout.script("fixcaster/fixcaster", "echo $$ >>" + starts.string() + "\n"
                                               "while [ -n \"$(redis-cli -p 6379 GET LOADCELL_COUNT)\" ]; do sleep 0.2; done\n"
                                               "echo 'Error: ParameterStoreError(NoneValue)' >&2\nexit 1\n");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return has(*run, "running;") && lines_in(starts) >= 1; }))
      << run->stdout_so_far() << run->stderr_so_far();
  ASSERT_THAT(run->stdout_so_far(), HasSubstr("using the Redis already listening on port 6379"));
  EXPECT_EQ(board.redis({"GET", "LOADCELL_COUNT"}), "4\n");

  board.redis({"FLUSHALL"});
  board.redis({"SET", "SYS_SENSORS_SAMPLE_INTERVAL", "99.0"});
  EXPECT_TRUE(eventually([&] { return board.redis({"GET", "LOADCELL_COUNT"}) == "4\n" && has(*run, "restarted fixcaster"); }))
      << run->stdout_so_far();
  EXPECT_EQ(board.redis({"GET", "SYS_SENSORS_SAMPLE_INTERVAL"}), "99.0\n");
  // It stays up: one end, one restart.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(count(*run, "fixcaster ended"), 1u) << run->stdout_so_far();
}

// Every port the table's programs and stand-ins listen on is checked, also where a build tree is
// given (before anything starts): here cloud-sim's.
TEST(RunShSupervision, AStandInsPortHeldBySomethingElseIsNamedBeforeAnythingStarts) {
  RunSh board;
  board.checkout.script("devtools/cloud-sim/cloud-sim", "while :; do sleep 0.2; done\n");
  board.checkout.script("tunnelplan/tunnelplan", "while :; do sleep 0.2; done\n");
  board.box.http_peer(7660);
  const auto result = board.box.run("/bin/bash", {.args = {(board.checkout.root / "run.sh").string(), "--build-dir",
                                                           board.checkout.build.string()}},
                                    std::chrono::seconds(60));
  EXPECT_EQ(result.exit_status, 1) << result.stdout_text << result.stderr_text;
  EXPECT_THAT(result.stderr_text, HasSubstr("run.sh: port 7660 (cloud-sim's) is held by ")) << result.stderr_text;
  EXPECT_THAT(result.stdout_text, Not(HasSubstr("started")));
}

// A second Ctrl-C during the stop ends what it waits for with SIGKILL at once, and the stop says what
// it waits for. Two programs ignore SIGTERM: the stop would wait 10 s for them.
TEST(RunShSupervision, ASecondCtrlCEndsTheStopAtOnce) {
  RunSh board;
  const fs::path armed = board.checkout.dir / "armed";
  for (const char* name : {"rigbridge", "hostwarden"}) {
    board.checkout.script(std::string(name) + "/" + name,
                          "trap '' TERM\necho >>" + armed.string() + "\nwhile :; do sleep 0.2; done\n");
  }
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return has(*run, "running;") && lines_in(armed) == 2; }))
      << run->stdout_so_far() << run->stderr_so_far();
  run->send_signal(SIGINT);
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return has(*run, "waiting for hostwarden (pid "); }, std::chrono::seconds(30)))
      << run->stdout_so_far();
  run->send_signal(SIGINT);
  const auto result = run->wait(std::chrono::seconds(60));
  ASSERT_FALSE(result.timed_out) << result.stdout_text;
  EXPECT_THAT(result.stdout_text, HasSubstr("ending the rest with SIGKILL now"));
  EXPECT_THAT(result.stdout_text, HasSubstr("stopped rigbridge"));
  // (a wait of 10 s, had the second Ctrl-C done nothing)
  EXPECT_LT(std::chrono::steady_clock::now() - first, std::chrono::seconds(8)) << result.stdout_text;
}

// While nothing ends, run.sh starts no process: its only children are the slots it started.
TEST(RunShSupervision, WhileIdleRunShStartsNoProcess) {
  RunSh board;
  board.checkout.script("hostwarden/hostwarden", "exec sleep 1000\n");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return has(*run, "running;"); })) << run->stdout_so_far() << run->stderr_so_far();
  const std::set<std::string> slots = {std::to_string(latest_pid(*run, "redis-server")),
                                       std::to_string(latest_pid(*run, "hostwarden"))};
  // (run.sh's shell, under board-ns and the init of its PID namespace)
  const pid_t run_sh = child_of(child_of(run->pid()));
  ASSERT_GT(run_sh, 0);
  std::set<std::string> others;
  for (int sample = 0; sample < 40; ++sample) {
    const std::string children =
        read_or_empty("/proc/" + std::to_string(run_sh) + "/task/" + std::to_string(run_sh) + "/children");
    std::istringstream words(children);
    for (std::string pid; words >> pid;) {
      if (!slots.contains(pid)) others.insert(pid + " " + read_or_empty("/proc/" + pid + "/comm"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(others, IsEmpty()) << run->stdout_so_far();
}

// A run/ that cannot be written is said in run.sh's words, with what to do: a full disk (the lock
// file on /dev/full), a read-only one, and one that belongs to root after a `sudo ./run.sh`.
TEST(RunShSupervision, ARunFolderThatCannotBeWrittenIsSaidWithWhatToDo) {
  struct Case {
    std::string name;
    std::string says;
  };
  bool root_case_skipped = false;
  for (const Case& c : {Case{"full", "run.sh: cannot write run/run.lock: No space left on device; free space on that disk"},
                        Case{"read-only", "run.sh: cannot write run/run.lock: Read-only file system; run ./run.sh from a checkout on a writable disk"},
                        Case{"root's", "run.sh: cannot write run/run.lock: Permission denied (it belongs to root; a "
                                       "'sudo ./run.sh' leaves run/ to root); give it back with 'sudo chown -R nobody: "}}) {
    SCOPED_TRACE(c.name);
    RunSh board;
    const fs::path run = board.checkout.run();
    fs::create_directories(run);
    std::string prefix;
    if (c.name == "full") fs::create_symlink("/dev/full", run / "run.lock");
    if (c.name == "read-only") prefix = "mount --bind " + run.string() + " " + run.string() + " && mount -o remount,bind,ro " + run.string() + " && ";
    if (c.name == "root's") {
      // (as a user, the test's namespace may hold no nobody to become: the other cases still run)
      if (!nobody_is_mapped()) {
        root_case_skipped = true;
        continue;
      }
      // nobody cannot enter this checkout when it lies in a folder only its owner may enter: it gets a
      // build tree of its own here (what run.sh checks before the lock: board-ns).
      fs::remove(board.checkout.build / "devtools/board-ns");
      fs::copy_file(built_program("devtools/board-ns"), board.checkout.build / "devtools/board-ns");
      fs::permissions(board.checkout.dir.path(), fs::perms::all, fs::perm_options::add);
      prefix = "exec setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    }
    const auto result = board.box.run(
        "/bin/bash", {.args = {"-c", prefix + "bash " + (board.checkout.root / "run.sh").string() + " --build-dir " +
                                         board.checkout.build.string()}},
        std::chrono::seconds(60));
    EXPECT_EQ(result.exit_status, 1) << result.stdout_text << result.stderr_text;
    EXPECT_THAT(result.stderr_text, HasSubstr(c.says)) << result.stderr_text;
    EXPECT_THAT(result.stderr_text, Not(HasSubstr(" line "))) << result.stderr_text;
  }
  if (root_case_skipped) GTEST_SKIP() << "the root's case: " << kNobodyNotMapped;
}

// run.sh on modem-sim and cellkeeper as scripts, started. modem-sim binds its socket at once at its
// first start and `later_starts_after` seconds into a later one, and listens `listen_after` seconds
// after its bind; cellkeeper notes in `seen` whether modem-sim answers at its start ("up" or "down",
// a line each).
struct ModemAndCellkeeper {
  RunSh board;
  const fs::path seen = board.checkout.dir / "seen", once = board.checkout.dir / "once";
  // (the scripts run in the board, where the stand-ins' socket folder lies)
  const std::string socket = "/run/stand-ins/modem-sim.sock";
  std::unique_ptr<RunningProcess> run;

  ModemAndCellkeeper(const std::string& later_starts_after, const std::string& listen_after) {
    board.checkout.script("devtools/modem-sim/modem-sim",
                          "[ -e " + once.string() + " ] && sleep " + later_starts_after + "\ntouch " + once.string() +
                              "\nexec /usr/bin/python3 -c 'import os, socket, sys, time\n"
                              "s = socket.socket(socket.AF_UNIX)\n"
                              "os.path.exists(sys.argv[1]) and os.unlink(sys.argv[1])\n"
                              "s.bind(sys.argv[1]); time.sleep(" +
                              listen_after + "); s.listen(); time.sleep(1000)' " + socket + "\n");
    board.checkout.script(
        "cellkeeper/cellkeeper",
        "if /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' " + socket +
            " 2>/dev/null; then echo up >>" + seen.string() + "; else echo down >>" + seen.string() +
            "; fi\nexec sleep 1000\n");
    run = board.start();
  }
  pid_t modem() const { return latest_pid(*run, "stand-in modem-sim"); }
  pid_t program() const { return latest_pid(*run, "cellkeeper"); }
};

// A socket that a killed stand-in left is not taken for the new one being ready, nor is a socket
// that is bound but does not listen yet: the program that needs it starts once the new one listens.
TEST(RunShSupervision, ASocketLeftByAnEndedStandInIsNotTakenForReadiness) {
  // modem-sim listens a second after its bind; the first time at once, later two seconds after its
  // start.
  ModemAndCellkeeper pair("2", "1");
  auto& run = pair.run;
  ASSERT_TRUE(eventually([&] { return lines_in(pair.seen) == 1; })) << run->stdout_so_far() << run->stderr_so_far();
  ASSERT_EQ(read_file(pair.seen), "up\n");
  const pid_t modem = pair.modem(), program = pair.program();
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_EQ(::kill(modem, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return lines_in(pair.seen) == 2; })) << run->stdout_so_far();
  EXPECT_EQ(read_file(pair.seen), "up\nup\n") << run->stdout_so_far();
}

// A stand-in that ends while run.sh handles its program's end is not taken for running: the program's
// restart waits for the stand-in's. On a loaded machine the end of one program can take run.sh longer
// than the program's restart delay (it reads the program's last words); here its main.log is a pipe
// that holds that read, and the stand-in is killed meanwhile.
TEST(RunShSupervision, AStandInThatEndedWhileItsProgramsEndWasHandledIsWaitedFor) {
  ModemAndCellkeeper pair("0", "0");
  auto& run = pair.run;
  ASSERT_TRUE(eventually([&] { return lines_in(pair.seen) == 1; })) << run->stdout_so_far() << run->stderr_so_far();
  ASSERT_EQ(read_file(pair.seen), "up\n");
  const fs::path log = pair.board.checkout.run() / "var/log/ostrand/tarn_modem/main.log";
  fs::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0) << std::strerror(errno);
  const pid_t modem = pair.modem(), program = pair.program();
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  // (a writer opens without waiting once run.sh reads)
  int writer = -1;
  ASSERT_TRUE(eventually([&] { return (writer = ::open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
      << "run.sh did not read cellkeeper's main.log\n"
      << run->stdout_so_far();
  // (no early return while run.sh's read is held: the pipe is let go below in any case)
  EXPECT_EQ(::kill(modem, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return gone(modem); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past cellkeeper's restart delay
  fs::remove(log);
  ::close(writer);
  ASSERT_TRUE(eventually([&] { return lines_in(pair.seen) == 2; })) << run->stdout_so_far();
  EXPECT_EQ(read_file(pair.seen), "up\nup\n") << run->stdout_so_far();
  const std::string out = run->stdout_so_far();
  EXPECT_LT(out.find("restarted stand-in modem-sim"), out.find("restarted cellkeeper")) << out;
}

// A program whose main thread ended while its other threads run (a zombie leader) is running: the
// supervision goes on meanwhile (another program killed is back) and does not report its end.
TEST(RunShSupervision, AProgramWhoseMainThreadEndedDoesNotHoldTheSupervision) {
  RunSh board;
  board.checkout.script("hostwarden/hostwarden", "exec /usr/bin/python3 -c 'import ctypes, threading, time\n"
                                                 "threading.Thread(target=time.sleep, args=(1000,)).start()\n"
                                                 "ctypes.CDLL(None).pthread_exit(None)'\n");
  board.checkout.script("logferry/logferry", "exec sleep 1000\n");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return has(*run, "running;"); })) << run->stdout_so_far() << run->stderr_so_far();
  const pid_t leader = latest_pid(*run, "hostwarden");
  ASSERT_TRUE(eventually([&] { return gone(leader); })) << "its main thread did not end";
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a pass or two of the loop
  ASSERT_EQ(::kill(latest_pid(*run, "logferry"), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return has(*run, "restarted logferry"); }, std::chrono::seconds(30))) << run->stdout_so_far();
  EXPECT_THAT(run->stdout_so_far(), Not(HasSubstr("hostwarden ended")));
}

// The first start runs side by side: a stand-in that is slow to be ready holds only its own programs.
// modem-sim listens once the test lets it; samplejournal, which needs no stand-in and comes after
// cellkeeper in the table, starts meanwhile, and cellkeeper and "running;" wait for modem-sim.
TEST(RunShSupervision, AtTheFirstStartAStandInThatIsNotReadyHoldsOnlyItsOwnPrograms) {
  RunSh board;
  const fs::path go = board.checkout.dir / "go", seen = board.checkout.dir / "seen";
  board.checkout.script("devtools/modem-sim/modem-sim",
                        "exec /usr/bin/python3 -c 'import os, socket, sys, time\n"
                        "s = socket.socket(socket.AF_UNIX)\n"
                        "os.path.exists(sys.argv[1]) and os.unlink(sys.argv[1])\n"
                        "s.bind(sys.argv[1])\n"
                        "while not os.path.exists(sys.argv[2]): time.sleep(0.05)\n"
                        "s.listen(); time.sleep(1000)' /run/stand-ins/modem-sim.sock " +
                            go.string() + "\n");
  board.checkout.script(
      "cellkeeper/cellkeeper",
      "if /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "
      "/run/stand-ins/modem-sim.sock 2>/dev/null; then echo up >>" +
          seen.string() + "; else echo down >>" + seen.string() + "; fi\nexec sleep 1000\n");
  board.checkout.script("samplejournal/samplejournal", "exec sleep 1000\n");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return has(*run, "started samplejournal (pid "); }))
      << run->stdout_so_far() << run->stderr_so_far();
  {
    const std::string out = run->stdout_so_far();
    EXPECT_THAT(out, HasSubstr("started stand-in modem-sim (pid "));
    EXPECT_THAT(out, Not(HasSubstr("started cellkeeper"))) << out;
    EXPECT_THAT(out, Not(HasSubstr("running;"))) << out;
    EXPECT_THAT(out, Not(HasSubstr("is not ready"))) << out;
  }
  write_file(go, "");
  ASSERT_TRUE(eventually([&] { return has(*run, "running;"); })) << run->stdout_so_far();
  const std::string out = run->stdout_so_far();
  EXPECT_LT(out.find("started cellkeeper (pid "), out.find("running;")) << out;
  EXPECT_THAT(out, Not(HasSubstr("is not ready"))) << out;
  ASSERT_TRUE(eventually([&] { return lines_in(seen) == 1; }));
  EXPECT_EQ(read_file(seen), "up\n");
}

// A Ctrl-C while a stand-in is not ready yet ends the start there: run.sh does not wait out the
// stand-in's readiness, nor start what comes after it.
TEST(RunShSupervision, ACtrlCWhileAStandInIsNotReadyStopsAtOnce) {
  RunSh board;
  const fs::path starts = board.checkout.dir / "starts";
  board.checkout.script("devtools/modem-sim/modem-sim", sleeper(starts));
  board.checkout.script("cellkeeper/cellkeeper", "exec sleep 1000\n");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return lines_in(starts) == 1; })) << run->stdout_so_far() << run->stderr_so_far();
  run->send_signal(SIGINT);
  const auto result = run->wait(std::chrono::seconds(60));
  ASSERT_FALSE(result.timed_out) << result.stdout_text;
  EXPECT_THAT(result.stdout_text, Not(HasSubstr("is not ready after")));
  EXPECT_THAT(result.stdout_text, Not(HasSubstr("started cellkeeper")));
  EXPECT_THAT(result.stdout_text, HasSubstr("stopped modem-sim"));
}

// What a program prints on standard error is capped like its standard output: a file past the cap
// (here 1 MiB, and a count every 2 s) is emptied at the next count, and the terminal says so.
TEST(RunShSupervision, StandardErrorIsCappedAsStandardOutputIs) {
  RunSh board;
  const fs::path wrote = board.checkout.dir / "wrote";
  board.checkout.script("hostwarden/hostwarden", "head -c 2097152 /dev/zero | tr '\\0' x >&2\ntouch " + wrote.string() +
                                                     "\nexec sleep 1000\n");
  auto run = board.box.start("/bin/bash", {.args = {(board.checkout.root / "run.sh").string(), "--build-dir",
                                                    board.checkout.build.string()},
                                           .env = {{"VARDEL_RUN_SH_REPORT_EVERY", "2"},
                                                   {"VARDEL_RUN_SH_MAX_OUTPUT_BYTES", "1048576"}}});
  ASSERT_TRUE(eventually([&] { return fs::exists(wrote); })) << run->stdout_so_far() << run->stderr_so_far();
  EXPECT_TRUE(eventually([&] { return has(*run, "run/output/hostwarden.err passed 1 MiB and was emptied"); }))
      << run->stdout_so_far();
  EXPECT_LT(fs::file_size(board.checkout.run() / "output/hostwarden.err"), 1048576u);
}

// The board's log rotation tells the supervisor (VARDEL_SUPERVISOR_PID, run.sh's shell, with its
// start time in VARDEL_SUPERVISOR_START, in every program's environment) with SIGUSR1; run.sh passes
// SIGHUP on to every program it runs, not to its stand-ins. A SIGUSR1 to the pid run.sh was started
// as reaches it too.
TEST(RunShSupervision, SigusrOneSendsSighupToEveryProgram) {
  RunSh board;
  const fs::path hups = board.checkout.dir / "hups", supervisor = board.checkout.dir / "supervisor";
  // (each notes what process its VARDEL_SUPERVISOR_PID names, and whether it started at
  // VARDEL_SUPERVISOR_START)
  for (const char* name : {"hostwarden", "logferry", "farmmirror"}) {
    board.checkout.script(std::string(name) + "/" + name,
                          "read -r stat </proc/$VARDEL_SUPERVISOR_PID/stat\nfields=(${stat##*) })\n"
                          "echo \"$(tr '\\0' ' ' </proc/$VARDEL_SUPERVISOR_PID/cmdline)started at ${fields[19]}, said "
                          "$VARDEL_SUPERVISOR_START\" >>" + supervisor.string() +
                          "\ntrap 'echo " + name + " >>" + hups.string() + "' HUP\nwhile :; do sleep 0.1; done\n");
  }
  board.checkout.script("devtools/farm-sim/farm-sim",
                        "exec /usr/bin/python3 -c 'import signal, socket, time\n"
                        "signal.signal(signal.SIGHUP, lambda *_: open(\"" + hups.string() + "\", \"a\").write(\"farm-sim\\n\"))\n"
                        "s = socket.socket(); s.bind((\"127.0.0.1\", 7650)); s.listen()\n"
                        "while True: time.sleep(1)'\n");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return has(*run, "running;") && lines_in(supervisor) == 3; }))
      << run->stdout_so_far() << run->stderr_so_far();
  for (const auto& line : lines_starting_with(read_file(supervisor), "")) {
    EXPECT_THAT(line, HasSubstr("/run.sh --inside-board "));
    const auto at = line.find("started at ");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string start = line.substr(at + 11, line.find(',', at) - at - 11);
    EXPECT_THAT(line, ::testing::EndsWith("said " + start));
  }

  for (std::size_t round = 1; round <= 2; ++round) {
    run->send_signal(SIGUSR1);
    ASSERT_TRUE(eventually([&] { return lines_in(hups) == 3 * round; })) << run->stdout_so_far();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto got = lines_starting_with(read_file(hups), "");
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            (std::multiset<std::string>{"hostwarden", "hostwarden", "logferry", "logferry", "farmmirror", "farmmirror"}));
  EXPECT_THAT(run->stdout_so_far(), Not(HasSubstr(" ended")));
}

// run.sh killed with SIGKILL (an IDE's stop button, the OOM killer), as the pid it was started with
// or as its shell inside the board, leaves nothing running: what it started, its Redis, a stand-in
// and a helper that a program started in a session of its own, ends with it. The next ./run.sh then
// starts its own Redis and stand-in rather than adopt what a dead run left, or refuse its ports.
TEST(RunShSupervision, WhatAKilledRunShStartedEndsWithIt) {
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "its shell inside the board" : "the pid it was started with");
    RunSh board;
    const fs::path helpers = board.checkout.dir / "helpers";
    board.checkout.script("helper", "echo $$ >>" + helpers.string() + "\nwhile :; do sleep 0.2; done\n");
    board.checkout.script("hostwarden/hostwarden", "setsid bash " + (board.checkout.build / "helper").string() +
                                                       " </dev/null >/dev/null 2>&1 &\nwhile :; do sleep 0.2; done\n");
    board.checkout.script("devtools/farm-sim/farm-sim", "exec /usr/bin/python3 -c 'import socket, time\n"
                                                        "s = socket.socket(); s.bind((\"127.0.0.1\", 7650)); s.listen()\n"
                                                        "time.sleep(1000)'\n");
    board.checkout.script("farmmirror/farmmirror", "while :; do sleep 0.2; done\n");
    auto first = board.start();
    ASSERT_TRUE(eventually([&] { return has(*first, "running;") && lines_in(helpers) == 1; }))
        << first->stdout_so_far() << first->stderr_so_far();
    const pid_t victim = inside ? child_of(child_of(first->pid())) : first->pid();
    ASSERT_GT(victim, 0);
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    first->wait(std::chrono::seconds(30));
    EXPECT_TRUE(eventually([&] { return processes_in(board.box).empty(); }, std::chrono::seconds(30)))
        << text_of(processes_in(board.box)) << first->stdout_so_far();

    auto second = board.start();
    ASSERT_TRUE(eventually([&] { return has(*second, "running;") || !second->stderr_so_far().empty(); }))
        << second->stdout_so_far();
    EXPECT_EQ(second->stderr_so_far(), "");
    EXPECT_THAT(second->stdout_so_far(), HasSubstr("started redis-server"));
    EXPECT_THAT(second->stdout_so_far(), HasSubstr("started stand-in farm-sim"));
    EXPECT_THAT(second->stdout_so_far(), Not(HasSubstr("is held by")));
  }
}

// SIGTERM, Ctrl-C or SIGKILL during the build ends the build with run.sh: ninja and the command it
// runs (here one that would take long), which would otherwise go on under init beside the next
// ./run.sh's build in the same tree. run.sh ends with the status of the signal, not ninja's. The real
// ninja runs a build tree of the test's; `cmake` is a stand-in that leaves the tree as it is (or runs
// ninja for `cmake --build`).
TEST(RunShSupervision, TheBuildEndsWithRunSh) {
  for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    RunSh board;
    const fs::path compiling = board.checkout.dir / "compiling", bin = board.checkout.dir / "bin";
    fs::create_directories(board.checkout.root / "scripts");
    write_file(board.checkout.root / "scripts/install-deps.sh", "exit 0\n");
    fs::create_directories(bin);
    write_file(bin / "cmake", "#!/bin/bash\n[ \"$1\" = --build ] && exec ninja -C build/release\nexit 0\n");
    fs::permissions(bin / "cmake", fs::perms::owner_all);
    fs::create_directories(board.checkout.root / "build/release");
    write_file(board.checkout.root / "build/release/build.ninja",
               "rule compile\n  command = echo $$$$ >>" + compiling.string() + "; exec sleep 1000\nbuild out: compile\n");
    const std::string path = bin.string() + ":" + std::getenv("PATH");
    // (its output to a file: a pipe of the test's that a command held would keep the test waiting)
    const fs::path output = board.checkout.dir / "output";
    auto run = board.box.start("/bin/bash", {.args = {"-c", "exec bash " + (board.checkout.root / "run.sh").string() +
                                                                " >" + output.string() + " 2>&1"},
                                             .env = {{"PATH", path}}});
    ASSERT_TRUE(eventually([&] { return lines_in(compiling) == 1; })) << read_or_empty(output);
    const pid_t command = std::stoi(read_file(compiling));
    ASSERT_EQ(::kill(run->pid(), signal), 0);
    const auto result = run->wait(std::chrono::seconds(30));
    if (signal == SIGKILL) {
      EXPECT_EQ(result.signal, SIGKILL);
    } else {
      EXPECT_EQ(result.exit_status, 128 + signal) << read_or_empty(output);
    }
    EXPECT_TRUE(eventually([&] { return gone(command); }, std::chrono::seconds(30)))
        << "the build's command runs on\n" << read_or_empty(output);
    EXPECT_TRUE(eventually([&] { return processes_in(board.box).empty(); }, std::chrono::seconds(30)))
        << text_of(processes_in(board.box)) << read_or_empty(output);
  }
}

// A checkout whose path holds a blank, or is longer than a Unix socket's path may be (CI workspaces and
// deep home folders are): each stand-in gets its arguments whole ("{run}" of the program table is one
// word however many blanks the run folder's path holds), runs on, and is ready, and the modem tools
// reach modem-sim, whose socket lies where its path is short.
TEST(RunShSupervision, ACheckoutPathWithABlankOrOfAnyLengthRunsEveryStandIn) {
  for (const std::string& name : {std::string("ws test"), "deep-" + std::string(110, 'd')}) {
    SCOPED_TRACE(name);
    RunSh board(name);
    ASSERT_GE(board.checkout.root.string().size(), name.size() > 100 ? 120u : 0u);
    const fs::path reached = board.checkout.dir / "reached";
    const std::vector<std::string> stand_ins = {"farm-sim", "modem-sim", "cloud-sim", "brenic-sim", "logrotate-sim"};
    for (const auto& stand_in : stand_ins) board.checkout.link("devtools/" + stand_in + "/" + stand_in);
    board.checkout.link("devtools/bin/mmcli");
    board.checkout.script("cellkeeper/cellkeeper", "until mmcli -J -L >/dev/null; do sleep 0.2; done\ntouch '" +
                                                       reached.string() + "'\nwhile :; do sleep 0.2; done\n");
    for (const char* program : {"eventrelay", "logferry"}) {
      board.checkout.script(std::string(program) + "/" + program, "while :; do sleep 0.2; done\n");
    }
    auto run = board.start();
    ASSERT_TRUE(eventually([&] { return has(*run, "running;"); })) << run->stdout_so_far() << run->stderr_so_far();
    EXPECT_TRUE(eventually([&] { return fs::exists(reached); }))
        << "mmcli does not reach modem-sim\n"
        << run->stdout_so_far() << read_or_empty(board.checkout.run() / "output/modem-sim.err")
        << read_or_empty(board.checkout.run() / "output/cellkeeper.err");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string out = run->stdout_so_far();
    for (const auto& stand_in : stand_ins)
      EXPECT_THAT(out, HasSubstr("started stand-in " + stand_in + " (pid ")) << stand_in;
    EXPECT_THAT(out, Not(HasSubstr(" ended with"))) << out;
    EXPECT_THAT(out, Not(HasSubstr("is not ready"))) << out;
  }
}

// The stop signals every program at once and waits once: two programs that ignore SIGTERM, one whose
// helper ignores it, and a stand-in that ignores it cost one wait of 10 s, not 10 s each. The wait
// names what still runs: a program whose own process ended is not named by its pid as if it ran.
TEST(RunShSupervision, TheStopWaitsOnceForEveryGroup) {
  RunSh board;
  const fs::path armed = board.checkout.dir / "armed";
  const std::string ignoring = "trap '' TERM\necho >>" + armed.string() + "\nwhile :; do sleep 0.2; done\n";
  board.checkout.script("rigbridge/rigbridge", ignoring);
  board.checkout.script("fixcaster/fixcaster", ignoring);
  board.checkout.script("devtools/logrotate-sim/logrotate-sim", ignoring);
  board.checkout.script("logferry/logferry", "while :; do sleep 0.2; done\n");
  board.checkout.script("helper", ignoring);
  board.checkout.script("hostwarden/hostwarden",
                        "bash " + (board.checkout.build / "helper").string() + " &\nwhile :; do sleep 0.2; done\n");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return has(*run, "running;") && lines_in(armed) == 4; }))
      << run->stdout_so_far() << run->stderr_so_far();
  const auto stop = std::chrono::steady_clock::now();
  run->send_signal(SIGINT);
  const auto result = run->wait(std::chrono::seconds(90));
  ASSERT_FALSE(result.timed_out) << result.stdout_text;
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(18)) << result.stdout_text;
  const auto waits = lines_starting_with(result.stdout_text, "");
  std::string wait_line;
  for (const auto& line : waits) {
    if (line.find("waiting for ") != std::string::npos) wait_line = line;
  }
  EXPECT_THAT(wait_line, HasSubstr("rigbridge (pid ")) << result.stdout_text;
  EXPECT_THAT(wait_line, HasSubstr("fixcaster (pid "));
  EXPECT_THAT(wait_line, HasSubstr("what is left of hostwarden's process group (hostwarden itself, pid "));
  EXPECT_THAT(wait_line, Not(HasSubstr("hostwarden (pid ")));
  for (const char* name : {"rigbridge", "fixcaster", "hostwarden", "logferry", "logrotate-sim", "redis-server"}) {
    EXPECT_THAT(result.stdout_text, HasSubstr(std::string("stopped ") + name + " (pid ")) << name;
  }
  EXPECT_TRUE(eventually([&] { return processes_in(board.box).empty(); }, std::chrono::seconds(30)))
      << text_of(processes_in(board.box)) << result.stdout_text;
}

// A restarted stand-in that does not become ready holds nothing but its own programs: while run.sh
// waits for it (up to 15 s), the end of another program is seen and that program is back.
TEST(RunShSupervision, ARestartedStandInThatIsNotReadyDoesNotHoldTheSupervision) {
  RunSh board;
  const fs::path starts = board.checkout.dir / "starts";
  // modem-sim listens at its first start only.
  board.checkout.script("devtools/modem-sim/modem-sim",
                        "echo $$ >>" + starts.string() + "\n[ \"$(wc -l <" + starts.string() +
                            ")\" = 1 ] || exec sleep 1000\n"
                            "exec /usr/bin/python3 -c 'import os, socket, sys, time\n"
                            "s = socket.socket(socket.AF_UNIX)\n"
                            "os.path.exists(sys.argv[1]) and os.unlink(sys.argv[1])\n"
                            "s.bind(sys.argv[1]); s.listen(); time.sleep(1000)' /run/stand-ins/modem-sim.sock\n");
  board.checkout.script("cellkeeper/cellkeeper", "exec sleep 1000\n");
  board.checkout.script("hostwarden/hostwarden", "exec sleep 1000\n");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return has(*run, "running;"); })) << run->stdout_so_far() << run->stderr_so_far();
  ASSERT_THAT(run->stdout_so_far(), Not(HasSubstr("is not ready")));

  ASSERT_EQ(::kill(latest_pid(*run, "stand-in modem-sim"), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return lines_in(starts) == 2; })) << run->stdout_so_far();
  ASSERT_EQ(::kill(latest_pid(*run, "hostwarden"), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return has(*run, "restarted hostwarden") || has(*run, "modem-sim is not ready"); },
                         std::chrono::seconds(60)))
      << run->stdout_so_far();
  const std::string out = run->stdout_so_far();
  EXPECT_THAT(out, HasSubstr("restarted hostwarden")) << "the wait for modem-sim held the supervision\n" << out;
  EXPECT_THAT(out, Not(HasSubstr("modem-sim is not ready")));
  // The wait still ends, once, with its word.
  EXPECT_TRUE(eventually([&] { return has(*run, "modem-sim is not ready after 15 s"); }, std::chrono::seconds(60)))
      << run->stdout_so_far();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count(*run, "is not ready"), 1u) << run->stdout_so_far();
}

// Ctrl-Z stops the whole system as a job stops (each program and stand-in, Redis and run.sh, not only
// the process the shell started), and `fg` (SIGCONT) lets all of it go on: a program killed then is
// back.
TEST(RunShSupervision, CtrlZStopsTheWholeSystemAndFgGoesOn) {
  RunSh board;
  board.checkout.script("hostwarden/hostwarden", "exec sleep 1000\n");
  board.checkout.script("logferry/logferry", "exec sleep 1000\n");
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return has(*run, "running;"); })) << run->stdout_so_far() << run->stderr_so_far();
  const std::vector<pid_t> system = {latest_pid(*run, "redis-server"), latest_pid(*run, "hostwarden"),
                                     latest_pid(*run, "logferry"), child_of(child_of(run->pid())), run->pid()};
  for (const pid_t pid : system) ASSERT_GT(pid, 0) << run->stdout_so_far();

  run->send_signal(SIGTSTP);
  EXPECT_TRUE(eventually([&] {
    for (const pid_t pid : system) {
      if (state_of(pid) != 'T') return false;
    }
    return true;
  })) <<
      [&] {
        std::string states;
        for (const pid_t pid : system) states += std::to_string(pid) + " " + state_of(pid) + "\n";
        return states;
      }();

  run->send_signal(SIGCONT);
  EXPECT_TRUE(eventually([&] {
    for (const pid_t pid : system) {
      if (state_of(pid) == 'T') return false;
    }
    return true;
  }));
  ASSERT_EQ(::kill(latest_pid(*run, "logferry"), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return has(*run, "restarted logferry"); }, std::chrono::seconds(30)))
      << run->stdout_so_far();
}

// A full disk under run/ (here a small file system of the test's own, and a threshold of 4 MiB) is
// said: at the start, also when run/run.lock of an earlier run is there; and during a run once when it
// fills (at the count, here every 2 s), and once when it has room again.
TEST(RunShSupervision, AFullDiskIsSaidAtTheStartAndWhenItFills) {
  RunSh board;
  board.checkout.script("hostwarden/hostwarden", "exec sleep 1000\n");
  const std::string run = board.checkout.run().string(), fill = run + "/fill";
  const auto inside = [&](const std::string& command) {
    const auto done = board.box.run("/bin/sh", {.args = {"-c", command}});
    ASSERT_EQ(done.exit_status, 0) << command << "\n" << done.stderr_text;
  };
  const std::map<std::string, std::string> env = {{"VARDEL_RUN_SH_MIN_FREE_BYTES", "4194304"},
                                                  {"VARDEL_RUN_SH_REPORT_EVERY", "2"}};
  const std::vector<std::string> args = {(board.checkout.root / "run.sh").string(), "--build-dir",
                                         board.checkout.build.string()};
  inside("mkdir -p " + run + " && mount -t tmpfs -o size=16m tmpfs " + run + " && echo 1 >" + run +
         "/run.lock && head -c 14M /dev/zero >" + fill);
  const auto refused = board.box.run("/bin/bash", {.args = args, .env = env}, std::chrono::seconds(60));
  EXPECT_EQ(refused.exit_status, 1) << refused.stdout_text << refused.stderr_text;
  EXPECT_THAT(refused.stderr_text, HasSubstr("run.sh: the disk of run/ is full (")) << refused.stderr_text;
  EXPECT_THAT(refused.stderr_text,
              HasSubstr(" free, less than 4 MiB): the programs could not write their logs; free space on that disk"));
  EXPECT_THAT(refused.stdout_text, Not(HasSubstr("started")));

  inside("rm " + fill);
  auto running = board.box.start("/bin/bash", {.args = args, .env = env});
  ASSERT_TRUE(eventually([&] { return has(*running, "running;"); }))
      << running->stdout_so_far() << running->stderr_so_far();
  inside("head -c 14M /dev/zero >" + fill + " || true");
  EXPECT_TRUE(eventually([&] { return has(*running, "the disk of run/ is full ("); })) << running->stdout_so_far();
  std::this_thread::sleep_for(std::chrono::seconds(5));  // counts go on while it is full
  inside("rm " + fill);
  EXPECT_TRUE(eventually([&] { return has(*running, "the disk of run/ has room again ("); }))
      << running->stdout_so_far();
  EXPECT_EQ(count(*running, "the disk of run/ is full"), 1u) << running->stdout_so_far();
}

// A Redis that an earlier ./run.sh of this checkout left running (one from before run.sh's board was
// a PID namespace of its own: its `kill -9` left everything behind) is not used as if it were the
// user's: run.sh says what holds the port and starts nothing.
TEST(RunShSupervision, ARedisThatAnEarlierRunLeftIsNotUsed) {
  RunSh board;
  const fs::path folder = board.checkout.run() / "redis";
  fs::create_directories(folder);
  auto left = board.box.start("/bin/sh", {.args = {"-c", "cd '" + folder.string() + "' && exec redis-server --port 6379 "
                                                         "--bind 127.0.0.1 --save '' --appendonly no"}});
  ASSERT_TRUE(eventually([&] { return board.redis({"PING"}) == "PONG\n"; }));
  const auto result = board.box.run("/bin/bash", {.args = {(board.checkout.root / "run.sh").string(), "--build-dir",
                                                           board.checkout.build.string()}},
                                    std::chrono::seconds(60));
  EXPECT_EQ(result.exit_status, 1) << result.stdout_text << result.stderr_text;
  EXPECT_THAT(result.stderr_text, HasSubstr("run.sh: port 6379 is held by redis-server (pid " + std::to_string(left->pid()) +
                                            "), which an earlier ./run.sh of this checkout left running"));
  EXPECT_THAT(result.stdout_text, Not(HasSubstr("started")));
}

}  // namespace
}  // namespace run_sh_supervision_test
