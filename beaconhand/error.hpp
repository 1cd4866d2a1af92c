/*
 * Wraps the errors of the lower layers in two tagged unions, one for the advertiser and one for
 * the whole program. An error is built through a named factory, and an advertiser error can be
 * wrapped once more in MainError, so a store failure may arrive there directly or inside a
 * BleAdvertiserError. The variant's index is the only record of the kind; kind() and the name
 * tables both depend on its order.
 */
#pragma once

// The beacon's errors. Display "<Variant>: <inner display>", debug "<Variant>(<inner debug>)".
//   BleAdvertiserError: BluezError ("BlueZ error: {}") | ParameterStoreError
//   MainError: ConfigurationError | ParameterStoreError | BleAdvertiserError

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "beaconhand/ble_error.hpp"
#include "parameter_store/store_error.hpp"
#include "shell/config.hpp"

namespace vardel::beaconhand {

class BleAdvertiserError {
 public:
  enum class Kind { BluezError, ParameterStoreError };

  static BleAdvertiserError bluez(BleError e) {
    return BleAdvertiserError(Value(std::in_place_index<0>, std::move(e)));
  }
  static BleAdvertiserError parameter_store(parameter_store::ParameterStoreError e) {
    return BleAdvertiserError(Value(std::in_place_index<1>, std::move(e)));
  }

  // The cast holds only while Kind and Value keep the same order: index 1 is ParameterStoreError
  // in both.
  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  std::string_view variant_name() const noexcept;
  // "BlueZ error: {}" or "ParameterStoreError: {}".
  std::string display() const;
  std::string debug() const;

 private:
  using Value = std::variant<BleError, parameter_store::ParameterStoreError>;
  explicit BleAdvertiserError(Value value) : value_(std::move(value)) {}
  Value value_;
};

class MainError {
 public:
  // Must keep the order of Value below, since kind() casts the index: 2 is BleAdvertiserError.
  enum class Kind { ConfigurationError, ParameterStoreError, BleAdvertiserError };

  static MainError configuration_error(shell::ConfigError e) {
    return MainError(Value(std::in_place_index<0>, std::move(e)));
  }
  static MainError parameter_store(parameter_store::ParameterStoreError e) {
    return MainError(Value(std::in_place_index<1>, std::move(e)));
  }
  static MainError advertiser(BleAdvertiserError e) { return MainError(Value(std::in_place_index<2>, std::move(e))); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  std::string_view variant_name() const noexcept;
  std::string display() const;
  std::string debug() const;

 private:
  using Value = std::variant<shell::ConfigError, parameter_store::ParameterStoreError, BleAdvertiserError>;
  explicit MainError(Value value) : value_(std::move(value)) {}
  Value value_;
};

}  // namespace vardel::beaconhand

// Parsing is inherited from the string_view formatter, so width and alignment specs apply to the
// display text.
template <>
struct fmt::formatter<vardel::beaconhand::BleAdvertiserError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vardel::beaconhand::BleAdvertiserError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
