/*
 * Packs the serial's digits and the weight into fixed byte positions, so equal inputs give equal
 * payloads, and prints the bytes for the log.
 */
#include "beaconhand/payload.hpp"

#include <charconv>

#include "numbers/saturating_cast.hpp"

namespace vardel::beaconhand {

namespace {

constexpr std::size_t kSerialDigits = 9;

// Lowest byte first whatever the host's byte order: 2204 is 0x089C and becomes 9C 08 00 00. The
// caller must keep at + 4 within the 12 bytes, as operator[] need not check.
void put_le32(Payload& out, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::string extract_serial_number(std::string_view serial) {
  std::string digits;
  for (char c : serial) {
    if (digits.size() == kSerialDigits) break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  digits.resize(kSerialDigits, '0');
  return digits;
}

Payload build_payload(std::string_view serial, float weight_pounds) {
  const std::string digits = extract_serial_number(serial);
  std::uint32_t number = 0;
  // Nine decimal digits always fit u32; a failed parse would give 0 all the same.
  if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc()) number = 0;
  Payload out{};
  for (std::size_t i = 0; i < kPayloadTag.size(); ++i) out[i] = kPayloadTag[i];
  // The cast to unsigned keeps the two's complement bits, so -1 goes out as FF FF FF FF.
  put_le32(out, 4, static_cast<std::uint32_t>(utils::saturating_cast<std::int32_t>(weight_pounds)));
  put_le32(out, 8, number);
  return out;
}

std::string payload_text(const Payload& payload) {
  std::string out = "[";
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(payload[i]);
  }
  out += ']';
  return out;
}

}  // namespace vardel::beaconhand
