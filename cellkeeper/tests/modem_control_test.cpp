// labels: unit cellkeeper
// The power controller on the simulated board with shortened timings: the power sequences, the
// device count, the modem manager's and network manager's checks, the diagnostic report and the
// flags, through the real command path (find, mmcli and nmcli stand-ins as child processes).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cellkeeper/tests/board_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"

using namespace vardel::cellkeeper::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using vardel::log::Level;
using vardel::testing::LogCapture;
using vardel::testing::run_to_completion;

namespace {

constexpr const char* kTarget = "modem_control::modem_control";

using ModemControlOnBoard = BoardFixture;

}  // namespace

TEST_F(ModemControlOnBoard, ConfiguresSixLinesThenWritesFive) {
  make_board();
  LogCapture log;
  ModemControl control = make_control();
  EXPECT_THAT(gpio_calls_,
              ElementsAre("setup 118 out", "setup 120 in", "setup 124 out", "setup 123 out", "setup 119 out",
                          "setup 122 out", "write 118 0", "write 124 0", "write 123 0", "write 119 0", "write 122 1"));
  EXPECT_TRUE(log.contains(Level::Info, kTarget, "Configuring GPIOs..."));
  EXPECT_FALSE(control.powered_on() || control.comm_ready() || control.mmcli_active() || control.sim_registered() ||
               control.internet_access());
  EXPECT_EQ(control.modem_index(), "");

  // The first failure ends it; the lines before stay as set.
  make_board(BoardFault::MissingDirection);
  gpio_calls_.clear();
  auto failed = ModemControl::create("/dev/ttyUSB3", ModemLines{}, std::make_unique<BoardLines>(*board_, &gpio_calls_));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(),
            "UnknownError: /sys/class/gpio/gpio120/direction: No such file or directory (os error 2)");
  EXPECT_THAT(gpio_calls_, ElementsAre("setup 118 out", "setup 120 in"));
}

TEST_F(ModemControlOnBoard, ColdBootAnswersFalseThenTrue) {
  SimulatedBoard& board = make_board();
  ModemControl control = make_control();
  LogCapture log;
  auto first = run_to_completion(control.boot_sequence());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_FALSE(*first);
  EXPECT_TRUE(board.modem_on());
  EXPECT_THAT(board.events(), ElementsAre("on"));
  EXPECT_TRUE(log.contains(Level::Info, kTarget, "Modem successfully turned on"));
  EXPECT_TRUE(log.contains(Level::Error, kTarget, "Find cmd returned empty str"));
  EXPECT_TRUE(log.contains(Level::Debug, kTarget, "Waiting for 0.1s"));
  EXPECT_TRUE(control.powered_on());
  EXPECT_FALSE(control.comm_ready());
  EXPECT_EQ(board.read_line(124), true);  // USB enabled

  auto second = run_to_completion(control.boot_sequence());
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_TRUE(*second);
  EXPECT_TRUE(log.contains(Level::Warn, kTarget, "Modem is already on"));
  EXPECT_TRUE(log.contains(Level::Info, kTarget, "COMM is already active"));
  EXPECT_TRUE(log.contains(Level::Debug, kTarget, "Found all expected ttyUSB devices!"));
  EXPECT_THAT(board.events(), ElementsAre("on"));  // no second pulse
  EXPECT_TRUE(control.comm_ready());

  // Now the modem manager lists it.
  auto available = run_to_completion(control.is_modem_available());
  ASSERT_TRUE(available.has_value());
  EXPECT_TRUE(*available);
  EXPECT_TRUE(control.mmcli_active());
  EXPECT_EQ(control.modem_index(), "0");
}

TEST_F(ModemControlOnBoard, AlreadyOnRaisesVrefWithoutPulse) {
  SimulatedBoard& board = make_board(BoardFault::None, /*initially_on=*/true);
  ModemControl control = make_control();
  LogCapture log;
  ASSERT_TRUE(run_to_completion(control.power_on()).has_value());
  EXPECT_TRUE(log.contains(Level::Warn, kTarget, "Modem is already on"));
  EXPECT_TRUE(control.powered_on());
  EXPECT_TRUE(board.events().empty());
  EXPECT_EQ(board.read_line(123), true);
  // Its devices stayed up through the line set-up: the first boot attempt succeeds.
  auto booted = run_to_completion(control.boot_sequence());
  ASSERT_TRUE(booted.has_value());
  EXPECT_TRUE(*booted);
}

TEST_F(ModemControlOnBoard, StatusStuckOffGivesUpAndAnswersFalse) {
  SimulatedBoard& board = make_board(BoardFault::StatusStuckOff);
  ModemControl control = make_control();
  LogCapture log;
  auto booted = run_to_completion(control.boot_sequence());
  ASSERT_TRUE(booted.has_value()) << booted.error().display();
  EXPECT_FALSE(*booted);
  EXPECT_TRUE(log.contains(Level::Error, kTarget, "Timeout occurred while waiting for modem to turn on"));
  EXPECT_TRUE(log.contains(Level::Warn, kTarget,
                           "Unable to turn on modem (˘ŏ_ŏ)... we'll do a power off now and try again next time"));
  EXPECT_TRUE(log.contains(Level::Warn, kTarget, "Modem is already off"));
  EXPECT_FALSE(control.powered_on());
  EXPECT_THAT(board.events(), ElementsAre("on"));  // one pulse, polled until the time-out
  EXPECT_GE(log.count(Level::Debug, kTarget, "Modem off"), 10u);
}

TEST_F(ModemControlOnBoard, StatusStuckOnEndsInOneResetPulseAndAnError) {
  SimulatedBoard& board = make_board(BoardFault::StatusStuckOn, /*initially_on=*/true);
  ModemControl control = make_control();
  LogCapture log;
  auto off = run_to_completion(control.power_off());
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().display(), "UnknownError: Error in modem shutdown");
  EXPECT_THAT(board.events(), ElementsAre("off", "reset"));
  EXPECT_TRUE(log.contains(Level::Debug, kTarget, "Resorting to unsafe reset pin shutdown"));
  EXPECT_EQ(log.count(Level::Error, kTarget, "Modem power off failed"), 2u);  // after the pulse, after the reset
  EXPECT_EQ(board.read_line(119), false);                                     // the reset line is low again
}

TEST_F(ModemControlOnBoard, PowerOffClearsFlagsButKeepsTheModemManagersView) {
  SimulatedBoard& board = make_board(BoardFault::None, /*initially_on=*/true);
  ModemControl control = make_control();
  ASSERT_TRUE(*run_to_completion(control.boot_sequence()));
  ASSERT_TRUE(*run_to_completion(control.is_modem_available()));
  ASSERT_TRUE(run_to_completion(control.get_registration_status()));
  ASSERT_TRUE(run_to_completion(control.get_network_status()));
  LogCapture log;
  ASSERT_TRUE(run_to_completion(control.power_off()).has_value());
  EXPECT_TRUE(log.contains(Level::Info, kTarget, "Modem successfully turned off"));
  EXPECT_FALSE(board.modem_on());
  EXPECT_THAT(board.events(), ElementsAre("off"));
  EXPECT_FALSE(control.powered_on());
  EXPECT_FALSE(control.comm_ready());
  EXPECT_FALSE(control.sim_registered());
  EXPECT_FALSE(control.internet_access());
  EXPECT_TRUE(control.mmcli_active());
  EXPECT_EQ(control.modem_index(), "0");
  EXPECT_EQ(board.read_line(124), false);
  EXPECT_EQ(board.read_line(123), false);

  // And a reboot brings it back (answering false: USB was just enabled).
  auto rebooted = run_to_completion(control.reboot());
  ASSERT_TRUE(rebooted.has_value());
  EXPECT_FALSE(*rebooted);
  EXPECT_TRUE(board.modem_on());
}

TEST_F(ModemControlOnBoard, DeviceCounts) {
  struct Case {
    BoardFault fault;
    bool on;
    bool expected;
    const char* error;
  };
  const Case cases[] = {
      {BoardFault::None, true, true, nullptr},
      {BoardFault::ThreeDevices, true, false, "Unexpected number of ttyUSB devices found!"},
      {BoardFault::FiveDevices, true, false, "Unexpected number of ttyUSB devices found!"},
      {BoardFault::None, false, false, "Find cmd returned empty str"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(vardel::devtools::board_fault_name(c.fault)) + (c.on ? " on" : " off"));
    vardel::log::flush_repeated_lines();  // each case's line written, not counted as a repeat
    make_board(c.fault, c.on);
    ModemControl control = make_control();
    LogCapture log;
    EXPECT_EQ(run_to_completion(control.iface_devs_recognized()), c.expected);
    if (c.error != nullptr) {
      EXPECT_TRUE(log.contains(Level::Error, kTarget, c.error));
    }
  }

  EXPECT_TRUE(ModemControl::parse_find_ttyusb("/dev/ttyUSB0\n/dev/ttyUSB1\n/dev/ttyUSB2\n/dev/ttyUSB3\n"));
  EXPECT_TRUE(ModemControl::parse_find_ttyusb("\n a\nb\nc\nd \n\n"));
  EXPECT_FALSE(ModemControl::parse_find_ttyusb("a\nb\nc"));
  EXPECT_FALSE(ModemControl::parse_find_ttyusb("a\nb\nc\nd\ne"));

  // A find that hangs is killed at the time limit and counts as a failure, not a freeze.
  commands_.add_script("find", "exec sleep 60");
  make_board(BoardFault::None, true);
  auto timing = short_timing();
  timing.command_time_limit = 300ms;
  auto control = ModemControl::create("/dev/ttyUSB3", ModemLines{}, std::make_unique<BoardLines>(*board_), timing);
  ASSERT_TRUE(control.has_value());
  LogCapture log;
  EXPECT_FALSE(run_to_completion(control->iface_devs_recognized()));
  EXPECT_TRUE(
      log.contains(Level::Error, kTarget, "Modem Error: Command 'find' did not finish within 300 ms and was killed"));
}

TEST_F(ModemControlOnBoard, RegistrationNeedsTheRegisteredState) {
  make_board(BoardFault::None, true);
  ModemControl control = make_control();
  LogCapture log;
  EXPECT_FALSE(run_to_completion(control.get_registration_status()));
  EXPECT_TRUE(log.contains(Level::Error, kTarget, "mmcli is not active"));
  ASSERT_TRUE(*run_to_completion(control.is_modem_available()));
  for (const auto& [state, registered] : std::vector<std::pair<std::string, bool>>{
           {"registered", true}, {"connected", false}, {"searching", false}, {"Registered", false}}) {
    SCOPED_TRACE(state);
    modem_.update([state = state](vardel::devtools::ModemState& s) { s.state = state; });
    EXPECT_EQ(run_to_completion(control.get_registration_status()), registered);
    EXPECT_EQ(control.sim_registered(), registered);
    EXPECT_TRUE(log.contains(Level::Debug, kTarget, "Registration state: " + state));
  }
  // A failed query leaves the flag as it was.
  modem_.update([](vardel::devtools::ModemState& s) { s.state = "registered"; });
  ASSERT_TRUE(run_to_completion(control.get_registration_status()));
  modem_.set_fault(vardel::devtools::ModemCommand::Details, vardel::devtools::ModemFault::Garbage);
  EXPECT_FALSE(run_to_completion(control.get_registration_status()));
  EXPECT_TRUE(control.sim_registered());
}

TEST_F(ModemControlOnBoard, DiagnosticReportAndFaultRule) {
  SimulatedBoard& board = make_board(BoardFault::None, true);
  BoardLines* lines = nullptr;
  ModemControl control = make_control(&lines);
  ASSERT_TRUE(*run_to_completion(control.boot_sequence()));
  board.write_line(124, true);  // a healthy modem has USB enabled
  {
    LogCapture log;
    auto fault = run_to_completion(control.modem_system_diagnostics());
    ASSERT_TRUE(fault.has_value()) << fault.error().display();
    EXPECT_FALSE(*fault);
    // The first check runs before any availability check: the modem manager is not known yet.
    EXPECT_TRUE(log.contains(Level::Error, kTarget, "mmcli is not active"));
    EXPECT_TRUE(log.contains(Level::Warn, kTarget, "----Modem System Diagnostic Report----"));
    EXPECT_TRUE(
        log.contains(Level::Warn, kTarget,
                     "\nSIM Registered:        false\nModem Listed (mmcli):  true\nttyUSB dev ack:        true\n"
                     "VCC    (122):          true     Expected: true\n"
                     "VREF   (123):          true     Expected: true\n"
                     "PWR    (118):          false     Expected: false\n"
                     "RESET  (119):          false     Expected: false\n"
                     "STATUS (120):          false     Expected: false\n"
                     "USB    (124):          true     Expected: true\n"));
  }
  // Registration and the other lines are only reported.
  board.write_line(122, false);
  auto still_fine = run_to_completion(control.modem_system_diagnostics());
  ASSERT_TRUE(still_fine.has_value());
  EXPECT_FALSE(*still_fine);
  board.write_line(122, true);

  // USB low is a fault; so are missing devices and an unlisted or switched-off modem.
  board.write_line(124, false);
  EXPECT_TRUE(*run_to_completion(control.modem_system_diagnostics()));
  board.write_line(124, true);
  board.set_fault(BoardFault::ThreeDevices);
  EXPECT_TRUE(*run_to_completion(control.modem_system_diagnostics()));
  board.set_fault(BoardFault::None);
  modem_.set_fault(vardel::devtools::ModemCommand::List, vardel::devtools::ModemFault::TwoModems);
  EXPECT_TRUE(*run_to_completion(control.modem_system_diagnostics()));
  modem_.clear_faults();
  board.drop_off();
  EXPECT_TRUE(*run_to_completion(control.modem_system_diagnostics()));

  // A line that cannot be read ends the report with the line's text.
  const std::pair<std::uint16_t, const char*> unreadable[] = {
      {123, "vref parse error"}, {118, "pwr parse error"}, {119, "reset parse error"},
      {122, "vcc parse error"},  {124, "usb parse error"},
  };
  for (const auto& [line, text] : unreadable) {
    SCOPED_TRACE(text);
    lines->fail_reads_of(line);
    auto failed = run_to_completion(control.modem_system_diagnostics());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), std::string("UnknownError: ") + text);
  }
  lines->fail_reads_of(999);
  // The status line is read first by the availability check, whose error passes on unchanged.
  board.set_fault(BoardFault::ValueTwo);
  auto status = run_to_completion(control.modem_system_diagnostics());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().display(), "UnknownError: Invalid GPIO value");
}

namespace {

// The report of a healthy modem with all its lines as expected; only the device answer varies.
std::string healthy_report(bool devices) {
  return fmt::format(
      "\nSIM Registered:        true\nModem Listed (mmcli):  true\nttyUSB dev ack:        {}\n"
      "VCC    (122):          true     Expected: true\n"
      "VREF   (123):          true     Expected: true\n"
      "PWR    (118):          false     Expected: false\n"
      "RESET  (119):          false     Expected: false\n"
      "STATUS (120):          false     Expected: false\n"
      "USB    (124):          true     Expected: true\n",
      devices);
}

}  // namespace

// A modem whose serial devices come and go between two checks (4, 3, 4, ...), as around the
// watchdog's reboots: the heading and its report are one record, written together the first time
// and counted together after that. A heading may never stand alone, nor a report go out later
// without its heading.
TEST_F(ModemControlOnBoard, AlternatingReportsAreWrittenAndCountedWithTheirHeading) {
  SimulatedBoard& board = make_board(BoardFault::None, true);
  ModemControl control = make_control();
  ASSERT_TRUE(*run_to_completion(control.boot_sequence()));
  board.write_line(124, true);
  // The modem manager's view is known from the first check on: every report has the modem listed.
  ASSERT_TRUE(*run_to_completion(control.is_modem_available()));
  // No window ends during the checks: every count comes from internet access coming back.
  vardel::log::set_repeat_window(std::chrono::minutes(10));
  struct RestoreWindow {
    ~RestoreWindow() { vardel::log::set_repeat_window(vardel::log::kDefaultRepeatWindow); }
  } restore_window;
  vardel::log::flush_repeated_lines();

  LogCapture log(Level::Info);
  for (int check = 1; check <= 5; ++check) {
    SCOPED_TRACE(check);
    board.set_fault(check % 2 == 1 ? BoardFault::None : BoardFault::ThreeDevices);
    auto fault = run_to_completion(control.modem_system_diagnostics());
    ASSERT_TRUE(fault.has_value()) << fault.error().display();
    EXPECT_EQ(*fault, check % 2 == 0);
  }
  ASSERT_TRUE(run_to_completion(control.get_network_status()));

  // The span of a count is the time the checks took: the rest of each line is exact.
  const std::regex span(R"( in the last \d+ m?s\)$)");
  std::vector<std::pair<Level, std::string>> lines;
  for (auto [level, text] : log.lines_for(kTarget)) lines.emplace_back(level, std::regex_replace(text, span, " …)"));
  const std::string heading = "----Modem System Diagnostic Report----";
  const std::string four = healthy_report(true);
  const std::string three = healthy_report(false);
  EXPECT_THAT(lines, ElementsAre(Pair(Level::Info, "Checking SIM Registration Status..."),
                                 Pair(Level::Info, "Checking modem availability..."),
                                 Pair(Level::Warn, heading),
                                 Pair(Level::Warn, four),
                                 Pair(Level::Error, "Unexpected number of ttyUSB devices found!"),
                                 Pair(Level::Warn, heading),
                                 Pair(Level::Warn, three),
                                 // Checks 3 to 5 repeat the two reports: nothing is written.
                                 Pair(Level::Info, "Checking SIM Registration Status... (repeated 4 times …)"),
                                 Pair(Level::Info, "Checking modem availability... (repeated 4 times …)"),
                                 Pair(Level::Warn, heading + " (repeated 2 times …)"),
                                 Pair(Level::Warn, four + " (repeated 2 times …)"),
                                 // The reports take turns at one statement: counted together.
                                 Pair(Level::Warn, heading + " (repeated 1 time …)"),
                                 Pair(Level::Warn, three + " (repeated 1 time …)"),
                                 Pair(Level::Error, "Unexpected number of ttyUSB devices found! (repeated 1 time …)")));
}

TEST_F(ModemControlOnBoard, SetupCommNeedsARunningModem) {
  make_board();
  ModemControl control = make_control();
  auto comm = run_to_completion(control.setup_comm());
  ASSERT_FALSE(comm.has_value());
  EXPECT_EQ(comm.error().display(), "UnknownError: Cannot setup device /dev/ttyUSB3 because modem is not on");
  EXPECT_FALSE(control.comm_ready());
}
