#pragma once

// The byte layout of the SPI link, shared by the exchange loop and the simulated MCU of the tests.
// Pure functions on fixed buffers: no I/O, no clock, no allocation except the texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mcu_comm/channel_frame.hpp"
#include "domain/can_frame.hpp"

namespace vardel::mcu_comm {

// Packet: type, 135 payload bytes, roll count, checksum (low byte first).
inline constexpr std::size_t kPacketSize = 139;
inline constexpr std::size_t kTypeByte = 0;
inline constexpr std::size_t kRollCountByte = 136;
inline constexpr std::size_t kChecksumByte = 137;  // and 138
inline constexpr std::size_t kPayloadEnd = 135;    // last payload byte
inline constexpr std::uint8_t kFill = 0x01;        // unused bytes, empty slots

inline constexpr std::uint8_t kTypeAck = 0xEA;
inline constexpr std::uint8_t kTypeIdentification = 0xEB;
inline constexpr std::uint8_t kTypeFrames = 0xEC;

// Frames packet: ten slots of 13 bytes from byte 1.
inline constexpr std::size_t kSlotCount = 10;
inline constexpr std::size_t kSlotSize = 13;
inline constexpr std::size_t kFirstSlotByte = 1;
inline constexpr std::size_t kSlotLengthByte = 4;
inline constexpr std::size_t kSlotDataByte = 5;
inline constexpr std::uint32_t kExtendedFlag = 0x80000000;

// Identification packet: sync state at byte 1, then "product\0version" cut to 133 bytes, then NUL.
inline constexpr std::size_t kSyncStateByte = 1;
inline constexpr std::size_t kIdentificationTextByte = 2;
inline constexpr std::size_t kIdentificationTextMax = 133;

// Acknowledgement: 8 bytes, exchanged after every packet. The controller builds its own in the last
// 8 bytes of its transmit buffer.
inline constexpr std::size_t kAckSize = 8;
inline constexpr std::size_t kAckOffset = kPacketSize - kAckSize;  // 131

// The firmware sends the second checksum byte of its acknowledgement XORed with this mask, so that
// an acknowledgement can never be mistaken for a stale echo of the controller's own. The controller's
// acknowledgements carry no mask. Both ends must use the same value.
inline constexpr std::uint8_t kAckMask = 0x5A;

// The MCU announces its own reset with this frame on channel 7 (on the wire 9E 00 F5 F5).
inline constexpr std::uint32_t kResetAnnouncementId = 0x1E00F5F5;

// Sync states of the identification handshake.
inline constexpr std::uint8_t kSyncStart = 0;
inline constexpr std::uint8_t kSyncSeen = 1;
inline constexpr std::uint8_t kSyncDone = 2;

using Packet = std::array<std::uint8_t, kPacketSize>;

// Two 8-bit running sums (s1 += byte, s2 += s1, both mod 256); the complement of s1 * 256 + s2.
std::uint16_t fletcher16_256(std::span<const std::uint8_t> bytes) noexcept;

// Writes the checksum of `covered` into the two bytes at `out`, low byte first.
void put_checksum(std::span<const std::uint8_t> covered, std::uint8_t* out) noexcept;
// Whether the two bytes at `stored` hold the checksum of `covered`, low byte first.
bool checksum_matches(std::span<const std::uint8_t> covered, const std::uint8_t* stored) noexcept;

// "StandardId(291)" / "ExtendedId(4660)".
std::string id_to_string(utils::CanId id);

// Writes one frame into a 13-byte slot: identifier (big-endian, bit 31 for extended), then
// channel << 5 | length, then the data bytes; the rest of the slot is 0x01. The channel must be 0..7.
void encode_slot(std::span<std::uint8_t, kSlotSize> slot, const ChannelFrame& frame) noexcept;

// The frame in a received slot, or nothing for an empty slot (identifier bytes 01 01 01 01), a length
// above 8 or an identifier out of range.
std::optional<ChannelFrame> decode_slot(std::span<const std::uint8_t, kSlotSize> slot) noexcept;

std::span<std::uint8_t, kSlotSize> slot_of(Packet& packet, std::size_t index) noexcept;
std::span<const std::uint8_t, kSlotSize> slot_of(const Packet& packet, std::size_t index) noexcept;

bool is_reset_announcement(const ChannelFrame& frame) noexcept;

// Writes type 0xEB, the sync state and the identification text into bytes 0 to 135 of a packet
// that is already filled with 0x01 (roll count and checksum are the caller's).
void write_identification(Packet& packet, std::uint8_t sync_state, std::string_view product,
                          std::string_view version) noexcept;

struct Identification {
  std::uint8_t sync_state = 0;
  std::string product;
  std::string version;
};

// The sync state, product word and version text of an identification packet, decoded as UTF-8 with
// invalid sequences replaced.
Identification read_identification(const Packet& packet);

// "product: korvalin, version: 1.2" or with " != expected" after each part that differs.
struct SoftwareComparison {
  bool matches = false;
  std::string text;
};
SoftwareComparison compare_software(const Identification& received, std::string_view product, std::string_view version);

// UTF-8 with every invalid sequence replaced by U+FFFD (maximal subparts, as the Unicode standard
// recommends).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Bytes 0 to 3 and 6 to 7 of an acknowledgement; bytes 4 and 5 are left as they are. `mask` is XORed
// into byte 7 (0 for the controller's, kAckMask for the firmware's).
void write_ack(std::span<std::uint8_t, kAckSize> ack, std::uint8_t roll_count, std::uint16_t counter,
               std::uint8_t mask) noexcept;

}  // namespace vardel::mcu_comm
