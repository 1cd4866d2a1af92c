// labels: program cellkeeper
// cost: 390
// timeout: 1200
//
// The built cellkeeper, unmodified, in a testing::Sandbox without a redis-server: the simulated board
// on an empty folder over /sys/class/gpio and on /dev (its entries kept, ttyUSB0-3 appear there), the
// real find, and the stand-in mmcli / nmcli first on its PATH, talking to a simulated modem of the
// test that the board powers.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devtools/models/simulated_board.hpp"
#include "devtools/models/simulated_modem.hpp"
#include "testing/fake_commands.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using vardel::devtools::BoardOptions;
using vardel::devtools::SimulatedBoard;
using vardel::devtools::SimulatedModem;
using vardel::testing::eventually;
using vardel::testing::ProcessOptions;
using vardel::testing::read_or_empty;
using vardel::testing::RunningProcess;
using vardel::testing::Sandbox;
using vardel::testing::status_kib;

fs::path program() { return vardel::testing::built_program("cellkeeper/cellkeeper"); }

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// How often `what` was logged, written as worded or counted under the repeat rule: a count line is
// the text followed by " (repeated N times ...)", and one of several conditions quotes it followed
// by its count ("\"<text>\" N times").
std::uint64_t times_logged(const std::string& text, const std::string& what) {
  static constexpr std::string_view kCountMark = " (repeated ";
  static constexpr std::string_view kQuotedMark = "\" ";
  std::uint64_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    const std::string_view rest = std::string_view(text).substr(at + what.size());
    std::uint64_t n = 1;
    if (rest.starts_with(kCountMark)) {
      const std::string_view digits = rest.substr(kCountMark.size());
      std::from_chars(digits.data(), digits.data() + digits.size(), n);
    } else if (at > 0 && text[at - 1] == '"' && rest.starts_with(kQuotedMark)) {
      const std::string_view digits = rest.substr(kQuotedMark.size());
      std::from_chars(digits.data(), digits.data() + digits.size(), n);
    }
    count += n;
  }
  return count;
}

// The board's world: log folder, GPIO folder, device folder and the modem behind the stand-ins.
struct World {
  Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  fs::path gpio = box.mount_empty("/sys/class/gpio");
  fs::path dev = box.mount_empty("/dev", {.keep_entries = true});
  vardel::testing::TempDir scratch;
  SimulatedModem modem;
  std::unique_ptr<SimulatedBoard> board;

  World() {
    modem.update([](vardel::devtools::ModemState& s) { s.track = vardel::devtools::default_track(); });
    modem.serve(scratch.path() / "modem.sock");
  }
  ~World() {
    board.reset();
    modem.stop();
  }

  SimulatedBoard& make_board(bool initially_on) {
    BoardOptions options;
    options.initially_on = initially_on;
    options.gpio_folder = gpio;
    options.dev_folder = dev;
    board = std::make_unique<SimulatedBoard>(options, &modem);
    return *board;
  }

  fs::path main_log() const { return logs / "tarn_modem" / "main.log"; }
  std::string log_text() const { return read_or_empty(main_log()); }

  // Only PATH and the stand-in's own variable: no configuration key is set.
  ProcessOptions options(std::map<std::string, std::string> env = {}, const std::string& path_front = {}) const {
    const std::string bin = vardel::testing::built_program("devtools/bin/mmcli").parent_path().string();
    std::string path = bin + ":/usr/local/bin:/usr/bin:/bin";
    if (!path_front.empty()) path = path_front + ":" + path;
    env.emplace("PATH", path);
    env.emplace(vardel::devtools::kModemSimSocketEnv, (scratch.path() / "modem.sock").string());
    ProcessOptions o;
    o.env = std::move(env);
    o.inherit_env = false;
    return o;
  }

  bool log_has(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    return eventually([&] { return log_text().find(text) != std::string::npos; }, limit);
  }
};

}  // namespace

TEST(CellkeeperProgram, AlreadyOnBoardBootsInOneAttemptWithTheDefaultLines) {
  World world;
  SimulatedBoard& board = world.make_board(/*initially_on=*/true);
  auto keeper = world.box.start(program(), world.options());
  ASSERT_TRUE(world.log_has("Modem Boot Sequence Completed")) << world.log_text() << keeper->stderr_so_far();
  const std::string log = world.log_text();
  EXPECT_THAT(log, HasSubstr("Tarny vardel modem 2026.3.1"));
  EXPECT_THAT(log, HasSubstr("Working directory: "));
  EXPECT_THAT(log, HasSubstr("Configuring GPIOs..."));
  EXPECT_THAT(log, HasSubstr("Modem is already on"));
  EXPECT_THAT(log, HasSubstr("Setting up /dev/ttyUSB3 modem comms..."));
  EXPECT_THAT(log, HasSubstr("COMM is already active"));
  EXPECT_EQ(occurrences(log, "Powering up the modem..."), 1u);
  EXPECT_TRUE(board.events().empty());  // no pulse
  // The default lines, as the kernel's files show them: the last export was vcc's, written over the
  // others without a line end; vcc high, the others low.
  EXPECT_EQ(read_or_empty(world.gpio / "export"), "122");
  EXPECT_EQ(read_or_empty(world.gpio / "gpio118" / "direction"), "out\n");
  EXPECT_EQ(read_or_empty(world.gpio / "gpio120" / "direction"), "in\n");
  EXPECT_EQ(read_or_empty(world.gpio / "gpio122" / "value").substr(0, 1), "1");
  for (const char* low : {"gpio118", "gpio124", "gpio119"}) {
    EXPECT_EQ(read_or_empty(world.gpio / low / "value").substr(0, 1), "0") << low;
  }
  EXPECT_EQ(read_or_empty(world.gpio / "gpio123" / "value").substr(0, 1), "1");  // vref raised by the power-on

  // Idle: the watchdog's first cycle has run (the modem has full access: nothing to report).
  EXPECT_TRUE(eventually([&] { return world.modem.call_count(vardel::devtools::ModemCommand::NmStatus) >= 1; }, 30s));
  std::this_thread::sleep_for(1s);
  const long rss = status_kib(keeper->pid(), "VmRSS");
  std::cout << "cellkeeper idle VmRSS: " << rss << " KiB\n";
  RecordProperty("idle_vm_rss_kib", std::to_string(rss));
  EXPECT_THAT(world.log_text(), Not(HasSubstr("Diagnostic Report")));
}

TEST(CellkeeperProgram, ColdBoardTakesASecondAttempt) {
  World world;
  SimulatedBoard& board = world.make_board(/*initially_on=*/false);
  auto keeper = world.box.start(program(), world.options());
  ASSERT_TRUE(world.log_has("Modem Boot Sequence Completed")) << world.log_text() << keeper->stderr_so_far();
  // The second attempt's power-up comes seconds after the first: a retry's repeat, written once and
  // then counted (the count follows once the repeats stop).
  ASSERT_TRUE(world.log_has("Powering up the modem... (repeated 1 time in the last")) << world.log_text();
  const std::string log = world.log_text();
  EXPECT_EQ(occurrences(log, "Powering up the modem...\n"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("Modem successfully turned on"));
  EXPECT_THAT(log, HasSubstr("Find cmd returned empty str"));
  EXPECT_THAT(log, HasSubstr("Modem is already on"));
  EXPECT_THAT(log, HasSubstr("COMM is already active"));
  EXPECT_EQ(board.events(), (std::vector<std::string>{"on"}));
  EXPECT_TRUE(board.modem_on());
  EXPECT_EQ(board.device_count(), 4u);
}

TEST(CellkeeperProgram, EmptyGpioFolderEndsWithTheModemError) {
  World world;  // no board: nothing in the folder, not even the export file
  auto result = world.box.run(program(), world.options());
  EXPECT_EQ(result.exit_status, 1);
  const std::string error = "/sys/class/gpio/export: No such file or directory (os error 2)";
  EXPECT_THAT(world.log_text(), HasSubstr("ModemError: UnknownError: " + error));
  EXPECT_THAT(result.stderr_text, HasSubstr("Error: ModemError(UnknownError("));
  EXPECT_THAT(result.stderr_text, HasSubstr(error));
}

TEST(CellkeeperProgram, LineNumberOutOfRangeIsAConfigurationError) {
  World world;
  auto result = world.box.run(program(), world.options({{"modem_gpio_power", "65536"}}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.stderr_text, HasSubstr("Error: ConfigurationError("));
  EXPECT_EQ(world.log_text(), "");  // nothing logged
  EXPECT_THAT(result.stdout_text, Not(HasSubstr("Tarny vardel modem")));
}

TEST(CellkeeperProgram, DisabledWatchdogLeavesTheMonitorRunningAndSigtermEndsItsWholeGroup) {
  World world;
  world.make_board(/*initially_on=*/true);
  vardel::testing::FakeCommands commands;
  // A monitor that prints one event and stays, with a child of its own; both let go of the keeper's
  // standard error and write their process ids.
  const fs::path pids = world.scratch.path() / "monitor.pids";
  commands.add_script("nmcli", fmt::format("sleep 600 >/dev/null 2>&1 & echo $! >> '{0}'; echo $$ >> '{0}'; "
                                           "printf 'ostrandModem: connected\\n'; exec sleep 600 >/dev/null 2>&1",
                                           pids.string()));
  auto keeper =
      world.box.start(program(), world.options({{"DISABLE", "monitor_modem_state"}}, commands.dir().string()));
  ASSERT_TRUE(world.log_has("Returning early because monitor_modem_state is disabled."))
      << world.log_text() << keeper->stderr_so_far();
  // The line as read, its line end included (the log file shows it escaped).
  EXPECT_TRUE(world.log_has("NM Monitor: ostrandModem: connected\\n")) << world.log_text();
  EXPECT_EQ(world.modem.call_count(vardel::devtools::ModemCommand::NmStatus), 0u);  // no watchdog
  ASSERT_TRUE(eventually([&] { return vardel::testing::pids_in(pids).size() == 2; }, 30s));
  keeper->send_signal(SIGTERM);
  const auto ended = keeper->wait();
  EXPECT_EQ(ended.signal, SIGTERM);  // it still ends as a SIGTERM ends it
  // Nothing it started outlives it: neither the monitor nor the monitor's own child.
  for (const pid_t pid : vardel::testing::pids_in(pids)) {
    EXPECT_TRUE(eventually([&] { return !vardel::testing::process_alive(pid); }, 10s)) << "pid " << pid;
    if (vardel::testing::process_alive(pid)) ::kill(pid, SIGKILL);
  }
}

// nmcli's monitor misbehaving, each as a stand-in that writes its process id on every start. The
// keeper says once that the watch ended and starts it again after a growing pause; a monitor that
// is still running when its reading fails is ended; an endless stream of one line costs one line.
TEST(CellkeeperProgram, MisbehavingMonitorIsBoundedSaidAndStartedAgain) {
  struct Case {
    const char* name;
    const char* monitor;  // the shell body run for "nmcli -t monitor"; $PIDS is the pid file
    bool restarts;        // the watch ends, so it must be started again
  };
  const Case cases[] = {
      {"endless output", "echo $$ >> \"$PIDS\"; while :; do echo 'ostrandModem: connected'; done", false},
      {"endless output, every line new",
       "echo $$ >> \"$PIDS\"; i=0; while :; do i=$((i+1)); echo \"wwan0: event $i\"; done", false},
      {"exits at once", "echo $$ >> \"$PIDS\"; echo 'ostrandModem: connected'; exit 0", true},
      {"a line over 1 MiB, then silent",
       "echo $$ >> \"$PIDS\"; head -c 2000000 /dev/zero | tr '\\0' x; exec sleep 600 >/dev/null 2>&1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.make_board(/*initially_on=*/true);
    vardel::testing::FakeCommands commands;
    const fs::path pids = world.scratch.path() / "monitor.pids";
    const std::string real_nmcli = vardel::testing::built_program("devtools/bin/nmcli").string();
    commands.add_script("nmcli", fmt::format("PIDS='{}'\nif [ \"$2\" = monitor ]; then {}; fi\nexec '{}' \"$@\"",
                                             pids.string(), c.monitor, real_nmcli));
    auto keeper =
        world.box.start(program(), world.options({{"DISABLE", "monitor_modem_state"}}, commands.dir().string()));
    ASSERT_TRUE(world.log_has("Returning early because monitor_modem_state is disabled.")) << keeper->stderr_so_far();
    ASSERT_TRUE(eventually([&] { return !vardel::testing::pids_in(pids).empty(); }, 30s));
    if (c.restarts) {
      // Pauses of 1 s and 2 s: the third start within a few seconds, where the fault ended the watch
      // for good.
      EXPECT_TRUE(eventually([&] { return vardel::testing::pids_in(pids).size() >= 3; }, 30s)) << world.log_text();
      EXPECT_TRUE(world.log_has("The network monitor ended")) << world.log_text();
    } else {
      std::this_thread::sleep_for(5s);
    }
    // Every monitor but the latest has been ended (a monitor blocked on its long line included).
    const auto started = vardel::testing::pids_in(pids);
    for (std::size_t i = 0; i + 1 < started.size(); ++i) {
      EXPECT_TRUE(eventually([&] { return !vardel::testing::process_alive(started[i]); }, 10s)) << started[i];
    }
    const std::string log = world.log_text();
    // The monitor's lines are link events, written as they come up to 8 a minute; past that rate
    // they are counted. Each end of the watch is said under the repeat rule.
    EXPECT_LE(occurrences(log, "NM Monitor: "), 22u) << c.name;
    if (std::string(c.name) == "endless output") {
      EXPECT_LE(occurrences(log, "NM Monitor: "), 10u);
    }
    EXPECT_LE(occurrences(log, "The network monitor ended"), 2u) << log.substr(0, 4000);
    EXPECT_LT(log.size(), 64u * 1024) << c.name;
    const auto alive = keeper->wait(100ms);
    EXPECT_TRUE(alive.timed_out);
  }
}

TEST(CellkeeperProgram, MonitorThatExitsOrIsMissingLeavesTheProgramRunning) {
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "nmcli missing" : "nmcli exits at once");
    World world;
    world.make_board(/*initially_on=*/true);
    // No internet: the watchdog's first cycle reports, a sign that the group runs.
    world.modem.update([](vardel::devtools::ModemState& s) { s.connectivity = "limited"; });
    vardel::testing::TempDir only_mmcli;
    ProcessOptions options = world.options();
    if (missing) {
      fs::create_symlink(vardel::testing::built_program("devtools/bin/mmcli"), only_mmcli.path() / "mmcli");
      options.env["PATH"] = only_mmcli.path().string() + ":/usr/local/bin:/usr/bin:/bin";
    }
    auto keeper = world.box.start(program(), options);
    ASSERT_TRUE(world.log_has("----Modem System Diagnostic Report----")) << world.log_text() << keeper->stderr_so_far();
    if (missing) {
      EXPECT_TRUE(world.log_has("Unable to start the network monitor: No such file or directory (os error 2)"));
    } else {
      EXPECT_TRUE(eventually(
          [&] {
            for (const auto& call : world.modem.calls()) {
              if (call == std::vector<std::string>{"nmcli", "-t", "monitor"}) return true;
            }
            return false;
          },
          30s));
    }
    // Still running after the monitor ended.
    const auto early = keeper->wait(200ms);
    EXPECT_TRUE(early.timed_out) << "exit status " << early.exit_status.value_or(-1);
  }
}

TEST(CellkeeperProgram, EndToEndCellkeeperBootsTheModemAndCellwatchPublishesItsPosition) {
  World world;
  vardel::testing::RedisServer& redis = world.box.start_redis();
  vardel::testing::FakeHttpPeer& farm = world.box.http_peer(7650);
  farm.route("GET", "/api/farm-management/fields", vardel::testing::ScriptedReply::with(200, "[]"));
  SimulatedBoard& board = world.make_board(/*initially_on=*/false);
  // As ./run.sh starts them: cellkeeper, then cellwatch, both with their defaults.
  auto keeper = world.box.start(program(), world.options());
  auto watch = world.box.start(vardel::testing::built_program("cellwatch/cellwatch"), world.options());
  ASSERT_TRUE(world.log_has("Modem Boot Sequence Completed")) << world.log_text();
  EXPECT_TRUE(board.modem_on());
  const auto gps_latitude = [&] { return redis.command({"GET", "GPS_LATITUDE"}); };
  ASSERT_TRUE(eventually([&] { return !gps_latitude().starts_with("$-1"); }, 60s))
      << read_or_empty(world.logs / "tarn_modem_status" / "main.log");
  EXPECT_THAT(gps_latitude(), HasSubstr("48.11"));
  EXPECT_THAT(redis.command({"GET", "GPS_ONLINE"}), HasSubstr("true"));
}

// A modem that resets itself comes back off, behind the lines the keeper left: as run.sh restarts
// modem-sim after a SIGKILL. The running keeper sees it gone, reboots it after its grace cycles, and
// the modem manager lists it again after that one reboot (the watchdog's real periods: minutes).
TEST(CellkeeperProgram, ModemStandInRestartedUnderTheKeeperIsListedAgainAfterOneReboot) {
  World world;
  const fs::path socket = world.scratch.path() / "modem-sim.sock";
  ProcessOptions sim;
  sim.args = {"--socket", socket.string(), "--board"};  // the board's own /sys/class/gpio and /dev
  const auto serving = [](const std::string& out, const std::string&) {
    return out.find("serving the simulated modem") != std::string::npos;
  };
  const fs::path stand_in = vardel::testing::built_program("devtools/modem-sim/modem-sim");
  auto modem_sim = world.box.start(stand_in, sim);
  ASSERT_TRUE(modem_sim->wait_for_output(serving)) << modem_sim->stderr_so_far();
  ProcessOptions mmcli;
  mmcli.env = {{vardel::devtools::kModemSimSocketEnv, socket.string()}};
  mmcli.args = {"-J", "-L"};
  const auto listed = [&] {
    return vardel::testing::run_process(vardel::testing::built_program("devtools/bin/mmcli"), mmcli)
               .stdout_text.find("/Modem/0") != std::string::npos;
  };

  // The power keeper's steps at debug level on standard output: they are not under the repeat rule,
  // so they show when the keeper has seen the modem come on after its reboot.
  auto keeper = world.box.start(program(), world.options({{vardel::devtools::kModemSimSocketEnv, socket.string()},
                                                          {"SERVICE_LOG_MODE", "true"},
                                                          {"VARDEL_LOG", "modem_control::modem_control=debug"}}));
  ASSERT_TRUE(world.log_has("Modem Boot Sequence Completed", 120s)) << world.log_text() << keeper->stderr_so_far();
  ASSERT_TRUE(listed());

  modem_sim->send_signal(SIGKILL);
  modem_sim->wait();
  modem_sim = world.box.start(stand_in, sim);
  ASSERT_TRUE(modem_sim->wait_for_output(serving)) << modem_sim->stderr_so_far();
  EXPECT_FALSE(listed());

  const std::string reboot = "Modem Error detected! Triggering Modem reboot...";
  const std::string timeout = "Timeout occurred while waiting for modem to turn on";
  auto next_listing = std::chrono::steady_clock::now();
  bool back = false;
  // 13 watchdog cycles of 10 s and their checks, then the reboot; a reboot that cannot switch the
  // modem on gives up 120 s after its pulse.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = world.log_text();
        if (log.find(timeout) != std::string::npos || occurrences(log, reboot) > 1) return true;
        if (occurrences(log, reboot) == 0 || std::chrono::steady_clock::now() < next_listing) return false;
        next_listing = std::chrono::steady_clock::now() + 1s;
        back = listed();
        return back;
      },
      600s))
      << world.log_text();
  EXPECT_TRUE(back) << world.log_text();
  const std::string log = world.log_text();
  EXPECT_EQ(occurrences(log, reboot), 1u);
  EXPECT_THAT(log, Not(HasSubstr(timeout)));
  // The cold start's and the reboot's, each as worded when it happens: a power-up is an event.
  const std::string on = "Modem successfully turned on";
  EXPECT_TRUE(eventually([&] { return occurrences(world.log_text(), on + "\n") >= 2; }, 120s)) << world.log_text();
  // Comms are set up once the modem is seen on: at the cold start and after the reboot.
  const auto comms_twice = [](const std::string& out, const std::string&) {
    return occurrences(out, "Init Modem Comms") >= 2;
  };
  EXPECT_TRUE(keeper->wait_for_output(comms_twice, 120s)) << keeper->stdout_so_far();
  keeper->send_signal(SIGTERM);
  keeper->wait();
  EXPECT_EQ(times_logged(world.log_text(), on), 2u) << world.log_text();
}
