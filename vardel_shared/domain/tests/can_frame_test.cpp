// labels: unit
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "domain/can_frame.hpp"
#include "numbers/saturating_cast.hpp"

using vardel::utils::CanError;
using vardel::utils::CanFrame;
using vardel::utils::CanId;
using vardel::utils::saturating_cast;

// Walks the nine legal lengths, 0 to 8. data() has to span just the n bytes given, while buffer()
// exposes all eight, so stale bytes past the length would show there.
TEST(CanFrame, LengthsUpToEightAreKeptAndTheRestOfTheBufferIsZero) {
  const auto id = *CanId::standard(0x10);
  for (std::size_t n = 0; n <= 8; ++n) {
    std::vector<std::uint8_t> bytes(n, 0xAB);
    auto frame = CanFrame::make(id, bytes);
    ASSERT_TRUE(frame.has_value()) << n;
    EXPECT_EQ(frame->dlc(), n);
    EXPECT_EQ(std::vector<std::uint8_t>(frame->data().begin(), frame->data().end()), bytes);
    for (std::size_t i = n; i < 8; ++i) EXPECT_EQ(frame->buffer()[i], 0) << n << " " << i;
  }
  // One byte past the limit is refused, not cut to eight.
  std::array<std::uint8_t, 9> nine{};
  EXPECT_FALSE(CanFrame::make(id, nine).has_value());
}

// Both identifiers carry 0x123, which is 291 in decimal, so only the kind can tell them apart, in
// the bare identifier and in a frame built from it.
TEST(CanFrame, IdentifierKindIsPartOfTheValue) {
  const auto s = *CanId::standard(0x123);
  const auto e = *CanId::extended(0x123);
  EXPECT_NE(s, e);
  EXPECT_NE(CanFrame::make(s, {})->id(), CanFrame::make(e, {})->id());
  EXPECT_EQ(s.debug(), "Standard(StandardId(291))");
  EXPECT_EQ(e.inner_debug(), "ExtendedId(291)");
}

// The largest 11-bit and 29-bit values pass, and one more fails.
TEST(CanFrame, IdentifierRanges) {
  EXPECT_TRUE(CanId::standard(0x7FF).has_value());
  EXPECT_FALSE(CanId::standard(0x800).has_value());
  EXPECT_TRUE(CanId::extended(0x1FFFFFFF).has_value());
  EXPECT_FALSE(CanId::extended(0x20000000).has_value());
}

TEST(CanError, DisplayTexts) {
  EXPECT_EQ(CanError::unknown_message_id(*CanId::standard(0x123)).to_string(),
            "UnknownMessageId(Standard(StandardId(291)))");
  // The number is printed in decimal: 0x18FF0001 is 419364865.
  EXPECT_EQ(CanError::unknown_message_id(*CanId::extended(0x18FF0001)).to_string(),
            "UnknownMessageId(Extended(ExtendedId(419364865)))");
  EXPECT_EQ(CanError::invalid_payload_size().to_string(), "InvalidPayloadSize");
  EXPECT_EQ(CanError::invalid_signal_value().to_string(), "InvalidSignalValue");
  EXPECT_EQ(CanError::invalid_multiplex_id().to_string(), "InvalidMultiplexId");
}

// A plain C++ cast of NaN or an out-of-range float is undefined, so these inputs need a fixed
// answer.
TEST(SaturatingCast, ClampsAndMapsNanToZero) {
  EXPECT_EQ(saturating_cast<std::int32_t>(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(saturating_cast<std::int32_t>(1e20f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-1e20f), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::uint16_t>(-3.7), 0);
  EXPECT_EQ(saturating_cast<std::uint16_t>(70000.0), 65535);
  // 9.3e18 lies just above the 64-bit maximum of about 9.22e18.
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  // In range, the fraction is dropped toward zero; rounding down would give -3.
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.9f), -2);
  EXPECT_EQ(saturating_cast<std::uint8_t>(std::numeric_limits<double>::infinity()), 255);
}
