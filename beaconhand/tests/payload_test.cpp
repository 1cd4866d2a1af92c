// labels: unit beaconhand
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "beaconhand/payload.hpp"

using namespace vardel::beaconhand;

namespace {

// Rebuilds a 32-bit value from four bytes, lowest first, whatever the host's byte order: 9C 08 00
// 00 gives 0x089C, 2204. The caller keeps at + 3 inside the payload.
std::uint32_t le32(const Payload& p, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[at + i]) << (8 * i);
  return v;
}

// `digits` is the serial's ASCII digits, cut to nine or filled with zeros on the right: "42"
// becomes 420000000, and "AB-1234567890" loses its last digit. `bytes` is that number in
// little-endian order.
struct SerialCase {
  std::string serial;
  std::string digits;
  std::array<std::uint8_t, 4> bytes;
};

struct WeightCase {
  float kilograms;
  std::int32_t pounds;
  std::array<std::uint8_t, 4> bytes;
};

}  // namespace

TEST(BeaconPayload, SerialDigitsAndBytes) {
  const SerialCase cases[] = {
      {"AB-1234567890", "123456789", {0x15, 0xCD, 0x5B, 0x07}},
      {"42", "420000000", {0x00, 0xB1, 0x08, 0x19}},
      {"0012", "001200000", {0x80, 0x4F, 0x12, 0x00}},
      {"", "000000000", {0, 0, 0, 0}},
      {"ABC", "000000000", {0, 0, 0, 0}},
      // Arabic-Indic and full-width digits are not ASCII digits.
      {"\u0661\u0662\u0663\uFF14\uFF15", "000000000", {0, 0, 0, 0}},
      {"1\u06622", "120000000", {0x00, 0x0E, 0x27, 0x07}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(extract_serial_number(c.serial), c.digits);
    const Payload p = build_payload(c.serial, 0.0f);
    EXPECT_EQ((std::array<std::uint8_t, 4>{p[8], p[9], p[10], p[11]}), c.bytes);
    // std::stoul reads base 10, so the leading zeros of "001200000" don't make it octal: it is
    // 1200000.
    EXPECT_EQ(le32(p, 8), std::stoul(c.digits));
  }
}

TEST(BeaconPayload, WeightTruncatesAndSaturatesInF32) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Truncation goes toward zero: -5 kg is about -11.02 lb and gives -11, where rounding down would
  // give -12. NaN gives 0, and values beyond int32 stop at its limits.
  const WeightCase cases[] = {
      {1000.0f, 2204, {0x9C, 0x08, 0x00, 0x00}},
      {453.592f, 999, {0xE7, 0x03, 0x00, 0x00}},  // 999.99..., truncated, not rounded
      {-5.0f, -11, {0xF5, 0xFF, 0xFF, 0xFF}},
      {0.4f, 0, {0, 0, 0, 0}},
      {-0.4f, 0, {0, 0, 0, 0}},
      {nan, 0, {0, 0, 0, 0}},
      {1e10f, 2147483647, {0xFF, 0xFF, 0xFF, 0x7F}},
      {-1e10f, -2147483647 - 1, {0x00, 0x00, 0x00, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kilograms);
    const Payload p = build_payload("42", c.kilograms * kPoundsFactor);
    EXPECT_EQ((std::array<std::uint8_t, 4>{p[4], p[5], p[6], p[7]}), c.bytes);
    // The cast restores the sign: 0xFFFFFFF5 reads as -11.
    EXPECT_EQ(static_cast<std::int32_t>(le32(p, 4)), c.pounds);
  }
}

TEST(BeaconPayload, FactorIsTheF32NearestTheShortConstant) {
  // 2.20462 as f32, not 2.2046226 (which would make 453.592 kg 1000 lb).
  EXPECT_EQ(kPoundsFactor, static_cast<float>(2.20462));
  EXPECT_NE(kPoundsFactor, static_cast<float>(2.2046226));
}

// Pins the layout as a whole, including the first four bytes, which the other tests leave
// unchecked; weight starts at byte 4, serial at byte 8.
TEST(BeaconPayload, WholePayloadAndItsLogText) {
  const Payload p = build_payload("42", 1000.0f * kPoundsFactor);
  const Payload expected{0x29, 0xDC, 0x6B, 0x0D, 0x9C, 0x08, 0x00, 0x00, 0x00, 0xB1, 0x08, 0x19};
  EXPECT_EQ(p, expected);
  EXPECT_EQ(payload_text(p), "[41, 220, 107, 13, 156, 8, 0, 0, 0, 177, 8, 25]");
}
