// cellkeeper: keeps the cellular modem powered. It sets up the modem's GPIO lines, boots the modem
// (retrying with growing pauses until it is up with its four serial devices), then watches it,
// rebooting it when its diagnostics keep failing, and logs the network manager's events.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "cellkeeper/configuration.hpp"
#include "cellkeeper/error.hpp"
#include "cellkeeper/keeper.hpp"
#include "modem_control/gpio.hpp"
#include "modem_control/modem_control.hpp"
#include "modem_control/network_data.hpp"
#include "reloadable_log/log.hpp"
#include "shell/program.hpp"
#include "system/external_command.hpp"

namespace asio = boost::asio;
namespace shell = vardel::shell;
namespace ck = vardel::cellkeeper;
namespace mc = vardel::modem_control;

namespace {

struct Context {
  std::unique_ptr<mc::ModemControl> modem;
};

asio::awaitable<std::expected<Context, shell::Error>> boot(const ck::Configuration& config) {
  const mc::ModemLines lines{
      .power = config.modem_gpio_power,
      .status = config.modem_gpio_status,
      .usb = config.modem_gpio_usb,
      .vref = config.modem_gpio_vref,
      .reset = config.modem_gpio_reset,
      .vcc = config.modem_gpio_vcc,
  };
  auto modem = mc::ModemControl::create(config.modem_uart_path, lines, std::make_unique<mc::gpio::SysfsGpioLines>());
  if (!modem) co_return std::unexpected(shell::Error::from(ck::CellkeeperError::modem(modem.error())));
  auto control = std::make_unique<mc::ModemControl>(std::move(*modem));
  auto booted = co_await ck::boot_until_ready(*control);
  if (!booted) co_return std::unexpected(shell::Error::from(std::move(booted).error()));
  LOG_INFO("cellkeeper", "Modem Boot Sequence Completed");
  co_return Context{std::move(control)};
}

void add_members(shell::Members& members, const ck::Configuration&, Context& context) {
  members.add("monitor_modem_state", ck::monitor_modem_state(*context.modem));
  members.add("log_network_monitor", ck::log_network_monitor(mc::NetworkData()));
}

}  // namespace

int main() {
  return shell::run(shell::Program<ck::Configuration, Context>{
      .info = {.target = "cellkeeper", .banner = "Tarny vardel modem {}"},
      .connect = [](const ck::Configuration& config) { return boot(config); },
      .members = add_members,
      .report = shell::Report::debug_form<ck::CellkeeperError>(),
  });
}
