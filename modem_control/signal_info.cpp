/*
 * Turns the modem manager's LTE signal texts into numbers and a coarse class. from_signal_lte
 * reads each text through parse_signal_float_safe and passes the RSSI to strength_summary. An
 * unreadable text becomes 99.0, which lies outside every band, so a missing RSSI ends up as
 * Unknown without a check of its own.
 */
#include "modem_control/signal_info.hpp"

#include "modem_control/text.hpp"
#include "reloadable_log/log.hpp"

namespace vardel::modem_control {

namespace {
constexpr const char* kSignalInfoTarget = "modem_control";
}  // namespace

std::string_view signal_strength_text(SignalStrength strength) noexcept {
  switch (strength) {
    case SignalStrength::Unknown:
      return "Unknown";
    case SignalStrength::Poor:
      return "Poor";
    case SignalStrength::Marginal:
      return "Marginal";
    case SignalStrength::Ok:
      return "Ok";
    case SignalStrength::Good:
      return "Good";
    case SignalStrength::Excellent:
      return "Excellent";
    case SignalStrength::Amazing:
      return "Amazing";
  }
  // Reached only by a value outside the enumerators.
  return "Unknown";
}

SignalStrength strength_summary(float rssi) noexcept {
  // The bands meet without gap or overlap: exactly -53 is Excellent, -67 is Good. A NaN fails
  // every comparison and falls through to Unknown.
  if (rssi > -53.0F && rssi < 0.0F) return SignalStrength::Amazing;
  if (rssi > -63.0F && rssi <= -53.0F) return SignalStrength::Excellent;
  if (rssi > -73.0F && rssi <= -63.0F) return SignalStrength::Good;
  if (rssi > -83.0F && rssi <= -73.0F) return SignalStrength::Ok;
  if (rssi > -93.0F && rssi <= -83.0F) return SignalStrength::Marginal;
  if (rssi > -109.0F && rssi <= -93.0F) return SignalStrength::Poor;
  return SignalStrength::Unknown;
}

float SignalInfo::parse_signal_float_safe(std::string_view text) {
  std::string_view inner = text;
  while (!inner.empty() && inner.front() == '"') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
  auto value = parse_f32(inner);
  if (!value) {
    // Logs the text as received, quotes included.
    LOG_DEBUG(kSignalInfoTarget, "Failed to parse signal: {}", text);
    return kNoSignalValue;
  }
  return *value;
}

SignalInfo SignalInfo::from_signal_lte(const mmcli::SignalLte& lte) {
  SignalInfo info;
  info.rssi = parse_signal_float_safe(lte.rssi);
  info.rsrp = parse_signal_float_safe(lte.rsrp);
  info.rsrq = parse_signal_float_safe(lte.rsrq);
  info.snr = parse_signal_float_safe(lte.snr);
  // Needs info.rssi set first; the other three values do not affect the class.
  info.strength = strength_summary(info.rssi);
  LOG_DEBUG(kSignalInfoTarget, "SignalInfo conversion success!");
  return info;
}

void SignalInfo::set_invalid() noexcept { *this = SignalInfo{}; }

}  // namespace vardel::modem_control
