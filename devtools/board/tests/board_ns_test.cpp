// labels: program harness
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace board_ns_test {

using namespace vardel::testing;
namespace fs = std::filesystem;

// The run folder is filled in advance, a shell inside reads and writes at the board paths, and
// then both sides are checked: the writes must be in the run folder and absent from the host.
TEST(BoardNs, ACommandSeesTheRunFoldersAtTheBoardPathsAndTheHostStaysUntouched) {
  // These two paths may well exist on the host, so their state is noted now and compared at the
  // end instead of being required absent.
  const bool host_has_run_dbus = fs::exists("/run/dbus");
  const bool host_has_thermal_zone = fs::exists("/sys/class/thermal/thermal_zone0/temp");
  // The checks after the run look for these paths again, which proves something only if they were
  // absent before. It also makes the run go through the case of missing targets.
  for (const char* path : {"/var/lib/ostrand", "/var/log/ostrand", "/home/rock", "/etc/hostapd"}) {
    ASSERT_FALSE(fs::exists(path)) << path << " exists on this machine; the test needs it absent";
  }
  TempDir run;
  fs::create_directories(run.path() / "var/lib/ostrand");
  write_file(run.path() / "var/lib/ostrand/marker", "lib\n");
  fs::create_directories(run.path() / "etc/hostapd");
  write_file(run.path() / "etc/hostapd/hostapd.conf", "ssid=cart\n");
  fs::create_directories(run.path() / "dev");
  // /dev is the one board folder that keeps its entries, so this file must show up next to the
  // host's null and zero.
  write_file(run.path() / "dev/ttyUSB0", "");
  fs::create_directories(run.path() / "sys/class/thermal/thermal_zone0");
  write_file(run.path() / "sys/class/thermal/thermal_zone0/temp", "47500\n");

  // The && chain turns a failed step into a non-zero exit status. /etc/passwd tests that covering
  // /etc for the missing hostapd kept its other entries, and counting 3 bytes of /dev/zero tests
  // that the kept devices work.
  const std::string script =
      "cat /var/lib/ostrand/marker /etc/hostapd/hostapd.conf /sys/class/thermal/thermal_zone0/temp && "
      "test -d /home/rock && test -d /sys/class/gpio && test -d /run/dbus && test -s /etc/passwd && "
      "echo x > /dev/null && test -e /dev/ttyUSB0 && head -c 3 /dev/zero | wc -c && "
      "echo written > /var/log/ostrand/new && touch /home/rock/h /run/dbus/d /run/stand-ins/s && "
      "readlink /proc/self/ns/net";
  auto result =
      run_process(built_program("devtools/board-ns"), {.args = {run.path().string(), "--", "/bin/sh", "-c", script}});
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  // The output follows the script's order: the three files, the 3 from wc, then the network
  // namespace link, which must equal the one this test process has.
  EXPECT_EQ(result.stdout_text, "lib\nssid=cart\n47500\n3\n" + fs::read_symlink("/proc/self/ns/net").string() + "\n")
      << "the network is shared with the host";

  EXPECT_EQ(read_file(run.path() / "var/log/ostrand/new"), "written\n");
  EXPECT_TRUE(fs::exists(run.path() / "home/rock/h"));
  EXPECT_TRUE(fs::exists(run.path() / "run/dbus/d"));
  EXPECT_TRUE(fs::exists(run.path() / "stand-ins/s")) << "the stand-ins' sockets folder";
  EXPECT_FALSE(fs::exists("/run/stand-ins"));
  for (const char* path : {"/var/lib/ostrand", "/var/log/ostrand", "/home/rock", "/etc/hostapd", "/sys/class/gpio"}) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  // The file was added to the run folder's dev only, so seeing it here would mean the mount had
  // reached the host.
  EXPECT_FALSE(fs::exists("/dev/ttyUSB0"));
  EXPECT_EQ(fs::exists("/run/dbus"), host_has_run_dbus);
  EXPECT_FALSE(fs::exists("/run/dbus/d"));
  EXPECT_EQ(fs::exists("/sys/class/thermal/thermal_zone0/temp"), host_has_thermal_zone);
}

TEST(BoardNs, UsageAndAMissingCommand) {
  TempDir run;
  // The "--" before the command is left out, which has to be a usage error (2), distinct from a
  // command that cannot be run (127, as in a shell).
  auto usage = run_process(built_program("devtools/board-ns"), {.args = {run.path().string(), "/bin/true"}});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_THAT(usage.stderr_text, ::testing::HasSubstr("usage: board-ns <run folder> -- <command>"));
  auto missing =
      run_process(built_program("devtools/board-ns"), {.args = {run.path().string(), "--", "/no/such/program"}});
  EXPECT_EQ(missing.exit_status, 127);
  EXPECT_THAT(missing.stderr_text, ::testing::HasSubstr("board-ns: cannot run /no/such/program"));
}

namespace {

// The first child of process `pid`, or -1.
pid_t first_child(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  // When the file is missing or empty nothing is extracted and `child` stays -1, which the
  // callers' checks for a pid above 0 catch.
  children >> child;
  return child;
}

bool gone(pid_t pid) {
  const std::string stat = read_or_empty("/proc/" + std::to_string(pid) + "/stat");
  // A zombie counts as gone, as it has ended and only waits to be reaped. The state follows the
  // last ") " because a process name may itself hold spaces and brackets: in "4242 (sleep) S 1"
  // that is at 11, so the state is the S at 13.
  return stat.empty() || stat.substr(stat.rfind(") ") + 2, 1) == "Z";
}

}  // namespace

// The command runs in a PID namespace of its own (its /proc is the namespace's; the host's pids stay
// readable under <run>/.board/host-proc), and what it started, even in a session of its own, ends
// with it: when the command ends, and when board-ns is killed with SIGKILL. A signal sent to
// board-ns's process group (the terminal's Ctrl-C) reaches the command once.
TEST(BoardNs, WhatTheCommandStartedEndsWithItAndBoardNs) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "board-ns killed" : "the command ends");
    TempDir run;
    const auto left = run.path() / "left", ints = run.path() / "ints", seen = run.path() / "seen";
    // (the command: notes its pids, starts a sleeper of its own session, and ends on the test's word)
    const std::string script = "trap 'echo INT >>" + ints.string() +
                               "' INT\n"
                               "read -r own </proc/self/stat; read -r host <'" +
                               run.path().string() +
                               "/.board/host-proc/self/stat'\n"
                               "echo \"$$ ${own%% *} ${host%% *}\" >" +
                               seen.string() +
                               "\n"
                               "setsid sleep 1000 </dev/null >/dev/null 2>&1 &\n"
                               "echo $! >" +
                               left.string() +
                               "\n"
                               "while [ ! -e " +
                               (run.path() / "end").string() + " ]; do sleep 0.1; done\n";
    auto board = start_process(built_program("devtools/board-ns"),
                               {.args = {run.path().string(), "--", "/bin/bash", "-c", script}});
    // `left` is written after `seen`, so once it has content the three pids can be read whole.
    ASSERT_TRUE(eventually([&] { return !read_or_empty(left).empty(); })) << board->stderr_so_far();
    std::istringstream pids(read_file(seen));
    pid_t inside = 0, own = 0, host = 0;
    pids >> inside >> own >> host;
    EXPECT_EQ(inside, own) << "its /proc is not its namespace's";
    // The chain of first children, seen from the host, is board-ns, the namespace's first process,
    // the shell and the sleeper. The sleeper starts before the loop's short sleeps, so it is the
    // shell's first child.
    const pid_t init = first_child(board->pid());
    ASSERT_GT(init, 0);
    EXPECT_EQ(first_child(init), host) << "the host's /proc view names another process";
    const pid_t sleeper = first_child(host);
    ASSERT_GT(sleeper, 0);

    ASSERT_EQ(::kill(-board->pid(), SIGINT), 0);  // board-ns leads the group start_process made
    ASSERT_TRUE(eventually([&] { return !read_or_empty(ints).empty(); }));
    // A second delivery would come shortly after the first, so time is left for it before the
    // trap's lines are compared with exactly one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_or_empty(ints), "INT\n");

    if (killed) {
      // SIGKILL cannot be caught, so board-ns gets no chance to clean up and the processes must
      // end without its help.
      ASSERT_EQ(::kill(board->pid(), SIGKILL), 0);
    } else {
      write_file(run.path() / "end", "");
    }
    const auto result = board->wait(std::chrono::seconds(30));
    if (!killed) {
      EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    }
    // Polled, since the processes may still be ending when wait returns. These are host pids,
    // which `gone` can look up in this process's own /proc.
    EXPECT_TRUE(eventually([&] { return gone(sleeper) && gone(host); }, std::chrono::seconds(10)))
        << "what the command started outlives it";
  }
}

}  // namespace board_ns_test
