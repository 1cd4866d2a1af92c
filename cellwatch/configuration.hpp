#pragma once

// cellwatch's configuration: environment over defaults, keys matched without regard to case.

#include <filesystem>

#include "shell/config.hpp"

namespace vardel::cellwatch {

#define CELLWATCH_CONFIGURATION(FIELD)                                           \
  FIELD(bool, service_log_mode, false)                                           \
  FIELD(std::filesystem::path, log_folder, "/var/log/ostrand/tarn_modem_status") \
  FIELD(shell::ExtraLogs, extra_logs, {})
VARDEL_CONFIGURATION(Configuration, CELLWATCH_CONFIGURATION);

}  // namespace vardel::cellwatch
