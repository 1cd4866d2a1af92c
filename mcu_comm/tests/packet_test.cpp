// labels: unit spi_link
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mcu_comm/error.hpp"
#include "mcu_comm/packet.hpp"
#include "mcu_comm/settings.hpp"
#include "mcu_comm/token_bucket.hpp"

using namespace std::chrono_literals;
using namespace vardel::mcu_comm;
using vardel::utils::CanFrame;
using vardel::utils::CanId;

namespace {

using Slot = std::array<std::uint8_t, kSlotSize>;

// These tests check the packet format without a link, a thread or any waiting. Writers are
// compared with literal bytes, and readers are fed literal and malformed input, so a mistake made
// alike in both directions cannot cancel itself out. Where a test must show which bytes a writer
// leaves alone, the buffer is first filled with kFill. Error texts, settings and the token bucket
// are covered too; the bucket takes the time as an argument, so its test can jump ahead by
// seconds.
ChannelFrame frame(CanId id, std::vector<std::uint8_t> data, std::uint8_t channel) {
  return ChannelFrame{*CanFrame::make(id, data), channel};
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

TEST(Fletcher16, KnownValues) {
  // For 61 62 63 the running sum ends at 0x26 and the sum of sums at 0x4A, both modulo 256. The
  // complement of 0x264A is 0xD9B5.
  EXPECT_EQ(fletcher16_256(bytes("abc")), 0xD9B5);
  // With no input both sums stay zero, and their complement is 0xFFFF.
  EXPECT_EQ(fletcher16_256({}), 0xFFFF);
  std::array<std::uint8_t, 2> out{};
  const auto abc = bytes("abc");
  put_checksum(abc, out.data());
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xB5, 0xD9}));  // low byte first
  EXPECT_TRUE(checksum_matches(abc, out.data()));
  out[0] ^= 1;
  EXPECT_FALSE(checksum_matches(abc, out.data()));
  // Both sums wrap at 256.
  std::vector<std::uint8_t> ff(139, 0xFF);
  std::uint8_t s1 = 0, s2 = 0;
  for (auto b : ff) {
    s1 = static_cast<std::uint8_t>(s1 + b);
    s2 = static_cast<std::uint8_t>(s2 + s1);
  }
  EXPECT_EQ(fletcher16_256(ff), static_cast<std::uint16_t>(~((s1 << 8) | s2)));
}

// The identifier is stored high byte first. The fifth byte holds the channel in its top three bits
// and the length in the lower five, so channel 2 with 2 bytes gives 0x42. Unused data bytes are
// set to 0x01.
TEST(Slots, EncodingOfAStandardFrame) {
  Slot slot{};
  encode_slot(slot, frame(*CanId::standard(0x123), {0x01, 0x02}, 2));
  EXPECT_EQ(slot, (Slot{0x00, 0x00, 0x01, 0x23, 0x42, 0x01, 0x02, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}));
}

TEST(Slots, EncodingOfAnExtendedFrameRoundTrips) {
  Slot slot{};
  const auto f = frame(*CanId::extended(0x1E00F5F5), {1, 2, 3, 4, 5, 6, 7, 8}, 7);
  encode_slot(slot, f);
  // The top bit marks an extended identifier, turning 0x1E into 0x9E. Channel 7 with 8 bytes gives
  // 0xE0 + 8 = 0xE8.
  EXPECT_EQ(slot, (Slot{0x9E, 0x00, 0xF5, 0xF5, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(decode_slot(slot), f);
  EXPECT_TRUE(is_reset_announcement(f));
  EXPECT_FALSE(is_reset_announcement(frame(*CanId::extended(0x1E00F5F5), {}, 3)));
  EXPECT_FALSE(is_reset_announcement(frame(*CanId::standard(0x75), {}, 7)));
}

TEST(Slots, DecodingKeepsOnlyWellFormedSlots) {
  struct Case {
    const char* what;
    Slot slot;
    std::optional<ChannelFrame> expected;
  };
  // Four fill bytes read as the identifier 0x01010101 without the extended bit, which is beyond
  // the 11 bits of a standard one, so an empty slot cannot hide a real frame. The limits are tried
  // from both sides: 0x7FF and 0x800 for standard identifiers, 0x1FFFFFFF and 0x20000000 for
  // extended ones. Identifier 0 is valid.
  const Case cases[] = {
      {"empty slot", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, std::nullopt},
      {"empty identifier, rest not", {1, 1, 1, 1, 0x22, 9, 9, 1, 1, 1, 1, 1, 1}, std::nullopt},
      {"length 9", {0, 0, 0x01, 0x23, 0x49, 1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt},
      {"length 31", {0, 0, 0x01, 0x23, 0x1F, 1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt},
      {"standard 0x800", {0, 0, 0x08, 0x00, 0x40, 1, 1, 1, 1, 1, 1, 1, 1}, std::nullopt},
      {"extended 0x20000000", {0xA0, 0, 0, 0, 0x40, 1, 1, 1, 1, 1, 1, 1, 1}, std::nullopt},
      {"standard 0x7FF, length 0",
       {0, 0, 0x07, 0xFF, 0x20, 1, 1, 1, 1, 1, 1, 1, 1},
       frame(*CanId::standard(0x7FF), {}, 1)},
      {"extended 0x1FFFFFFF, channel 3",
       {0x9F, 0xFF, 0xFF, 0xFF, 0x63, 0xAA, 0xBB, 0xCC, 1, 1, 1, 1, 1},
       frame(*CanId::extended(0x1FFFFFFF), {0xAA, 0xBB, 0xCC}, 3)},
      {"extended 0", {0x80, 0, 0, 0, 0x00, 1, 1, 1, 1, 1, 1, 1, 1}, frame(*CanId::extended(0), {}, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_slot(c.slot), c.expected) << c.what;
  }
}

TEST(Identification, WrittenAndReadBack) {
  Packet packet{};
  packet.fill(kFill);
  write_identification(packet, 1, "korvalin", "2026.3.1");
  EXPECT_EQ(packet[0], kTypeIdentification);
  EXPECT_EQ(packet[1], 1);
  // The literal is split because a digit straight after \0 would be read as part of the octal
  // escape.
  static constexpr char kText[] =
      "korvalin\0"
      "2026.3.1";
  // The size is needed because the text contains a NUL; subtracting one drops the literal's own
  // terminator and leaves 8 + 1 + 8 = 17 bytes.
  const std::string expected(kText, sizeof kText - 1);
  EXPECT_EQ(std::string(packet.begin() + 2, packet.begin() + 19), expected);
  EXPECT_EQ(packet[19], 0);
  // Everything between the closing NUL and byte 136 has to keep its fill.
  EXPECT_TRUE(std::all_of(packet.begin() + 20, packet.begin() + 136, [](auto b) { return b == kFill; }));
  const auto id = read_identification(packet);
  EXPECT_EQ(id.sync_state, 1);
  EXPECT_EQ(id.product, "korvalin");
  EXPECT_EQ(id.version, "2026.3.1");
}

TEST(Identification, LongTextIsCutAt133BytesAndEndsWithANulAtByte135) {
  Packet packet{};
  packet.fill(kFill);
  const std::string version(200, 'v');
  write_identification(packet, 0, "korvalin", version);
  EXPECT_EQ(packet[135], 0);
  EXPECT_EQ(packet[134], 'v');
  EXPECT_EQ(packet[136], kFill);  // the roll count's byte is not touched
  const auto id = read_identification(packet);
  EXPECT_EQ(id.product, "korvalin");
  // The product and its NUL take 9 of the 133 bytes, so 124 bytes of the version survive.
  EXPECT_EQ(id.version, std::string(133 - 9, 'v'));
}

// The reader has to stop at byte 135 by itself, since nothing in the received bytes is sure to end
// the text.
TEST(Identification, ReadingCopesWithMissingTerminators) {
  Packet packet{};
  packet.fill('p');
  packet[1] = 2;
  auto id = read_identification(packet);
  EXPECT_EQ(id.product, std::string(134, 'p'));  // no NUL: all 134 bytes, no version
  EXPECT_EQ(id.version, "");
  packet[10] = 0;  // product "pppppppp", version up to byte 135 without a NUL
  id = read_identification(packet);
  EXPECT_EQ(id.product, std::string(8, 'p'));
  // The version starts after the NUL at byte 10 and runs from byte 11 to byte 135, which makes 125
  // bytes.
  EXPECT_EQ(id.version, std::string(125, 'p'));
  packet[2] = 0xFF;  // invalid UTF-8 is replaced, not refused
  id = read_identification(packet);
  EXPECT_EQ(id.product, "\xEF\xBF\xBD" + std::string(7, 'p'));
}

// A field that differs is shown as the MCU's value, then "!=", then the expected one; an equal
// field is shown once. Both fields have to agree for a match.
TEST(Identification, SoftwareComparisonTexts) {
  const Identification same{0, "korvalin", "2026.3.1"};
  auto c = compare_software(same, "korvalin", "2026.3.1");
  EXPECT_TRUE(c.matches);
  EXPECT_EQ(c.text, "product: korvalin, version: 2026.3.1");
  c = compare_software(Identification{0, "korvalin", "2025.9.0"}, "korvalin", "2026.3.1");
  EXPECT_FALSE(c.matches);
  EXPECT_EQ(c.text, "product: korvalin, version: 2025.9.0 != 2026.3.1");
  c = compare_software(Identification{0, "other", "2026.3.1"}, "korvalin", "2026.3.1");
  EXPECT_FALSE(c.matches);
  EXPECT_EQ(c.text, "product: other != korvalin, version: 2026.3.1");
}

TEST(Utf8Lossy, ReplacesEachBrokenSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A sequence that starts validly but is cut short gives one replacement for all its bytes. Where
  // the second byte is not allowed after the first, each byte is replaced separately. Literals are
  // split after a hex escape when the next character could be read as another hex digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\x80"
       "b",
       "a" + r + "b"},
      {"\xC3", r},      // cut short at the end
      {"\xE2\x82", r},  // valid start of a 3-byte sequence: one replacement
      {"\xE2\x82"
       "x",
       r + "x"},
      {"\xED\xA0\x80", r + r + r},          // a surrogate: each byte on its own
      {"\xC0\xAF", r + r},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    const auto in = bytes(c.in);
    EXPECT_EQ(utf8_lossy(in), c.out) << c.in;
  }
}

TEST(Ack, LayoutAndMask) {
  std::array<std::uint8_t, kAckSize> ack{};
  // write_ack leaves bytes 4 and 5 alone, but its checksum covers them, so they must have their
  // final values before the call.
  ack.fill(kFill);
  write_ack(ack, 7, 0x1234, 0);
  EXPECT_EQ(ack[0], kTypeAck);
  EXPECT_EQ(ack[1], 7);
  EXPECT_EQ(ack[2], 0x12);
  EXPECT_EQ(ack[3], 0x34);
  EXPECT_EQ(ack[4], kFill);
  EXPECT_EQ(ack[5], kFill);
  EXPECT_TRUE(checksum_matches(std::span(ack).first(6), ack.data() + 6));
  auto masked = ack;
  write_ack(masked, 7, 0x1234, kAckMask);
  EXPECT_EQ(masked[6], ack[6]);
  // The mask changes only the last checksum byte, so a masked acknowledgement no longer passes the
  // plain checksum test.
  EXPECT_EQ(masked[7], ack[7] ^ kAckMask);
  EXPECT_NE(kAckMask, 0);  // a zero mask would let an echo of our own acknowledgement pass
}

TEST(McuError, DisplayAndDebugTexts) {
  EXPECT_EQ(McuError::boot_sync_error().to_string(), "BootSyncError");
  EXPECT_EQ(McuError::boot_sync_error().debug(), "BootSyncError");
  const auto io = McuError::io_error(std::make_error_code(std::errc::connection_reset));
  // The message is taken from the standard library because its wording differs between platforms.
  EXPECT_EQ(io.to_string(), "IoError: " + std::make_error_code(std::errc::connection_reset).message());
  EXPECT_EQ(io.debug(), "IoError(" + std::make_error_code(std::errc::connection_reset).message() + ")");
  EXPECT_EQ(McuError::recv_error("channel closed").to_string(), "RecvError: channel closed");
  EXPECT_EQ(McuError::fmt_error("bad").to_string(), "FmtError: bad");
}

TEST(IdToString, KindAndDecimalValue) {
  // The value is printed in decimal: 0x123 is 256 + 32 + 3 = 291.
  EXPECT_EQ(id_to_string(*CanId::standard(0x123)), "StandardId(291)");
  EXPECT_EQ(id_to_string(*CanId::extended(0x1E00F5F5)), "ExtendedId(503379445)");
}

TEST(Settings, DefaultsAndValidation) {
  const McuCommSettings defaults;
  EXPECT_EQ(defaults.spi_device_path, "/dev/spidev3.0");
  EXPECT_EQ(defaults.spi_speed_hz, 4000000u);
  EXPECT_EQ(defaults.spi_buffer_hz, 1000u);
  EXPECT_EQ(defaults.spi_realtime_us, 300u);
  EXPECT_EQ(defaults.spi_sleep_us, 100u);
  EXPECT_EQ(defaults.spi_ack_timeout_us, 1000000u);
  EXPECT_TRUE(validate(defaults).has_value());
  auto zero = defaults;
  zero.spi_buffer_hz = 0;
  const auto refused = validate(zero);
  ASSERT_FALSE(refused.has_value());
  // The text has to name the setting, so that whoever reads the error knows which value to change.
  EXPECT_NE(refused.error().to_string().find("spi_buffer_hz"), std::string::npos);
  auto odd = defaults;  // accepted: the link copes (no deadline scheduling, pacing by the minimum sleep)
  // At this rate the period is a quarter of a nanosecond, less than the clock's durations can
  // express.
  odd.spi_buffer_hz = 4000000000u;
  odd.spi_sleep_us = 4000000000u;
  odd.spi_realtime_us = 0;
  EXPECT_TRUE(validate(odd).has_value());
}

TEST(TokenBucket, BurstOfFiveThenOneEvery130Ms) {
  const auto t0 = std::chrono::steady_clock::now();
  TokenBucket bucket(5, 130ms, t0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bucket.take(t0), 0ns) << i;
  // The sixth take borrows a token that is not there yet and returns how long the caller must wait
  // for it.
  EXPECT_EQ(bucket.take(t0), 130ms);
  // The caller waited for that token; the next one is another 130 ms away.
  EXPECT_EQ(bucket.take(t0 + 130ms), 130ms);
  // A quiet second fills the bucket again, but never beyond five.
  const auto later = t0 + 2s;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bucket.take(later), 0ns) << i;
  EXPECT_EQ(bucket.take(later), 130ms);
  // Tokens come back one per interval.
  const auto refill = later + 130ms * 3;
  // Three intervals bring three tokens, but the first repays the one borrowed just above. Two are
  // left to take at once, and the next take has to wait.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(bucket.take(refill), 0ns) << i;
  EXPECT_GT(bucket.take(refill), 0ns);
}
