#pragma once

// The beacon's 12 bytes: a fixed tag, the weight in whole pounds and a number made from the serial's
// digits, multi-byte fields little-endian. Pure: no I/O, no Asio.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vardel::beaconhand {

using Payload = std::array<std::uint8_t, 12>;

// The first four bytes of every payload.
inline constexpr std::array<std::uint8_t, 4> kPayloadTag{0x29, 0xDC, 0x6B, 0x0D};

// Kilograms to pounds, multiplied in f32 (the float nearest 2.20462, not 2.2046226).
inline constexpr float kPoundsFactor = 2.20462f;

// The ASCII digits of the serial, in order, left-aligned in nine characters: cut to nine, or filled
// with '0' on the right ("42" gives "420000000"; no digit gives "000000000").
std::string extract_serial_number(std::string_view serial);

// Tag, the weight truncated toward zero to i32 (saturating, NaN 0), then the nine-digit serial as
// u32. `weight_pounds` is WEIGHT_EMA times kPoundsFactor.
Payload build_payload(std::string_view serial, float weight_pounds);

// "[41, 220, ...]": the bytes as decimal values, for the log.
std::string payload_text(const Payload& payload);

}  // namespace vardel::beaconhand
