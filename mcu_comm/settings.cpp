/*
 * Turns an exchange rate of zero into an error text; every other field passes through without a
 * check.
 */
#include "mcu_comm/settings.hpp"

namespace vardel::mcu_comm {

std::expected<void, SettingsError> validate(const McuCommSettings& settings) {
  if (settings.spi_buffer_hz == 0) {
    return std::unexpected(
        SettingsError{"spi_buffer_hz must be at least 1 (the exchange period is 1 s divided by it)"});
  }
  return {};
}

}  // namespace vardel::mcu_comm
