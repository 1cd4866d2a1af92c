// labels: unit cellkeeper
// The keeper's tasks one level down: the watchdog's count and reboot rule on a scripted modem with a
// zero cycle, the watchdog on the simulated board, the boot loop, and the network monitor on a
// stand-in nmcli.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cellkeeper/keeper.hpp"
#include "cellkeeper/tests/board_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"

using namespace vardel::cellkeeper;
using namespace vardel::cellkeeper::test;
using ::testing::ElementsAre;
using vardel::log::Level;
using vardel::testing::LogCapture;
using vardel::testing::run_to_completion;

namespace {

namespace asio = boost::asio;

// Answers each question from a function of the cycle number (1 = the first cycle).
class ScriptedModem final : public WatchedModem {
 public:
  std::function<bool(int)> internet = [](int) { return false; };
  std::function<std::expected<bool, ModemError>(int)> fault = [](int) { return false; };
  std::function<bool(int)> registered = [](int) { return true; };
  std::function<std::expected<bool, ModemError>(int)> reboot_answer = [](int) { return true; };

  int cycle = 0;
  int diagnostics = 0;
  std::vector<int> registration_cycles;
  std::vector<int> reboot_cycles;

  asio::awaitable<bool> get_network_status() override {
    ++cycle;
    co_return internet(cycle);
  }
  asio::awaitable<std::expected<bool, ModemError>> modem_system_diagnostics() override {
    ++diagnostics;
    co_return fault(cycle);
  }
  asio::awaitable<bool> get_registration_status() override {
    registration_cycles.push_back(cycle);
    co_return registered(cycle);
  }
  asio::awaitable<std::expected<bool, ModemError>> reboot() override {
    reboot_cycles.push_back(cycle);
    co_return reboot_answer(cycle);
  }
};

struct Cycle {
  std::uint8_t failures;
  bool rebooted;
};

// Runs the watchdog for `cycles` cycles (a zero cycle time), then drops it.
std::vector<Cycle> watch(ScriptedModem& modem, std::size_t cycles) {
  std::vector<Cycle> seen;
  WatchdogOptions options;
  options.cycle = std::chrono::milliseconds(0);
  options.on_cycle = [&seen](std::uint8_t failures, bool rebooted) { seen.push_back({failures, rebooted}); };
  asio::io_context io{1};
  auto outcome = vardel::testing::spawn(io, watch_modem(modem, options));
  EXPECT_TRUE(vardel::testing::run_until(io, [&] { return seen.size() >= cycles || outcome->finished; }));
  EXPECT_FALSE(outcome->finished);
  return seen;
}

}  // namespace

TEST(Watchdog, FullAccessNeverRunsDiagnostics) {
  ScriptedModem modem;
  modem.internet = [](int) { return true; };
  modem.fault = [](int) { return true; };
  const auto cycles = watch(modem, 50);
  EXPECT_EQ(modem.diagnostics, 0);
  EXPECT_TRUE(modem.reboot_cycles.empty());
  for (const auto& c : cycles) EXPECT_EQ(c.failures, 0);
}

TEST(Watchdog, AFaultRebootsAtTheThirteenthCycleAndTheCountRestarts) {
  ScriptedModem modem;
  modem.fault = [](int) { return true; };
  LogCapture log;
  const auto cycles = watch(modem, 30);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(cycles[i].failures, i + 1);
    EXPECT_FALSE(cycles[i].rebooted);
  }
  EXPECT_TRUE(cycles[12].rebooted);
  EXPECT_EQ(cycles[12].failures, 0);
  EXPECT_EQ(cycles[13].failures, 1);
  EXPECT_EQ(modem.reboot_cycles, (std::vector<int>{13, 26}));
  EXPECT_TRUE(modem.registration_cycles.empty());  // the grace limit alone decides here
  EXPECT_TRUE(log.contains(Level::Error, "cellkeeper", "Modem Error detected! Triggering Modem reboot..."));

  // Internet access in between starts the count again.
  ScriptedModem flaky;
  flaky.fault = [](int) { return true; };
  flaky.internet = [](int cycle) { return cycle == 10; };
  const auto flaky_cycles = watch(flaky, 24);
  EXPECT_EQ(flaky_cycles[9].failures, 0);
  EXPECT_EQ(flaky.reboot_cycles, (std::vector<int>{23}));
}

TEST(Watchdog, UnregisteredWithoutFaultRebootsAtTheNinetyFirstCycle) {
  ScriptedModem modem;
  modem.registered = [](int) { return false; };  // "connected"
  const auto cycles = watch(modem, 95);
  EXPECT_EQ(modem.reboot_cycles, (std::vector<int>{91}));
  ASSERT_FALSE(modem.registration_cycles.empty());
  EXPECT_EQ(modem.registration_cycles.front(), 91);  // asked only past the registration limit
  EXPECT_EQ(cycles[89].failures, 90);
  EXPECT_EQ(cycles[90].failures, 0);
}

TEST(Watchdog, RegisteredWithoutFaultTheCountWraps) {
  ScriptedModem modem;
  const auto cycles = watch(modem, 260);
  EXPECT_TRUE(modem.reboot_cycles.empty());
  EXPECT_EQ(cycles[254].failures, 255);
  EXPECT_EQ(cycles[255].failures, 0);  // 8 bits
  EXPECT_EQ(cycles[256].failures, 1);
}

TEST(Watchdog, AnErrorEndsItWithModemError) {
  ScriptedModem failing_report;
  failing_report.fault = [](int cycle) -> std::expected<bool, ModemError> {
    if (cycle == 3) return std::unexpected(ModemError::unknown_error(TextError{"vref parse error"}));
    return true;
  };
  auto ended = run_to_completion(watch_modem(failing_report, {.cycle = std::chrono::milliseconds(0)}));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().display(), "ModemError: UnknownError: vref parse error");
  EXPECT_EQ(ended.error().debug(), "ModemError(UnknownError(\"vref parse error\"))");

  ScriptedModem failing_reboot;
  failing_reboot.fault = [](int) { return true; };
  failing_reboot.reboot_answer = [](int) -> std::expected<bool, ModemError> {
    return std::unexpected(ModemError::unknown_error(TextError{"Error in modem shutdown"}));
  };
  auto rebooted = run_to_completion(watch_modem(failing_reboot, {.cycle = std::chrono::milliseconds(0)}));
  ASSERT_FALSE(rebooted.has_value());
  EXPECT_EQ(rebooted.error().display(), "ModemError: UnknownError: Error in modem shutdown");
  EXPECT_EQ(failing_reboot.reboot_cycles, (std::vector<int>{13}));
}

using KeeperOnBoard = BoardFixture;

TEST_F(KeeperOnBoard, BootLoopRetriesUntilTheDevicesAreUp) {
  make_board();
  ModemControl cold = make_control();
  LogCapture log;
  auto booted = run_to_completion(boot_until_ready(cold, std::chrono::milliseconds(10)));
  ASSERT_TRUE(booted.has_value()) << booted.error().display();
  EXPECT_EQ(log.count(Level::Debug, "cellkeeper", "Attempting Modem Boot Sequence"), 2u);
  EXPECT_TRUE(cold.comm_ready());

  make_board(BoardFault::None, /*initially_on=*/true);
  ModemControl warm = make_control();
  LogCapture warm_log;
  ASSERT_TRUE(run_to_completion(boot_until_ready(warm, std::chrono::milliseconds(10))).has_value());
  EXPECT_EQ(warm_log.count(Level::Debug, "cellkeeper", "Attempting Modem Boot Sequence"), 1u);

  // An error inside an attempt ends the loop: no further attempt.
  make_board(BoardFault::ValueTwo);
  ModemControl broken = make_control();
  LogCapture broken_log;
  auto failed = run_to_completion(boot_until_ready(broken, std::chrono::milliseconds(10)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "ModemError: UnknownError: Invalid GPIO value");
  EXPECT_EQ(broken_log.count(Level::Debug, "cellkeeper", "Attempting Modem Boot Sequence"), 1u);
}

TEST_F(KeeperOnBoard, WatchdogRebootsAFaultyModemAtTheThirteenthCycle) {
  SimulatedBoard& board = make_board(BoardFault::None, /*initially_on=*/true);
  ModemControl control = make_control();
  ASSERT_TRUE(run_to_completion(boot_until_ready(control, std::chrono::milliseconds(1))).has_value());
  // No internet, and a fault in every cycle: USB low (the line set-up lowered it).
  modem_.update([](vardel::devtools::ModemState& s) { s.connectivity = "limited"; });
  std::vector<Cycle> seen;
  WatchdogOptions options;
  options.cycle = std::chrono::milliseconds(0);
  options.on_cycle = [&seen](std::uint8_t failures, bool rebooted) { seen.push_back({failures, rebooted}); };
  asio::io_context io{1};
  auto outcome = vardel::testing::spawn(io, monitor_modem_state(control, options));
  // Each cycle runs four child processes: on a saturated machine under the sanitizers 13 cycles took
  // more than 120 s.
  ASSERT_TRUE(vardel::testing::run_until(
      io, [&] { return seen.size() >= 13 || outcome->finished; }, std::chrono::seconds(600)));
  ASSERT_FALSE(outcome->finished);
  EXPECT_FALSE(seen[11].rebooted);
  EXPECT_TRUE(seen[12].rebooted);
  // The reboot switched the modem off and on again through its power line.
  EXPECT_THAT(board.events(), ElementsAre("off", "on"));
  EXPECT_TRUE(board.modem_on());
}

TEST_F(KeeperOnBoard, NetworkMonitorLogsEachLineAndIsStartedAgainWhenItEnds) {
  commands_.add_script("nmcli", "printf 'ostrandModem: connected\\nwwan0: device created\\n'");
  LogCapture log;
  const auto end = run_to_completion(vardel::modem_control::NetworkData().monitor_network());
  EXPECT_TRUE(end.started);
  EXPECT_EQ(end.reason, "exit status: 0");
  EXPECT_TRUE(log.contains(Level::Info, "modem_control::network_data", "NM Monitor: ostrandModem: connected\n"));
  EXPECT_TRUE(log.contains(Level::Info, "modem_control::network_data", "NM Monitor: wwan0: device created\n"));
  EXPECT_THAT(commands_.calls("nmcli"), ElementsAre(ElementsAre("-t", "monitor")));

  // The watch starts it again after pauses of 20, 40, 80 ... ms; the end is said once, its repeats
  // counted (same lines, same reason). (A monitor that ran the longest pause, 5 s, would start the
  // pauses anew.)
  const auto watch_until_started = [&](std::size_t starts) {
    commands_.clear_calls();
    asio::io_context io{1};
    auto outcome =
        vardel::testing::spawn(io, log_network_monitor(vardel::modem_control::NetworkData(), MonitorRestart{20ms, 5s}));
    EXPECT_TRUE(vardel::testing::run_until(
        io, [&] { return commands_.calls("nmcli").size() >= starts || outcome->finished; }, 60s));
    EXPECT_FALSE(outcome->finished);  // it never ends by itself
  };
  LogCapture watch;
  watch_until_started(5);
  EXPECT_EQ(
      watch.count(Level::Warn, "cellkeeper", "The network monitor ended (exit status: 0); starting it again in 20 ms"),
      1u);
  EXPECT_EQ(
      watch.count(Level::Warn, "cellkeeper", "The network monitor ended (exit status: 0); starting it again in 40 ms"),
      0u);
  // The monitor's lines are a peer's: each distinct one written as it comes, the same line printed
  // again by each start counted.
  EXPECT_EQ(watch.count(Level::Info, "modem_control::network_data", "NM Monitor: ostrandModem: connected\n"), 1u);
  EXPECT_GE(watch.occurrences(Level::Info, "modem_control::network_data", "NM Monitor: ostrandModem: connected\n"), 4u);

  // An nmcli that cannot be started: said once, and tried again likewise.
  ::setenv("PATH", (dir_.path() / "nothing-here").c_str(), 1);
  LogCapture missing;
  const auto failed = run_to_completion(vardel::modem_control::NetworkData().monitor_network());
  EXPECT_FALSE(failed.started);
  EXPECT_EQ(missing.count(Level::Error, "modem_control::network_data",
                          "Unable to start the network monitor: No such file or directory (os error 2)"),
            1u);
}

// A cart without a SIM or signal, or with its modem down, for days: the watchdog's checks find the
// same every 10 s, and each of their lines is written once, then counted; internet access coming
// back writes the counts at once, and the next outage is written again at once.
TEST_F(KeeperOnBoard, ChecksOfAModemThatStaysDownFollowTheRepeatRule) {
  make_board();  // off, and nothing switches it on: no listing, no devices, no connectivity
  // A window no slow cycle outlasts here: every count comes from the return of internet access.
  vardel::log::set_repeat_window(std::chrono::minutes(10));
  struct RestoreWindow {
    ~RestoreWindow() { vardel::log::set_repeat_window(vardel::log::kDefaultRepeatWindow); }
  } restore_window;
  ModemControl control = make_control();
  std::size_t cycles = 0;
  WatchdogOptions options;
  options.cycle = std::chrono::milliseconds(0);
  options.grace_limit = 255;  // never reboots: only the checks
  options.on_cycle = [&cycles](std::uint8_t, bool) { ++cycles; };
  asio::io_context io{1};
  LogCapture log;
  auto outcome = vardel::testing::spawn(io, monitor_modem_state(control, options));
  const auto run_cycles = [&](std::size_t until) {
    ASSERT_TRUE(vardel::testing::run_until(
        io, [&] { return cycles >= until || outcome->finished; }, std::chrono::seconds(300)));
    ASSERT_FALSE(outcome->finished);
  };
  constexpr const char* kControl = "modem_control::modem_control";
  struct Line {
    Level level;
    const char* target;
    const char* text;  // or its beginning
  };
  const Line lines[] = {
      {Level::Error, "modem_control::nmcli", "Internet Unavailable: NM does not have full access to the internet"},
      {Level::Info, kControl, "Checking SIM Registration Status..."},
      {Level::Error, kControl, "mmcli is not active"},
      {Level::Info, kControl, "Checking modem availability..."},
      {Level::Error, kControl, "Find cmd returned empty str"},
      {Level::Warn, kControl, "----Modem System Diagnostic Report----"},
      {Level::Warn, kControl, "\nSIM Registered:        false\nModem Listed (mmcli):  false\n"},
  };
  constexpr std::size_t kDown = 6;
  run_cycles(kDown);
  for (const Line& l : lines) {
    SCOPED_TRACE(l.text);
    const auto tally = log.tally(l.level, l.target, l.text);
    EXPECT_EQ(tally.written, 1u);
    EXPECT_EQ(tally.count_lines, 0u);  // the window is still open
  }

  // Full access again: the counts of the outage go out at once.
  modem_.update([](vardel::devtools::ModemState& s) { s.connectivity = "full"; });
  const std::size_t down_cycles = cycles;
  run_cycles(down_cycles + 1);
  for (const Line& l : lines) {
    SCOPED_TRACE(l.text);
    const auto tally = log.tally(l.level, l.target, l.text);
    EXPECT_EQ(tally.written, 1u);
    EXPECT_EQ(tally.count_lines, 1u);
    EXPECT_EQ(tally.occurrences(), down_cycles);
  }

  // The next outage is written at once.
  modem_.update([](vardel::devtools::ModemState& s) { s.connectivity = "none"; });
  run_cycles(cycles + 1);
  for (const Line& l : lines) {
    SCOPED_TRACE(l.text);
    EXPECT_EQ(log.tally(l.level, l.target, l.text).written, 2u);
  }
}
