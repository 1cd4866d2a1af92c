#pragma once

// tunnelplan's configuration, read from the environment over its defaults.

#include <filesystem>
#include <string>

#include "shell/config.hpp"

namespace vardel::tunnelplan {

// clang-format off
#define TUNNELPLAN_CONFIGURATION(FIELD)                                                 \
  FIELD(std::filesystem::path, ostrand_home, "/home/rock")                              \
  FIELD(bool, service_log_mode, false)                                                  \
  FIELD(std::filesystem::path, log_folder, "/var/log/ostrand/tarn_frp")                 \
  FIELD(shell::ExtraLogs, extra_logs, {})                                               \
  FIELD(std::string, cloud_token, "")
// clang-format on
VARDEL_CONFIGURATION(Configuration, TUNNELPLAN_CONFIGURATION);

}  // namespace vardel::tunnelplan
