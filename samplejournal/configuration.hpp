#pragma once

// samplejournal's configuration, read from the environment over its defaults.

#include <filesystem>

#include "shell/config.hpp"

namespace vardel::samplejournal {

// clang-format off
#define SAMPLEJOURNAL_CONFIGURATION(FIELD)                                              \
  FIELD(bool, service_log_mode, false)                                                  \
  FIELD(std::filesystem::path, log_folder, "/var/log/ostrand/samplejournal")            \
  FIELD(shell::ExtraLogs, extra_logs, {})
// clang-format on
VARDEL_CONFIGURATION(Configuration, SAMPLEJOURNAL_CONFIGURATION);

}  // namespace vardel::samplejournal
