/*
 * Turns a weight into what each display model takes: text cut into CAN frames for one, a single
 * integer record for the other. On the Dorrow path format_weight_data picks the notation and
 * dorrow_messages splits the result; on the Kelvane path kelvane_message scales the float and has
 * encode_kelvane_weight round it. Nothing here keeps state or sends, so the channel and the timing
 * are the caller's concern.
 */
#include "rigbridge/digital_display/display.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

namespace vardel::rigbridge::digital_display {

namespace cm = can_messages;
using K = cm::MessageKind;

namespace {

// The fewest significant digits that read back as `w`, written out in full: no exponent, and no point
// when the value is whole. Fixed notation alone would print every digit of the float's exact value
// (123456790f as 123456792), so the digits come from the shortest scientific form and the point is
// placed by its exponent, with zeros filling up to it.
std::string shortest(float w) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, w, std::chars_format::scientific);
  if (ec != std::errc{}) return "0";
  const std::string_view form(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = form.find('e');
  if (e == std::string_view::npos) return std::string(form);  // inf, nan
  std::string text;
  std::string_view mantissa = form.substr(0, e);
  if (mantissa.starts_with('-')) {
    text += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view power = form.substr(e + 1);
  // from_chars takes a minus sign but not a plus, so the plus of "e+03" has to be stepped over.
  const char* first = power.data() + (power.starts_with('+') ? 1 : 0);
  std::from_chars(first, power.data() + power.size(), exponent);
  // Scientific form has one digit before its point: 1.5205e+03 gives digits 15205 and whole 4,
  // hence 1520.5. With 1.5e-05 whole is -4, so four zeros follow "0." and the text is 0.000015.
  const int whole = exponent + 1;  // digits before the point
  if (whole <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-whole), '0');
    text += digits;
  } else if (static_cast<std::size_t>(whole) >= digits.size()) {
    text += digits;
    text.append(static_cast<std::size_t>(whole) - digits.size(), '0');
  } else {
    text += digits.substr(0, static_cast<std::size_t>(whole));
    text += '.';
    text += digits.substr(static_cast<std::size_t>(whole));
  }
  return text;
}

std::string with_decimals(float w, int decimals) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, w, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return "0";
  return std::string(buffer, end);
}

std::size_t without_point(const std::string& text) {
  return text.size() - static_cast<std::size_t>(std::count(text.begin(), text.end(), '.'));
}

}  // namespace

std::string format_weight_data(utils::DisplayUnit unit, float w) {
  if (!utils::is_displayed_as_decimal(unit)) return shortest(w);
  std::string text;
  int decimals = 3;
  // Each pass formats `w` afresh, so rounding does not build up. 123456.75 starts as 123456.750,
  // nine characters besides the point, and fits with two decimals. A minus sign counts too. 1e10
  // fits at no setting and leaves the loop at zero decimals in its shortest form.
  for (;;) {
    text = decimals > 0 ? with_decimals(w, decimals) : shortest(w);
    if (decimals == 0 || without_point(text) <= 8) break;
    --decimals;
  }
  // Zeros are trimmed only behind a point; otherwise 10000000000 would shrink to 1.
  if (text.find('.') != std::string::npos) {
    while (text.ends_with('0')) text.pop_back();
    if (text.ends_with('.')) text.pop_back();
  }
  return text;
}

std::vector<cm::Messages> dorrow_messages(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::vector<cm::Messages> out;
  if (text.size() <= 8) {
    out.push_back(cm::Messages::make<K::DigitalDisplay>({.ascii = *cm::Seq8::from({bytes, text.size()})}));
    return out;
  }
  // Division rounded up: nine bytes give (9 + 6) / 7 = 2 packets.
  const std::size_t packets = (text.size() + 6) / 7;
  cm::DigitalDisplayBamHeader header{};
  header.od_dummy = 13;
  header.message_length = static_cast<std::uint16_t>(text.size());
  header.packets = static_cast<std::uint8_t>(packets);
  header.reserved = 0xFF;
  header.pgn = kBamPgn;
  out.push_back(cm::Messages::make<K::DigitalDisplayBamHeader>(header));
  for (std::size_t p = 0; p < packets; ++p) {
    std::uint64_t data = 0;
    for (std::size_t i = 0; i < 7 && p * 7 + i < text.size(); ++i) {
      // The first character takes the lowest byte. In a short last packet the upper bytes stay
      // zero, and message_length tells how many are text.
      data |= static_cast<std::uint64_t>(bytes[p * 7 + i]) << (8 * i);
    }
    out.push_back(cm::Messages::make<K::DigitalDisplayBamData>(
        {.sequence_number = static_cast<std::uint8_t>(p + 1), .data = data}));
  }
  return out;
}

std::uint32_t encode_kelvane_weight(float w) noexcept {
  // These values must go before the cast, since converting a value outside the target's range is
  // undefined. -0 is not below zero, so it passes and becomes 0.
  if (std::isnan(w) || std::isinf(w) || w < 0.0F) return 0xFFFFFFFFU;
  const double rounded = std::round(static_cast<double>(w));
  if (rounded >= 4294967295.0) return 0xFFFFFFFFU;
  return static_cast<std::uint32_t>(rounded);
}

cm::Messages kelvane_message(float shown, utils::DisplayUnit unit, std::uint8_t display_type) {
  float w = shown;
  // Scaling comes before rounding, which keeps three decimals: 12.345 is sent as 12345.
  if (utils::is_displayed_as_decimal(unit)) w = w * 1000.0F;
  std::uint8_t code = static_cast<std::uint8_t>(std::to_underlying(unit));
  if (unit == utils::DisplayUnit::Sacks) code = 0;
  cm::BroadcastWeightMovingAvg record{};
  record.weight = encode_kelvane_weight(w);
  record.unit = code;
  record.display_type = display_type;
  record.reserved = 0xFFFF;
  return cm::Messages::make<K::BroadcastWeightMovingAvg>(record);
}

}  // namespace vardel::rigbridge::digital_display
