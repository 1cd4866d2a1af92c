/*
 * Runs the boot loop, the watchdog and the network monitor's restart loop as coroutines that wait
 * on timers between rounds. Boot loop and watchdog treat a modem error as final and return it
 * wrapped in a CellkeeperError, while an answer of false only leads to another round. The watchdog
 * loop sees the modem through an interface, which a small adapter fills with the real
 * ModemControl. The modem is held by reference throughout, so it must outlive these tasks.
 */
#include "cellkeeper/keeper.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "disable/disable.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::cellkeeper {

namespace asio = boost::asio;
using modem_control::ModemControl;
using modem_control::ModemError;

namespace {

constexpr const char* kTarget = "cellkeeper";

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  // The timer lives in the coroutine frame, so it lasts until the wait completes, and other tasks
  // on the executor run meanwhile.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

class ControlWatched final : public WatchedModem {
 public:
  explicit ControlWatched(ModemControl& modem) : modem_(modem) {}
  asio::awaitable<bool> get_network_status() override { return modem_.get_network_status(); }
  asio::awaitable<std::expected<bool, ModemError>> modem_system_diagnostics() override {
    return modem_.modem_system_diagnostics();
  }
  asio::awaitable<bool> get_registration_status() override { return modem_.get_registration_status(); }
  asio::awaitable<std::expected<bool, ModemError>> reboot() override { return modem_.reboot(); }

 private:
  ModemControl& modem_;
};

}  // namespace

asio::awaitable<Result<void>> boot_until_ready(ModemControl& modem, std::chrono::milliseconds pause_base) {
  unsigned attempt = 0;
  for (;;) {
    LOG_DEBUG(kTarget, "Attempting Modem Boot Sequence");
    auto ready = co_await modem.boot_sequence();
    if (!ready) co_return std::unexpected(CellkeeperError::modem(ready.error()));
    // The pause also follows the successful attempt.
    co_await pause(pause_base * (1u << std::min(attempt, kBootPauseMaxShift)));
    // The counter stops at the largest shift: every later pause is the longest one.
    if (attempt < kBootPauseMaxShift) ++attempt;
    if (*ready) co_return Result<void>{};
  }
}

asio::awaitable<Result<void>> watch_modem(WatchedModem& modem, WatchdogOptions options) {
  std::uint8_t failures = 0;
  for (;;) {
    bool rebooting = false;
    const bool internet = co_await modem.get_network_status();
    if (internet) {
      failures = 0;
    } else {
      auto fault = co_await modem.modem_system_diagnostics();
      if (!fault) co_return std::unexpected(CellkeeperError::modem(fault.error()));
      ++failures;  // 8 bits: wraps from 255 to 0
      // Strictly greater: with the default of 12, the thirteenth failure in a row is the first
      // that can reboot. A limit of 255 is never exceeded by the 8-bit count, which turns reboots
      // off.
      if (failures > options.grace_limit) {
        if (failures > options.registration_limit) {
          // Past the second limit a missing registration is enough to reboot, even when the
          // diagnostics report no fault.
          const bool registered = co_await modem.get_registration_status();
          rebooting = !registered || *fault;
        } else {
          rebooting = *fault;
        }
      }
    }
    if (rebooting) {
      LOG_ERROR(kTarget, "Modem Error detected! Triggering Modem reboot...");
      // Cleared before the reboot, so the modem gets the whole grace period again whether or not
      // it comes up ready.
      failures = 0;
      // A modem that is still not ready is simply watched again in the next cycles.
      auto rebooted = co_await modem.reboot();
      if (!rebooted) co_return std::unexpected(CellkeeperError::modem(rebooted.error()));
    }
    // Runs before the pause and after the reset, so a cycle that reboots reports 0 failures.
    if (options.on_cycle) options.on_cycle(failures, rebooting);
    co_await pause(options.cycle);
  }
}

asio::awaitable<Result<void>> monitor_modem_state(ModemControl& modem, WatchdogOptions options) {
  if (disable::returning_early("monitor_modem_state", kTarget)) co_return Result<void>{};
  // The adapter lives in this frame, so the loop is awaited here rather than its awaitable handed
  // back.
  ControlWatched watched(modem);
  co_return co_await watch_modem(watched, std::move(options));
}

asio::awaitable<Result<void>> log_network_monitor(modem_control::NetworkData network, MonitorRestart restart) {
  // A monitor that keeps ending says so once a window, whatever pause each end brings.
  log::RepeatedLine ended_line;
  std::chrono::milliseconds next_pause = restart.first;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    const modem_control::MonitorEnd end = co_await network.monitor_network();
    if (std::chrono::steady_clock::now() - started >= restart.longest) {
      // A watch that held for a while: its end is news again.
      next_pause = restart.first;
      ended_line.normal();
    }
    const auto pause_ms = next_pause.count();
    // The reason is the key, so repeats count as the same line although the pause in their text
    // differs.
    LOG_WARN_REPEAT_KEY(ended_line, "ended", end.reason, kTarget,
                        "The network monitor ended ({}); starting it again in {} ms", end.reason, pause_ms);
    co_await pause(next_pause);
    // Doubled only after use: the defaults give 1, 2, 4, 8, 16, 32 and then 60 s.
    next_pause = std::min(next_pause * 2, restart.longest);
  }
}

}  // namespace vardel::cellkeeper
