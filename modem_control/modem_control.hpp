#pragma once

// ModemControl: the modem's power controller. It drives the power-key, reset, supply, reference
// voltage and USB-enable lines and reads the status line (0 = on), switches the modem on and off
// with timed pulses, brings up its four USB serial devices, and answers the keeper's health
// questions through find, mmcli and nmcli (each under the command time limit, so a hung tool cannot
// stop the watchdog). Log target modem_control::modem_control.
//
// Time-outs are measured on the monotonic clock: the board's wall clock jumps when it first gets
// network time, which would cut a wait short or stretch it without end.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modem_control/command.hpp"
#include "modem_control/gpio.hpp"
#include "modem_control/modem_error.hpp"

namespace vardel::modem_control {

// The modem's six line numbers (the board's defaults).
struct ModemLines {
  std::uint16_t power = 118;
  std::uint16_t status = 120;
  std::uint16_t usb = 124;
  std::uint16_t vref = 123;
  std::uint16_t reset = 119;
  std::uint16_t vcc = 122;
};

// Every pulse, wait and time-out of the power sequences; the defaults are the modem's. Tests
// shorten them.
struct ModemTiming {
  std::chrono::milliseconds power_on_pulse{600};
  std::chrono::milliseconds power_off_pulse{651};
  std::chrono::milliseconds reset_pulse{600};
  // How long power_on waits for the status line after the pulse.
  std::chrono::milliseconds power_on_timeout{std::chrono::seconds(120)};
  // How long power_off waits for the status line before the reset pulse.
  std::chrono::milliseconds power_off_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds status_poll{500};
  // After the power-off pulse, before the status line is checked.
  std::chrono::milliseconds after_off_pulse{std::chrono::seconds(2)};
  // After the reset pulse, before the status line is checked.
  std::chrono::milliseconds after_reset{std::chrono::seconds(1)};
  // After USB is enabled, for the serial devices to appear.
  std::chrono::milliseconds usb_settle{std::chrono::seconds(2)};
  // After a successful power-on, before the serial devices are looked for.
  std::chrono::milliseconds before_comm{std::chrono::seconds(1)};
  // Between the power-off and the boot sequence of a reboot.
  std::chrono::milliseconds reboot_pause{std::chrono::seconds(2)};
  // Time limit of find, mmcli and nmcli.
  std::chrono::milliseconds command_time_limit = kCommandTimeLimit;
};

class ModemControl {
 public:
  using Result = std::expected<void, ModemError>;

  // The controller with all flags false and no modem index, its lines configured (configure_gpio);
  // or the first line error.
  static std::expected<ModemControl, ModemError> create(std::string uart_path, ModemLines lines,
                                                        std::unique_ptr<gpio::GpioLines> gpio, ModemTiming timing = {});

  // Six set-ups (power out, status in, usb, vref, reset, vcc out), then power, usb, vref and reset
  // low and vcc high, in that order; the first failure ends it.
  Result configure_gpio();
  // The status line reads 0.
  std::expected<bool, ModemError> modem_on();

  boost::asio::awaitable<Result> power_on();
  boost::asio::awaitable<Result> try_power_on();
  boost::asio::awaitable<Result> setup_comm();
  // On, with the four serial devices present.
  boost::asio::awaitable<std::expected<bool, ModemError>> boot_sequence();
  boost::asio::awaitable<Result> modem_off();
  boost::asio::awaitable<Result> power_off();
  // power_off, a pause, boot_sequence (its answer).
  boost::asio::awaitable<std::expected<bool, ModemError>> reboot();

  // find /dev -maxdepth 1 -name ttyUSB*: exactly four devices. Failures are logged, never errors.
  boost::asio::awaitable<bool> iface_devs_recognized();
  // The device listing holds exactly four lines.
  static bool parse_find_ttyusb(std::string_view output);
  // On and listed by the modem manager (sets mmcli_active and the index).
  boost::asio::awaitable<std::expected<bool, ModemError>> is_modem_available();
  // The modem state is exactly "registered".
  boost::asio::awaitable<bool> get_registration_status();
  // The network manager reports full internet access.
  boost::asio::awaitable<bool> get_network_status();
  // Logs the report of every check and line; true when it finds a fault.
  boost::asio::awaitable<std::expected<bool, ModemError>> modem_system_diagnostics();

  const std::string& uart_path() const noexcept { return uart_path_; }
  const ModemLines& lines() const noexcept { return lines_; }
  const std::string& modem_index() const noexcept { return modem_index_; }
  bool powered_on() const noexcept { return powered_on_; }
  bool comm_ready() const noexcept { return comm_ready_; }
  bool mmcli_active() const noexcept { return mmcli_active_; }
  bool sim_registered() const noexcept { return sim_registered_; }
  bool internet_access() const noexcept { return internet_access_; }

 private:
  ModemControl(std::string uart_path, ModemLines lines, std::unique_ptr<gpio::GpioLines> gpio, ModemTiming timing)
      : uart_path_(std::move(uart_path)), lines_(lines), gpio_(std::move(gpio)), timing_(timing) {}

  boost::asio::awaitable<void> wait(std::chrono::milliseconds duration);
  // line <- 1, the pulse, line <- 0.
  boost::asio::awaitable<Result> pulse(std::uint16_t line, std::chrono::milliseconds length);

  std::string uart_path_;
  ModemLines lines_;
  std::unique_ptr<gpio::GpioLines> gpio_;
  ModemTiming timing_;
  std::string modem_index_;
  bool powered_on_ = false;
  bool comm_ready_ = false;
  bool mmcli_active_ = false;
  bool sim_registered_ = false;
  bool internet_access_ = false;
};

}  // namespace vardel::modem_control
