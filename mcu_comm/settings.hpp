#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vardel::mcu_comm {

// The link's part of the controller's configuration (field names are the configuration keys).
struct McuCommSettings {
  std::string spi_device_path = "/dev/spidev3.0";
  std::uint32_t spi_speed_hz = 4000000;        // maximum SPI clock
  std::uint32_t spi_buffer_hz = 1000;          // exchanges per second (packet and acknowledgement alternate)
  std::uint32_t spi_realtime_us = 300;         // deadline-scheduler runtime per period; 0: no deadline scheduling
  std::uint32_t spi_sleep_us = 100;            // minimum sleep before every exchange
  std::uint32_t spi_ack_timeout_us = 1000000;  // the link ends when the MCU has not acknowledged for this long
};

struct SettingsError {
  std::string text;
  const std::string& to_string() const noexcept { return text; }
};

// Refuses what the link cannot run with: spi_buffer_hz 0 gives no exchange period.
std::expected<void, SettingsError> validate(const McuCommSettings& settings);

}  // namespace vardel::mcu_comm
