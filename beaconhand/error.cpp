/*
 * Gives the beacon's errors their variant names and their display and debug texts. Names are
 * picked by the variant's index, so each array must follow the order of the alternatives in Value.
 * An alternative added without a name makes at() throw inside a noexcept function, which ends the
 * program.
 */
#include "beaconhand/error.hpp"

#include <array>

#include "errors/tagged_error.hpp"
#include "text/utf8.hpp"

namespace vardel::beaconhand {

std::string BleError::debug() const { return utils::debug_quote(message); }

std::string_view BleAdvertiserError::variant_name() const noexcept {
  static constexpr std::array<std::string_view, 2> kNames{"BluezError", "ParameterStoreError"};
  return kNames.at(value_.index());
}

std::string BleAdvertiserError::display() const {
  // The prefix is "BlueZ error", not the variant name BluezError, so this text is built by hand.
  if (const auto* bluez = std::get_if<BleError>(&value_)) return fmt::format("BlueZ error: {}", bluez->display());
  return fmt::format("ParameterStoreError: {}", std::get<1>(value_).display());
}

std::string BleAdvertiserError::debug() const { return utils::tagged_debug(variant_name(), value_); }

std::string_view MainError::variant_name() const noexcept {
  static constexpr std::array<std::string_view, 3> kNames{"ConfigurationError", "ParameterStoreError",
                                                          "BleAdvertiserError"};
  return kNames.at(value_.index());
}

std::string MainError::display() const { return utils::tagged_display(variant_name(), value_); }

std::string MainError::debug() const { return utils::tagged_debug(variant_name(), value_); }

}  // namespace vardel::beaconhand
