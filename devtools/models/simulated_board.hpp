#pragma once

// The modem's side of the board, for tests and ./run.sh: the six GPIO lines in a folder laid out like
// the kernel's sysfs GPIO folder, and the modem behind them. It drives the powered state of a
// SimulatedModem, so the stand-in mmcli lists the modem only once it is on with its USB devices.
//
//   <gpio folder>/export                       accepts any write
//   <gpio folder>/gpio<N>/direction, value     for the six lines; status (input) is the model's
//   <dev folder>/ttyUSB0 .. ttyUSB3            the modem's serial devices, while present
//
// The modem, as the board's power controller sees it:
// - a high pulse of at least power_on_press on the power line switches an off modem on after
//   boot_delay (the supply line must be high); one of at least power_off_press switches a running
//   modem off after shutdown_delay; a high level on the reset line forces it off at once;
// - the status value (0 = on, 1 = off) follows, written atomically (temporary file, rename);
// - with the USB line high, the four ttyUSB devices appear usb_delay after the modem is on, and
//   only then does the modem manager list the modem; they vanish when it goes off.
//
// The output lines keep the levels their value files hold when the board is made over a folder that
// has them (a stand-in started again: the board kept its lines, the modem behind them reset to off).
//
// Line writes reach the model either through the folder (an inotify watcher on the output
// lines' value files, as the unmodified program writes them) or in process (write_line/read_line,
// for a GpioLines double). The model keeps its own clock thread; the destructor stops it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devtools/models/simulated_modem.hpp"
#include "modem_control/modem_control.hpp"

namespace vardel::devtools {

// The six line numbers, as the power controller numbers them (the board's defaults).
using BoardLines = modem_control::ModemLines;

struct BoardTiming {
  std::chrono::milliseconds power_on_press{500};
  std::chrono::milliseconds power_off_press{650};
  std::chrono::milliseconds boot_delay{std::chrono::seconds(1)};
  std::chrono::milliseconds shutdown_delay{std::chrono::milliseconds(300)};
  std::chrono::milliseconds usb_delay{std::chrono::seconds(1)};
  // A press is measured between the value file's modification times, which the kernel keeps at a
  // coarse tick: it may look this much shorter than it was.
  std::chrono::milliseconds edge_slack{10};
};

enum class BoardFault : std::uint8_t {
  None,
  StatusStuckOff,    // the status value stays 1 (modem "off"), whatever the modem does
  StatusStuckOn,     // the status value stays 0 (modem "on"), whatever the modem does
  ThreeDevices,      // the modem brings up three ttyUSB devices
  FiveDevices,       // ... or five
  MissingDirection,  // the status line's direction file is missing
  ValueTwo,          // the status value file holds "2"
};

std::string_view board_fault_name(BoardFault fault) noexcept;  // "none", "status-stuck-off", ...
std::optional<BoardFault> parse_board_fault(std::string_view name);

struct BoardOptions {
  BoardLines lines;
  BoardTiming timing;
  BoardFault fault = BoardFault::None;
  // The modem runs from the start with its devices present, and the lines hold the levels a
  // previous run left (vcc, vref and usb high): a keeper restarted on a working modem.
  bool initially_on = false;
  // Lay out this folder like sysfs GPIO (made when missing); empty: lines in memory only.
  std::filesystem::path gpio_folder;
  // Where the ttyUSB devices appear (made when missing); empty: nowhere.
  std::filesystem::path dev_folder;
};

class SimulatedBoard {
 public:
  // Lays out the folders, starts watching the output lines' value files (with a GPIO folder) and
  // starts the model's thread. `modem` (may be null) must outlive the board. Throws
  // std::system_error when the folder cannot be laid out or watched.
  SimulatedBoard(BoardOptions options, SimulatedModem* modem);
  ~SimulatedBoard();
  SimulatedBoard(const SimulatedBoard&) = delete;
  SimulatedBoard& operator=(const SimulatedBoard&) = delete;

  // In-process line access, as a GpioLines double uses it: a write is seen at once; a read gives
  // the level (the status line as its value file would, "2" being nullopt).
  void write_line(std::uint16_t line, bool level);
  std::optional<bool> read_line(std::uint16_t line) const;
  // Whether the line has a direction (false for the MissingDirection fault's line).
  bool has_direction(std::uint16_t line) const;

  // The modem switches itself off later (a modem that drops off): now.
  void drop_off();
  void set_fault(BoardFault fault);

  bool modem_on() const;
  std::size_t device_count() const;
  // Each press the modem took, in order: "on" or "off" (and "reset").
  std::vector<std::string> events() const;
  // Waits until pred holds (checked at every change) or the time runs out; pred's last value.
  bool wait_until(const std::function<bool(const SimulatedBoard&)>& pred, std::chrono::milliseconds timeout) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Scheduled {
    Clock::time_point at;
    std::function<void()> action;  // runs with mu_ held
  };

  void lay_out();
  void line_changed(std::uint16_t line, bool level, Clock::time_point when);     // mu_ held
  void switch_modem(bool on);                                                    // mu_ held
  void update_devices();                                                         // mu_ held
  void write_status();                                                           // mu_ held
  void schedule(std::chrono::milliseconds after, std::function<void()> action);  // mu_ held
  void run();
  void read_inotify();

  BoardOptions options_;
  SimulatedModem* modem_;
  std::string online_connectivity_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::uint16_t, bool> levels_;
  std::optional<Clock::time_point> power_pressed_at_;
  bool on_ = false;
  bool devices_ = false;
  std::uint64_t generation_ = 0;  // bumped at every switch: stale scheduled steps are dropped
  std::vector<Scheduled> scheduled_;
  std::vector<std::string> events_;

  int inotify_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::map<int, std::uint16_t> watches_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vardel::devtools
