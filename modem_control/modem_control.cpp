/*
 * Drives a modem through its GPIO lines and watches it through the status line, the ttyUSB
 * devices, the modem manager and the network manager. Booting runs power_on, a pause and
 * setup_comm; shutting down pulses the power line and falls back on the reset line. The flags for
 * power, comms, registration and internet access carry the outcome between these steps, so a step
 * can succeed as a call while its flag says the modem is not ready. Waits suspend the coroutine
 * instead of blocking the thread.
 */
#include "modem_control/modem_control.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modem_control/mmcli.hpp"
#include "modem_control/nmcli.hpp"
#include "modem_control/text.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::modem_control {

namespace asio = boost::asio;
using gpio::GpioDirection;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kControlTarget = "modem_control::modem_control";

// The checks of the keeper's watchdog run every 10 s for as long as the cart has no internet access
// (no SIM, no signal, a modem that is down: days, maybe): what they find follows the repeat rule.
// Internet access coming back ends all of it.
log::RepeatedLine& check_line() {
  static log::RepeatedLine line;
  return line;
}

// "0.6" for 600 ms, "2" for 2 s: the wait in seconds as the log lines show it.
double seconds(std::chrono::milliseconds duration) { return std::chrono::duration<double>(duration).count(); }

// Evaluates the expression once and returns its error from the enclosing function; the do-while
// makes it a single statement that fits after an if. Given a named variable it tests a copy, so
// the variable can still be read afterwards.
#define TRY(expr)                                                             \
  do {                                                                        \
    auto vardel_try_ = (expr);                                                \
    if (!vardel_try_) return std::unexpected(std::move(vardel_try_).error()); \
  } while (false)

// The same for coroutines, where a plain return is not allowed.
#define CO_TRY(expr)                                                             \
  do {                                                                           \
    auto vardel_try_ = (expr);                                                   \
    if (!vardel_try_) co_return std::unexpected(std::move(vardel_try_).error()); \
  } while (false)

}  // namespace

// A factory, because a constructor could not return the GPIO error: the caller gets either an
// object whose lines are all configured or the first error.
std::expected<ModemControl, ModemError> ModemControl::create(std::string uart_path, ModemLines lines,
                                                             std::unique_ptr<gpio::GpioLines> gpio,
                                                             ModemTiming timing) {
  ModemControl control(std::move(uart_path), lines, std::move(gpio), timing);
  TRY(control.configure_gpio());
  return control;
}

// Sets the direction of all six lines before driving any level. The start state is vcc high with
// power, usb, vref and reset low; status is an input and is therefore not written. The first
// failing call ends the sequence, leaving the later lines untouched.
ModemControl::Result ModemControl::configure_gpio() {
  LOG_INFO(kControlTarget, "Configuring GPIOs...");
  TRY(gpio_->setup(lines_.power, GpioDirection::Out));
  TRY(gpio_->setup(lines_.status, GpioDirection::In));
  TRY(gpio_->setup(lines_.usb, GpioDirection::Out));
  TRY(gpio_->setup(lines_.vref, GpioDirection::Out));
  TRY(gpio_->setup(lines_.reset, GpioDirection::Out));
  TRY(gpio_->setup(lines_.vcc, GpioDirection::Out));
  TRY(gpio_->write(lines_.power, false));
  TRY(gpio_->write(lines_.usb, false));
  TRY(gpio_->write(lines_.vref, false));
  TRY(gpio_->write(lines_.reset, false));
  TRY(gpio_->write(lines_.vcc, true));
  return {};
}

// The status line is active low: a high level means off, a low level means on. A failed read is
// passed on as an error and must not be taken for either state.
std::expected<bool, ModemError> ModemControl::modem_on() {
  auto status = gpio_->read(lines_.status);
  if (!status) return std::unexpected(std::move(status).error());
  if (*status) {
    LOG_DEBUG(kControlTarget, "Modem off");
    return false;
  }
  LOG_DEBUG(kControlTarget, "Modem on");
  return true;
}

// The timer lives in the coroutine frame until the wait is over, and other work on the same
// executor goes on meanwhile.
asio::awaitable<void> ModemControl::wait(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Holds the line high for the given length, then drives it low again. Both the power and the reset
// button-like actions go through here, so the line is expected to be low beforehand.
asio::awaitable<ModemControl::Result> ModemControl::pulse(std::uint16_t line, std::chrono::milliseconds length) {
  CO_TRY(gpio_->write(line, true));
  LOG_DEBUG(kControlTarget, "Waiting for {}s", seconds(length));
  co_await wait(length);
  CO_TRY(gpio_->write(line, false));
  co_return Result{};
}

// Raises vref before looking at the status, and pulses power only when the modem is off, since the
// same line is also pulsed to switch it off. A timeout is not an error: the call succeeds with
// powered_on_ false, so callers must check that flag. Errors are kept for GPIO failures.
asio::awaitable<ModemControl::Result> ModemControl::power_on() {
  LOG_INFO(kControlTarget, "Powering up the modem...");
  CO_TRY(gpio_->write(lines_.vref, true));
  comm_ready_ = false;
  auto on = modem_on();
  CO_TRY(on);
  if (*on) {
    LOG_WARN(kControlTarget, "Modem is already on");
  } else {
    CO_TRY(co_await pulse(lines_.power, timing_.power_on_pulse));
    // The time limit starts after the pulse, so the pulse length does not use any of it; the
    // steady clock keeps it unaffected by changes of the system time.
    const auto pulsed_at = Clock::now();
    for (;;) {
      auto now_on = modem_on();
      CO_TRY(now_on);
      if (*now_on) {
        LOG_INFO(kControlTarget, "Modem successfully turned on");
        break;
      }
      // Tested after the status read, so a modem that came up during the last poll pause still
      // counts as on.
      if (Clock::now() - pulsed_at > timing_.power_on_timeout) {
        LOG_ERROR(kControlTarget, "Timeout occurred while waiting for modem to turn on");
        powered_on_ = false;
        co_return Result{};
      }
      co_await wait(timing_.status_poll);
    }
  }
  powered_on_ = true;
  co_return Result{};
}

// Turns the silent timeout of power_on into a power-off attempt, leaving the next try to a later
// call. Success still does not mean that the modem is on; boot_sequence checks powered_on_ for
// that.
asio::awaitable<ModemControl::Result> ModemControl::try_power_on() {
  CO_TRY(co_await power_on());
  if (!powered_on_) {
    LOG_WARN_CONDITION(kControlTarget,
                       "Unable to turn on modem (˘ŏ_ŏ)... we'll do a power off now and try again next time");
    CO_TRY(co_await power_off());
  }
  co_return Result{};
}

// Needs a modem that is already on and gives an error otherwise, unlike power_on, which reports
// its timeout through a flag.
asio::awaitable<ModemControl::Result> ModemControl::setup_comm() {
  LOG_INFO(kControlTarget, "Setting up {} modem comms...", uart_path_);
  auto on = modem_on();
  CO_TRY(on);
  if (!*on) {
    comm_ready_ = false;
    co_return std::unexpected(ModemError::unknown_error(
        TextError{fmt::format("Cannot setup device {} because modem is not on", uart_path_)}));
  }
  // Devices that are already present make the usb write and the settling pause unnecessary.
  if (co_await iface_devs_recognized()) {
    LOG_INFO(kControlTarget, "COMM is already active");
    comm_ready_ = true;
  } else {
    CO_TRY(gpio_->write(lines_.usb, true));
    LOG_DEBUG(kControlTarget, "Waiting for {}s", seconds(timing_.usb_settle));
    co_await wait(timing_.usb_settle);
  }
  co_return Result{};
}

// A false result covers a power-on timeout as well as comms that are not ready, whereas an error
// means that a step itself failed. The pause before setup_comm separates the status line showing
// on from the first look at the USB devices.
asio::awaitable<std::expected<bool, ModemError>> ModemControl::boot_sequence() {
  LOG_DEBUG(kControlTarget, "Starting Modem Boot Sequence...");
  CO_TRY(co_await try_power_on());
  if (!powered_on_) co_return false;
  co_await wait(timing_.before_comm);
  LOG_DEBUG(kControlTarget, "Init Modem Comms");
  CO_TRY(co_await setup_comm());
  co_return comm_ready_;
}

// One attempt with the power line. A modem that is still on afterwards is logged but is not an
// error, because power_off goes on polling and has the reset line left to try.
asio::awaitable<ModemControl::Result> ModemControl::modem_off() {
  LOG_DEBUG(kControlTarget, "Initiating modem shutdown sequence");
  CO_TRY(co_await pulse(lines_.power, timing_.power_off_pulse));
  LOG_DEBUG(kControlTarget, "Waiting for {}s", seconds(timing_.after_off_pulse));
  co_await wait(timing_.after_off_pulse);
  auto on = modem_on();
  CO_TRY(on);
  if (*on) {
    LOG_ERROR(kControlTarget, "Modem power off failed");
  } else {
    LOG_INFO(kControlTarget, "Modem successfully turned off");
  }
  co_return Result{};
}

// Returns at once for a modem that is already off: pulsing power then could start it instead.
asio::awaitable<ModemControl::Result> ModemControl::power_off() {
  LOG_INFO(kControlTarget, "Powering down the modem...");
  auto on = modem_on();
  CO_TRY(on);
  if (!*on) {
    LOG_WARN(kControlTarget, "Modem is already off");
    co_return Result{};
  }
  CO_TRY(co_await modem_off());
  // The limit runs from the end of modem_off, so its pulse and the pause after it come on top of
  // power_off_timeout.
  const auto pulsed_at = Clock::now();
  for (;;) {
    auto still_on = modem_on();
    CO_TRY(still_on);
    if (!*still_on) break;
    if (Clock::now() - pulsed_at > timing_.power_off_timeout) {
      // The last resort once the limit has passed. A modem still on after the reset ends the call
      // with an error; one that is off takes one more poll pause, and the read at the top of the
      // loop then leaves it.
      LOG_DEBUG(kControlTarget, "Resorting to unsafe reset pin shutdown");
      CO_TRY(co_await pulse(lines_.reset, timing_.reset_pulse));
      LOG_DEBUG(kControlTarget, "Waiting for {}s", seconds(timing_.after_reset));
      co_await wait(timing_.after_reset);
      auto after_reset = modem_on();
      CO_TRY(after_reset);
      if (*after_reset) {
        LOG_ERROR(kControlTarget, "Modem power off failed");
        co_return std::unexpected(ModemError::unknown_error(TextError{"Error in modem shutdown"}));
      }
    }
    co_await wait(timing_.status_poll);
  }
  LOG_INFO(kControlTarget, "Modem successfully turned off");
  // Usb and vref drop only once the status line shows off, so they stay up while the modem is
  // shutting down. Vcc is left high. The four flags are cleared together because none of them can
  // hold for a modem without power.
  CO_TRY(gpio_->write(lines_.usb, false));
  CO_TRY(gpio_->write(lines_.vref, false));
  powered_on_ = false;
  comm_ready_ = false;
  sim_registered_ = false;
  internet_access_ = false;
  co_return Result{};
}

// An error while powering off stops the reboot before the pause, so the boot sequence does not
// start on a modem that would not go down.
asio::awaitable<std::expected<bool, ModemError>> ModemControl::reboot() {
  CO_TRY(co_await power_off());
  co_await wait(timing_.reboot_pause);
  co_return co_await boot_sequence();
}

asio::awaitable<bool> ModemControl::iface_devs_recognized() {
  std::vector<std::string> args;
  // Find matches the name pattern itself, and the depth limit keeps it out of the subdirectories
  // of /dev.
  for (const char* arg : {"/dev", "-maxdepth", "1", "-name", "ttyUSB*"}) args.emplace_back(arg);
  auto output = co_await run_tool("find", std::move(args), timing_.command_time_limit);
  if (!output) {
    LOG_ERROR_REPEAT(check_line(), kControlTarget, "Modem Error: {}", output.error().display());
    co_return false;
  }
  LOG_DEBUG(kControlTarget, "ttyUSB response {}", *output);
  // Find succeeds with no output when nothing matches, so an empty reply is the ordinary case of
  // absent devices and not a tool failure.
  if (output->empty()) {
    LOG_ERROR_REPEAT(check_line(), kControlTarget, "Find cmd returned empty str");
    co_return false;
  }
  if (parse_find_ttyusb(*output)) {
    LOG_DEBUG(kControlTarget, "Found all expected ttyUSB devices!");
    co_return true;
  }
  LOG_ERROR_REPEAT(check_line(), kControlTarget, "Unexpected number of ttyUSB devices found!");
  co_return false;
}

bool ModemControl::parse_find_ttyusb(std::string_view output) {
  const std::string_view listing = trim(output);
  // Counts lines as newlines plus one, which is why the listing is trimmed first: four names have
  // three newlines between them, giving 1 + 3 = 4. An empty text counts as 1 and is refused too.
  std::size_t count = 1;
  for (char c : listing) count += c == '\n' ? 1 : 0;
  LOG_DEBUG(kControlTarget, "USB dev count {}", count);
  return count == 4;
}

// Checks the status line first, which is cheap, and starts the modem manager's tool only for a
// modem that is on. Not being listed is a false result; an error comes only from the GPIO read.
asio::awaitable<std::expected<bool, ModemError>> ModemControl::is_modem_available() {
  LOG_INFO_REPEAT(check_line(), kControlTarget, "Checking modem availability...");
  auto on = modem_on();
  CO_TRY(on);
  if (!*on) co_return false;
  std::string index = co_await get_modem_inst(timing_.command_time_limit);
  if (index.empty()) {
    mmcli_active_ = false;
    co_return false;
  }
  // Index and flag are set together, as get_registration_status relies on the stored index
  // whenever mmcli_active_ is true.
  modem_index_ = std::move(index);
  mmcli_active_ = true;
  co_return true;
}

// Works with the index that an earlier is_modem_available stored, and does not look for the modem
// itself.
asio::awaitable<bool> ModemControl::get_registration_status() {
  LOG_INFO_REPEAT(check_line(), kControlTarget, "Checking SIM Registration Status...");
  if (!mmcli_active_) {
    LOG_ERROR_REPEAT(check_line(), kControlTarget, "mmcli is not active");
    sim_registered_ = false;
    co_return false;
  }
  auto details = co_await get_modem_details(modem_index_, timing_.command_time_limit);
  if (!details) {
    LOG_ERROR_CONDITION(kControlTarget, "Error getting modem details: {}", details.error());
    co_return false;
  }
  const std::string& state = details->modem.generic.state;
  LOG_DEBUG(kControlTarget, "Registration state: {}", state);
  // An exact comparison with the state text of the details reply; "searching", for instance, gives
  // false.
  sim_registered_ = state == "registered";
  co_return sim_registered_;
}

asio::awaitable<bool> ModemControl::get_network_status() {
  internet_access_ = co_await nm_internet_access(timing_.command_time_limit);
  // Access ends the repeated run of check messages, so the next outage is logged afresh. Without
  // access the run goes on.
  if (internet_access_) check_line().normal();
  co_return internet_access_;
}

// Gathers the state of the modem from all sources into one report and judges it. The result is
// true when something is wrong, not when the modem is healthy; an error means that a line could
// not be read, and then no report is written.
asio::awaitable<std::expected<bool, ModemError>> ModemControl::modem_system_diagnostics() {
  const bool registered = co_await get_registration_status();
  auto listed = co_await is_modem_available();
  CO_TRY(listed);
  const bool devices = co_await iface_devs_recognized();

  struct LineRead {
    std::uint16_t line;
    const char* error_text;
  };
  // Read in this order: vref, power, reset, status, vcc, usb.
  const std::array<LineRead, 6> order{{{lines_.vref, "vref parse error"},
                                       {lines_.power, "pwr parse error"},
                                       {lines_.reset, "reset parse error"},
                                       {lines_.status, "status parse error"},
                                       {lines_.vcc, "vcc parse error"},
                                       {lines_.usb, "usb parse error"}}};
  // Filled by position, so a change to the order above must be matched where the levels are
  // unpacked into named values below.
  std::array<bool, 6> level{};
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto value = gpio_->read(order[i].line);
    if (!value) {
      LOG_ERROR_CONDITION(kControlTarget, "{}: {}", order[i].error_text, value.error());
      co_return std::unexpected(ModemError::unknown_error(TextError{order[i].error_text}));
    }
    level[i] = *value;
  }
  const bool vref = level[0], power = level[1], reset = level[2], status = level[3], vcc = level[4], usb = level[5];

  // The arguments follow the rows of the text, vcc first, and not the order of the reads. Each
  // line takes three: its number, the level read and the level expected while the modem runs.
  const std::string report = fmt::format(
      "\nSIM Registered:        {}\nModem Listed (mmcli):  {}\nttyUSB dev ack:        {}\n"
      "VCC    ({}):          {}     Expected: {}\nVREF   ({}):          {}     Expected: {}\n"
      "PWR    ({}):          {}     Expected: {}\nRESET  ({}):          {}     Expected: {}\n"
      "STATUS ({}):          {}     Expected: {}\nUSB    ({}):          {}     Expected: {}\n",
      registered, *listed, devices, lines_.vcc, vcc, true, lines_.vref, vref, true, lines_.power, power, false,
      lines_.reset, reset, false, lines_.status, status, false, lines_.usb, usb, true);
  // The heading says nothing without its report: one record, written or counted as a whole, so a
  // report that flips between two states never leaves a heading alone or a report without one.
  LOG_WARN_REPEAT_RECORD(check_line(), kControlTarget, "----Modem System Diagnostic Report----", report);
  // Status counts as a fault when high, because high means off. With status low, the modem listed,
  // the devices found and usb high, all four terms are false and so is the result. Registration,
  // vcc, vref, power and reset appear in the report but do not affect it.
  co_return status || !*listed || !devices || !usb;
}

}  // namespace vardel::modem_control
