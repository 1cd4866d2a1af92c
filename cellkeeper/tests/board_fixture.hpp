#pragma once

// The power controller on the simulated board, in process: a GpioLines double on the board model,
// the model's devices listed by a find stand-in, and the simulated modem behind the stand-in mmcli
// and nmcli (devtools/bin first on PATH). Timings are shortened on both sides in proportion.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "devtools/models/simulated_board.hpp"
#include "devtools/models/simulated_modem.hpp"
#include "modem_control/gpio.hpp"
#include "modem_control/modem_control.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/fake_commands.hpp"
#include "testing/process_runner.hpp"
#include "testing/temp_dir.hpp"

namespace vardel::cellkeeper::test {

using namespace std::chrono_literals;
using devtools::BoardFault;
using devtools::BoardOptions;
using devtools::SimulatedBoard;
using devtools::SimulatedModem;
using modem_control::ModemControl;
using modem_control::ModemError;
using modem_control::ModemLines;
using modem_control::ModemTiming;
using modem_control::TextError;
using modem_control::gpio::GpioDirection;

// The controller's timings, a tenth or less of the modem's.
inline ModemTiming short_timing() {
  ModemTiming t;
  t.power_on_pulse = 100ms;
  t.power_off_pulse = 200ms;
  t.reset_pulse = 50ms;
  t.power_on_timeout = 600ms;
  t.power_off_timeout = 600ms;
  t.status_poll = 20ms;
  t.after_off_pulse = 50ms;
  t.after_reset = 30ms;
  t.usb_settle = 400ms;
  t.before_comm = 20ms;
  t.reboot_pause = 20ms;
  t.command_time_limit = 20s;
  return t;
}

// The board's, in the same proportion: 80 ms turns it on, 180 ms off.
inline devtools::BoardTiming short_board_timing() {
  devtools::BoardTiming t;
  t.power_on_press = 80ms;
  t.power_off_press = 180ms;
  t.boot_delay = 150ms;
  t.shutdown_delay = 50ms;
  t.usb_delay = 100ms;
  return t;
}

// The lines on the model, as the sysfs module would see them; every call is recorded.
class BoardLines final : public modem_control::gpio::GpioLines {
 public:
  explicit BoardLines(SimulatedBoard& board, std::vector<std::string>* calls = nullptr)
      : board_(board), calls_(calls) {}

  std::expected<void, ModemError> setup(std::uint16_t line, GpioDirection direction) override {
    record(fmt::format("setup {} {}", line, modem_control::gpio::direction_text(direction)));
    if (!board_.has_direction(line)) {
      return std::unexpected(ModemError::unknown_error(
          TextError{fmt::format("/sys/class/gpio/gpio{}/direction: No such file or directory (os error 2)", line)}));
    }
    return {};
  }
  std::expected<void, ModemError> write(std::uint16_t line, bool value) override {
    record(fmt::format("write {} {}", line, value ? 1 : 0));
    board_.write_line(line, value);
    return {};
  }
  std::expected<bool, ModemError> read(std::uint16_t line) override {
    if (fail_read_ == line) return std::unexpected(ModemError::unknown_error(TextError{"Invalid GPIO value"}));
    auto level = board_.read_line(line);
    if (!level) return std::unexpected(ModemError::unknown_error(TextError{"Invalid GPIO value"}));
    return *level;
  }
  void fail_reads_of(std::uint16_t line) { fail_read_ = line; }

 private:
  void record(std::string call) {
    if (calls_ != nullptr) calls_->push_back(std::move(call));
  }
  SimulatedBoard& board_;
  std::vector<std::string>* calls_;
  std::optional<std::uint16_t> fail_read_;
};

class BoardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    const std::string bin = testing::built_program("devtools/bin/mmcli").parent_path().string();
    // find lists the model's device folder, whatever folder it is asked for.
    commands_.add_script("find",
                         fmt::format("exec /usr/bin/find '{}' -maxdepth 1 -name 'ttyUSB*'", devices().string()));
    ::setenv("PATH", fmt::format("{}:{}:{}", commands_.dir().string(), bin, saved_path_).c_str(), 1);
    ::setenv(devtools::kModemSimSocketEnv, (dir_.path() / "modem.sock").c_str(), 1);
    modem_.update([](devtools::ModemState& s) { s.state = "registered"; });
    modem_.serve(dir_.path() / "modem.sock");
    // Each test starts with no held-back line: the checks' lines follow the repeat rule.
    log::flush_repeated_lines();
  }
  void TearDown() override {
    board_.reset();
    modem_.stop();
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv(devtools::kModemSimSocketEnv);
  }

  std::filesystem::path devices() const { return dir_.path() / "dev"; }

  SimulatedBoard& make_board(BoardFault fault = BoardFault::None, bool initially_on = false) {
    BoardOptions options;
    options.timing = short_board_timing();
    options.fault = fault;
    options.initially_on = initially_on;
    options.dev_folder = devices();
    board_ = std::make_unique<SimulatedBoard>(options, &modem_);
    return *board_;
  }

  // The controller on the board made before; the test fails when it cannot be made.
  ModemControl make_control(BoardLines** lines_out = nullptr) {
    auto lines = std::make_unique<BoardLines>(*board_, &gpio_calls_);
    if (lines_out != nullptr) *lines_out = lines.get();
    auto control = ModemControl::create("/dev/ttyUSB3", ModemLines{}, std::move(lines), short_timing());
    if (!control) throw std::runtime_error(control.error().display());
    return std::move(*control);
  }

  testing::TempDir dir_;
  testing::FakeCommands commands_;
  SimulatedModem modem_;
  std::unique_ptr<SimulatedBoard> board_;
  std::vector<std::string> gpio_calls_;
  std::string saved_path_;
};

}  // namespace vardel::cellkeeper::test
