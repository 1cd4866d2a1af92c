#pragma once

// logferry's configuration, read from the environment over its defaults. brenic_token is the
// bearer token of the log-upload service (BRENIC_TOKEN, in any case).

#include <filesystem>
#include <string>

#include "shell/config.hpp"

namespace vardel::logferry {

// clang-format off
#define LOGFERRY_CONFIGURATION(FIELD)                                                   \
  FIELD(bool, service_log_mode, false)                                                  \
  FIELD(std::filesystem::path, log_folder, "/var/log/ostrand/tarn_brenic_upload")       \
  FIELD(shell::ExtraLogs, extra_logs, {})                                               \
  FIELD(std::string, brenic_token, "")
// clang-format on
VARDEL_CONFIGURATION(Configuration, LOGFERRY_CONFIGURATION);

}  // namespace vardel::logferry
