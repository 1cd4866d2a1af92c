/*
 * Lists the modem's serial path, its GPIO line numbers and the log settings once, as a field list
 * that a shared macro turns into the Configuration type.
 */
#pragma once

// cellkeeper's configuration: environment over defaults, keys matched without regard to case.

#include <cstdint>
#include <filesystem>
#include <string>

#include "shell/config.hpp"

namespace vardel::cellkeeper {

// Each entry gives type, name and default in that order. Every line but the last needs its
// trailing backslash to stay in the macro.
#define CELLKEEPER_CONFIGURATION(FIELD)                                   \
  FIELD(std::string, modem_uart_path, "/dev/ttyUSB3")                     \
  FIELD(std::uint16_t, modem_gpio_power, 118)                             \
  FIELD(std::uint16_t, modem_gpio_status, 120)                            \
  FIELD(std::uint16_t, modem_gpio_usb, 124)                               \
  FIELD(std::uint16_t, modem_gpio_vref, 123)                              \
  FIELD(std::uint16_t, modem_gpio_reset, 119)                             \
  FIELD(std::uint16_t, modem_gpio_vcc, 122)                               \
  FIELD(bool, service_log_mode, false)                                    \
  FIELD(std::filesystem::path, log_folder, "/var/log/ostrand/tarn_modem") \
  FIELD(shell::ExtraLogs, extra_logs, {})
// The list is passed by name, unexpanded, so VARDEL_CONFIGURATION can supply its own FIELD.
VARDEL_CONFIGURATION(Configuration, CELLKEEPER_CONFIGURATION);

}  // namespace vardel::cellkeeper
