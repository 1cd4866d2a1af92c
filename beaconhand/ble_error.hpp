#pragma once

// The error of our BLE advertising layer: what failed, in words (a D-Bus error name and message, or
// the layer's own reason). What a peer wrote is quoted as a short preview.

#include <string>

#include <fmt/format.h>

namespace vardel::beaconhand {

struct BleError {
  std::string message;
  // What kind of failure it is, for telling a repeat from news: the D-Bus error name of a peer's
  // answer (its message may change each time); empty when the message says it all.
  std::string cause = {};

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
