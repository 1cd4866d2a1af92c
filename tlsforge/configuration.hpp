#pragma once

// tlsforge's configuration, read from the environment over its defaults.

#include <filesystem>
#include <string>

#include "shell/config.hpp"

namespace vardel::tlsforge {

// clang-format off
#define TLSFORGE_CONFIGURATION(FIELD)                                                   \
  FIELD(bool, service_log_mode, false)                                                  \
  FIELD(std::filesystem::path, log_folder, "/var/log/ostrand/tarn_tlsforge")            \
  FIELD(shell::ExtraLogs, extra_logs, {})                                               \
  FIELD(std::string, cloud_token, "")                                                   \
  FIELD(std::filesystem::path, cert_folder, "/var/lib/ostrand/certs")
// clang-format on
VARDEL_CONFIGURATION(Configuration, TLSFORGE_CONFIGURATION);

}  // namespace vardel::tlsforge
