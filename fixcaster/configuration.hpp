#pragma once

// fixcaster's configuration, read from the environment over its defaults.

#include <filesystem>

#include "shell/config.hpp"

namespace vardel::fixcaster {

// clang-format off
#define FIXCASTER_CONFIGURATION(FIELD)                                                  \
  FIELD(std::filesystem::path, log_folder, "/var/log/ostrand/tarn_location_broadcast")  \
  FIELD(shell::ExtraLogs, extra_logs, {})                                               \
  FIELD(bool, service_log_mode, false)
// clang-format on
VARDEL_CONFIGURATION(Configuration, FIXCASTER_CONFIGURATION);

}  // namespace vardel::fixcaster
