#pragma once

// rigbridge's settings: environment variables only, over built-in defaults (shell/config.hpp gives
// the reading rules). Loaded once, before logging starts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/config.hpp"

namespace vardel::rigbridge {

// A rate that divides one second: 0 gives no period and is refused at load.
struct RateHz {
  std::uint32_t value = 1;

  RateHz() = default;
  RateHz(std::uint32_t v) : value(v) {}  // NOLINT(google-explicit-constructor): defaults in tables
  bool operator==(const RateHz&) const = default;
};

}  // namespace vardel::rigbridge

template <>
struct vardel::shell::ConfigValue<vardel::rigbridge::RateHz> {
  static std::expected<vardel::rigbridge::RateHz, std::string> parse(std::string_view text) {
    auto value = config_detail::parse_number<std::uint32_t>(text);
    if (!value || *value == 0) return std::unexpected(std::string("an integer from 1 to 4294967295"));
    return vardel::rigbridge::RateHz(*value);
  }
};

namespace vardel::rigbridge {

#define RIGBRIDGE_CONFIGURATION(FIELD)                                                   \
  FIELD(shell::TextOnly<std::string>, spi_device_path, "/dev/spidev3.0")                 \
  FIELD(std::uint32_t, spi_speed_hz, 4000000)                                            \
  FIELD(RateHz, spi_buffer_hz, 1000)                                                     \
  FIELD(std::uint32_t, spi_realtime_us, 300)                                             \
  FIELD(std::uint32_t, spi_sleep_us, 100)                                                \
  FIELD(std::uint32_t, spi_ack_timeout_us, 1000000)                                      \
  FIELD(bool, service_log_mode, false)                                                   \
  FIELD(shell::TextOnly<std::filesystem::path>, log_folder, "/var/log/ostrand/tarn_spi") \
  FIELD(shell::TextOnly<shell::ExtraLogs>, extra_logs, {})                               \
  FIELD(shell::TextOnly<std::string>, cert_folder, "/var/lib/ostrand/certs")
VARDEL_CONFIGURATION(Configuration, RIGBRIDGE_CONFIGURATION);

}  // namespace vardel::rigbridge
