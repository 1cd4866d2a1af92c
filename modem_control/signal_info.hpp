#pragma once

// SignalInfo: the modem's LTE signal values and their coarse class. Pure: no Asio.

#include <string_view>

#include "modem_control/mmcli_records.hpp"

namespace vardel::modem_control {

enum class SignalStrength { Unknown, Poor, Marginal, Ok, Good, Excellent, Amazing };

// "Unknown", "Poor", ..., "Amazing": the text the status program publishes.
std::string_view signal_strength_text(SignalStrength strength) noexcept;

// The class of an RSSI in dBm (bounds exact, checked from the top): Amazing above -53 and below 0,
// Excellent above -63, Good above -73, Ok above -83, Marginal above -93, Poor above -109; every
// other value (0 and above, -109 and below, not a number) is Unknown.
SignalStrength strength_summary(float rssi) noexcept;

// The value that stands for "no reading".
inline constexpr float kNoSignalValue = 99.0F;

struct SignalInfo {
  float rsrp = kNoSignalValue;
  float rssi = kNoSignalValue;
  float rsrq = kNoSignalValue;
  float snr = kNoSignalValue;
  SignalStrength strength = SignalStrength::Unknown;

  bool operator==(const SignalInfo&) const = default;

  // The four LTE values read with parse_signal_float_safe, and the class of the RSSI.
  static SignalInfo from_signal_lte(const mmcli::SignalLte& lte);
  // The text without double quotes at either end as an f32; 99.0 (DEBUG "Failed to parse signal:
  // {}") when it is no finite number.
  static float parse_signal_float_safe(std::string_view text);
  // Every value 99.0, class Unknown.
  void set_invalid() noexcept;
};

}  // namespace vardel::modem_control
