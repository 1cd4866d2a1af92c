/*
 * Turns frames, identification texts and acknowledgements into the bytes of the SPI link and back.
 * The functions keep no state between calls and work on buffers their caller owns. encode_slot and
 * decode_slot mirror each other on one slot, which slot_of locates in a packet;
 * write_identification and read_identification do the same for the handshake's texts, which
 * compare_software then judges. Bytes must be final before put_checksum runs over them, because
 * checksum_matches recomputes the sum from the covered bytes.
 */
#include "mcu_comm/packet.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vardel::mcu_comm {

// Both sums wrap at 256, and s2 adds up the running s1, so the order of the bytes counts. Bytes 01
// 02 give s1 = 3 and s2 = 4, hence 0x0304, inverted to 0xFCFB; an empty span gives 0xFFFF.
std::uint16_t fletcher16_256(std::span<const std::uint8_t> bytes) noexcept {
  std::uint8_t s1 = 0;
  std::uint8_t s2 = 0;
  for (std::uint8_t b : bytes) {
    s1 = static_cast<std::uint8_t>(s1 + b);
    s2 = static_cast<std::uint8_t>(s2 + s1);
  }
  return static_cast<std::uint16_t>(~((s1 << 8) | s2));
}

// Low byte first, so 0xFCFB is stored as FB FC, while slot ids and the acknowledgement counter go
// high byte first.
void put_checksum(std::span<const std::uint8_t> covered, std::uint8_t* out) noexcept {
  const std::uint16_t sum = fletcher16_256(covered);
  out[0] = static_cast<std::uint8_t>(sum & 0xFF);
  out[1] = static_cast<std::uint8_t>(sum >> 8);
}

bool checksum_matches(std::span<const std::uint8_t> covered, const std::uint8_t* stored) noexcept {
  const std::uint16_t sum = fletcher16_256(covered);
  return stored[0] == (sum & 0xFF) && stored[1] == (sum >> 8);
}

std::string id_to_string(utils::CanId id) { return id.inner_debug(); }

void encode_slot(std::span<std::uint8_t, kSlotSize> slot, const ChannelFrame& frame) noexcept {
  const auto id = frame.frame.id();
  const std::uint32_t raw = id.is_extended() ? (id.raw() | kExtendedFlag) : id.raw();
  slot[0] = static_cast<std::uint8_t>(raw >> 24);
  slot[1] = static_cast<std::uint8_t>(raw >> 16);
  slot[2] = static_cast<std::uint8_t>(raw >> 8);
  slot[3] = static_cast<std::uint8_t>(raw);
  const auto data = frame.frame.data();
  // Channel in the top three bits, length in the low five: channel 2 with 8 bytes gives 0x48. A
  // size above 31 would spill into the channel bits.
  slot[kSlotLengthByte] = static_cast<std::uint8_t>(((frame.channel & kMaxChannel) << 5) | data.size());
  // Filled before the copy, so that a short frame leaves no bytes of an earlier one behind it.
  std::fill(slot.begin() + kSlotDataByte, slot.end(), kFill);
  std::copy(data.begin(), data.end(), slot.begin() + kSlotDataByte);
}

// An empty slot and one with an unusable length or id both give nothing; the caller cannot tell
// them apart.
std::optional<ChannelFrame> decode_slot(std::span<const std::uint8_t, kSlotSize> slot) noexcept {
  if (slot[0] == kFill && slot[1] == kFill && slot[2] == kFill && slot[3] == kFill) {
    return std::nullopt;
  }
  // Five bits can claim up to 31 bytes, so the length is checked before it sizes the subspan
  // below.
  const std::size_t length = slot[kSlotLengthByte] & 0x1F;
  if (length > utils::CanFrame::kMaxData) {
    return std::nullopt;
  }
  const std::uint32_t raw = (std::uint32_t{slot[0]} << 24) | (std::uint32_t{slot[1]} << 16) |
                            (std::uint32_t{slot[2]} << 8) | std::uint32_t{slot[3]};
  const auto id =
      (raw & kExtendedFlag) != 0 ? utils::CanId::extended(raw & ~kExtendedFlag) : utils::CanId::standard(raw);
  if (!id) {
    return std::nullopt;
  }
  auto frame = utils::CanFrame::make(*id, slot.subspan(kSlotDataByte, length));
  if (!frame) {
    return std::nullopt;
  }
  return ChannelFrame{*frame, static_cast<std::uint8_t>(slot[kSlotLengthByte] >> 5)};
}

// The index is not checked here: it must name a slot that lies within the packet.
std::span<std::uint8_t, kSlotSize> slot_of(Packet& packet, std::size_t index) noexcept {
  return std::span<std::uint8_t, kSlotSize>(packet.data() + kFirstSlotByte + index * kSlotSize, kSlotSize);
}

std::span<const std::uint8_t, kSlotSize> slot_of(const Packet& packet, std::size_t index) noexcept {
  return std::span<const std::uint8_t, kSlotSize>(packet.data() + kFirstSlotByte + index * kSlotSize, kSlotSize);
}

bool is_reset_announcement(const ChannelFrame& frame) noexcept {
  const auto id = frame.frame.id();
  return frame.channel == kMcuChannel && id.is_extended() && id.raw() == kResetAnnouncementId;
}

void write_identification(Packet& packet, std::uint8_t sync_state, std::string_view product,
                          std::string_view version) noexcept {
  packet[kTypeByte] = kTypeIdentification;
  packet[kSyncStateByte] = sync_state;
  // "product\0version", cut as a whole to the room there is, then the terminating NUL.
  std::size_t at = kIdentificationTextByte;
  // The limit leaves out the terminating NUL, which may therefore land on end itself.
  const std::size_t end = kIdentificationTextByte + kIdentificationTextMax;
  auto put = [&](std::string_view text) {
    for (char c : text) {
      if (at == end) return;
      packet[at++] = static_cast<std::uint8_t>(c);
    }
  };
  put(product);
  // The explicit length keeps the NUL; built from the literal alone, the view would be empty and
  // the two texts would run together.
  put(std::string_view("\0", 1));
  put(version);
  packet[at] = 0;
}

Identification read_identification(const Packet& packet) {
  const auto text =
      std::span<const std::uint8_t>(packet).subspan(kIdentificationTextByte, kPayloadEnd + 1 - kIdentificationTextByte);
  Identification id;
  id.sync_state = packet[kSyncStateByte];
  const auto nul = std::find(text.begin(), text.end(), std::uint8_t{0});
  id.product = utf8_lossy(std::span<const std::uint8_t>(text.begin(), nul));
  // Without a NUL the product takes the whole text and the version keeps its default.
  if (nul != text.end()) {
    const auto rest = std::span<const std::uint8_t>(nul + 1, text.end());
    const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    id.version = utf8_lossy(std::span<const std::uint8_t>(rest.begin(), end));
  }
  return id;
}

// A matching part is quoted once, a differing one as received != expected, for example "product:
// a, version: 1 != 2".
SoftwareComparison compare_software(const Identification& received, std::string_view product,
                                    std::string_view version) {
  SoftwareComparison result;
  const bool product_ok = received.product == product;
  const bool version_ok = received.version == version;
  result.matches = product_ok && version_ok;
  result.text = product_ok ? fmt::format("product: {}", received.product)
                           : fmt::format("product: {} != {}", received.product, product);
  result.text += version_ok ? fmt::format(", version: {}", received.version)
                            : fmt::format(", version: {} != {}", received.version, version);
  return result;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint8_t lo = 0x80;  // allowed range of the second byte
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < length; ++k) {
      if (i + k >= n) break;
      const std::uint8_t c = bytes[i + k];
      const std::uint8_t min = k == 1 ? lo : std::uint8_t{0x80};
      const std::uint8_t max = k == 1 ? hi : std::uint8_t{0xBF};
      if (c < min || c > max) break;
    }
    if (k == length) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
    } else {
      out += kReplacement;  // one replacement for the valid start of a broken sequence
    }
    // k counts the accepted bytes only, so the byte that broke the sequence is read again as a new
    // start: E2 82 41 gives one replacement, then "A".
    i += k;
  }
  return out;
}

// Bytes 4 and 5 are not written here but count in the checksum, so the caller must set them
// beforehand.
void write_ack(std::span<std::uint8_t, kAckSize> ack, std::uint8_t roll_count, std::uint16_t counter,
               std::uint8_t mask) noexcept {
  ack[0] = kTypeAck;
  ack[1] = roll_count;
  ack[2] = static_cast<std::uint8_t>(counter >> 8);
  ack[3] = static_cast<std::uint8_t>(counter);
  put_checksum(ack.first(6), ack.data() + 6);
  // Applied after the checksum: a mask of 0 leaves it valid, any other value makes
  // checksum_matches fail for these six bytes.
  ack[7] ^= mask;
}

}  // namespace vardel::mcu_comm
