#pragma once

// The error of our BLE advertising layer: what failed, in words (a D-Bus error name and message, or
// the layer's own reason).

#include <string>

#include <fmt/format.h>

namespace vardel::beaconhand {

struct BleError {
  std::string message;

  std::string display() const { return message; }
  std::string debug() const;  // the message in double quotes, escaped
  bool operator==(const BleError&) const = default;
};

}  // namespace vardel::beaconhand

template <>
struct fmt::formatter<vardel::beaconhand::BleError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vardel::beaconhand::BleError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
