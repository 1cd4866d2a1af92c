#pragma once

// The keeper's own tasks: the boot loop that runs until the modem is up, the modem watchdog and the
// network monitor. Log target cellkeeper. Periods are parameters so that tests can shorten them;
// the program passes the defaults.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "cellkeeper/error.hpp"
#include "modem_control/modem_control.hpp"
#include "modem_control/network_data.hpp"

namespace vardel::cellkeeper {

template <class T>
using Result = std::expected<T, CellkeeperError>;

// Boot attempts until one answers true, each followed by a pause of base << min(attempt, 6):
// 100, 200, ... 6400 ms, and 6400 ms for every later attempt. No limit on the attempts. An error of
// an attempt ends the loop.
inline constexpr std::chrono::milliseconds kBootPauseBase{100};
inline constexpr unsigned kBootPauseMaxShift = 6;
boost::asio::awaitable<Result<void>> boot_until_ready(modem_control::ModemControl& modem,
                                                      std::chrono::milliseconds pause_base = kBootPauseBase);

// What the watchdog asks of the modem (ModemControl in the program; a scripted double in tests).
class WatchedModem {
 public:
  virtual ~WatchedModem() = default;
  virtual boost::asio::awaitable<bool> get_network_status() = 0;
  virtual boost::asio::awaitable<std::expected<bool, modem_control::ModemError>> modem_system_diagnostics() = 0;
  virtual boost::asio::awaitable<bool> get_registration_status() = 0;
  virtual boost::asio::awaitable<std::expected<bool, modem_control::ModemError>> reboot() = 0;
};

struct WatchdogOptions {
  std::chrono::milliseconds cycle{std::chrono::seconds(10)};
  // Consecutive cycles without internet access before a fault found by the diagnostics reboots.
  std::uint8_t grace_limit = 12;
  // ... before a modem that is not registered reboots.
  std::uint8_t registration_limit = 90;
  // Called after each cycle with the failure count at its end and whether it rebooted (tests).
  std::function<void(std::uint8_t failures, bool rebooted)> on_cycle;
};

// The watchdog over any watched modem (monitor_modem_state's loop, without the disable switch).
boost::asio::awaitable<Result<void>> watch_modem(WatchedModem& modem, WatchdogOptions options = {});

// The watchdog: ends at once (WARN) when DISABLE lists monitor_modem_state; otherwise runs for ever
// and ends only with the first modem error.
boost::asio::awaitable<Result<void>> monitor_modem_state(modem_control::ModemControl& modem,
                                                         WatchdogOptions options = {});

// Pauses before the network monitor is started again: the first after an end, doubling up to the
// longest. A monitor that ran at least the longest pause starts the next series from the first.
struct MonitorRestart {
  std::chrono::milliseconds first{std::chrono::seconds(1)};
  std::chrono::milliseconds longest{std::chrono::seconds(60)};
};

// Logs every line of nmcli's monitor for as long as the program runs: a monitor that ends (nmcli
// exits, cannot be started, or prints a line too long) is said (WARN, under the repeat rule) and
// started again after a growing pause. Never ends by itself.
boost::asio::awaitable<Result<void>> log_network_monitor(modem_control::NetworkData network,
                                                         MonitorRestart restart = {});

}  // namespace vardel::cellkeeper
