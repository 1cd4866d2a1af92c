#pragma once

// farmmirror's configuration, read from the environment over its defaults.

#include <filesystem>

#include "shell/config.hpp"

namespace vardel::farmmirror {

// clang-format off
#define FARMMIRROR_CONFIGURATION(FIELD)                                                 \
  FIELD(bool, service_log_mode, false)                                                  \
  FIELD(std::filesystem::path, log_folder, "/var/log/ostrand/tarn_cloud_sync")          \
  FIELD(shell::ExtraLogs, extra_logs, {})
// clang-format on
VARDEL_CONFIGURATION(Configuration, FARMMIRROR_CONFIGURATION);

}  // namespace vardel::farmmirror
