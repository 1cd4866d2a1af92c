#pragma once

// beaconhand's configuration, read from the environment over its defaults.

#include <cstdint>
#include <filesystem>
#include <string>

#include "shell/config.hpp"

namespace vardel::beaconhand {

// ble_manufacturer_id must read as a u16 (a bad value fails the start); it changes nothing else,
// since the advertised service UUID is fixed.
// clang-format off
#define BEACONHAND_CONFIGURATION(FIELD)                                                 \
  FIELD(bool, service_log_mode, false)                                                  \
  FIELD(std::filesystem::path, log_folder, "/var/log/ostrand/beaconhand")               \
  FIELD(shell::ExtraLogs, extra_logs, {})                                               \
  FIELD(std::string, ble_adapter, "hci0")                                               \
  FIELD(std::uint16_t, ble_manufacturer_id, 0x180A)
// clang-format on
VARDEL_CONFIGURATION(Configuration, BEACONHAND_CONFIGURATION);

}  // namespace vardel::beaconhand
