#pragma once

// hostwarden's configuration: five keys read from the environment over their defaults.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "shell/config.hpp"

#define HOSTWARDEN_CONFIGURATION(FIELD)                                         \
  FIELD(std::filesystem::path, ostrand_home, "/home/rock")                      \
  FIELD(bool, service_log_mode, false)                                          \
  FIELD(std::filesystem::path, log_folder, "/var/log/ostrand/tarn_base_system") \
  FIELD(::vardel::shell::ExtraLogs, extra_logs, {})                             \
  FIELD(std::uint64_t, ota_download_bytes_per_sec, 500000)

namespace vardel::hostwarden {

VARDEL_CONFIGURATION(ConfigurationKeys, HOSTWARDEN_CONFIGURATION);

struct Configuration : ConfigurationKeys {
  static std::expected<Configuration, shell::ConfigError> load() {
    return shell::load_configuration<Configuration>(shell::process_environment());
  }
  static std::expected<Configuration, shell::ConfigError> load_from(const shell::Environment& env) {
    return shell::load_configuration<Configuration>(env);
  }

  // ostrand_home joined with a relative path.
  std::filesystem::path home_path(const std::filesystem::path& relative) const { return ostrand_home / relative; }
};

// CONFIG: the process-wide configuration that the update engine and the statistics read. It is
// the instance start-up loaded (install_config); before that, the first use reads the environment
// (defaults when a value does not read).
const Configuration& config();
void install_config(const Configuration& configuration);

}  // namespace vardel::hostwarden
