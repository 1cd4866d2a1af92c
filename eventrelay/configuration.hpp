#pragma once

// eventrelay's configuration, read from the environment over its defaults.

#include <filesystem>
#include <string>

#include "shell/config.hpp"

namespace vardel::eventrelay {

// clang-format off
#define EVENTRELAY_CONFIGURATION(FIELD)                                                 \
  FIELD(bool, service_log_mode, false)                                                  \
  FIELD(std::filesystem::path, log_folder, "/var/log/ostrand/tarn_pusher")              \
  FIELD(shell::ExtraLogs, extra_logs, {})                                               \
  FIELD(std::string, redis_url, "redis://localhost")
// clang-format on
VARDEL_CONFIGURATION(Configuration, EVENTRELAY_CONFIGURATION);

}  // namespace vardel::eventrelay
