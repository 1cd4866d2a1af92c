#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vardel::utils {

enum class CanIdKind : std::uint8_t { Standard, Extended };

// An 11-bit standard or 29-bit extended identifier. The kind is part of the value: standard 0x123
// and extended 0x123 name different messages.
class CanId {
 public:
  static constexpr std::uint32_t kStandardMax = 0x7FF;
  static constexpr std::uint32_t kExtendedMax = 0x1FFFFFFF;

  static constexpr std::optional<CanId> standard(std::uint32_t raw) noexcept {
    if (raw > kStandardMax) return std::nullopt;
    return CanId{CanIdKind::Standard, raw};
  }
  static constexpr std::optional<CanId> extended(std::uint32_t raw) noexcept {
    if (raw > kExtendedMax) return std::nullopt;
    return CanId{CanIdKind::Extended, raw};
  }

  constexpr CanIdKind kind() const noexcept { return kind_; }
  constexpr std::uint32_t raw() const noexcept { return raw_; }
  constexpr bool is_extended() const noexcept { return kind_ == CanIdKind::Extended; }

  constexpr bool operator==(const CanId&) const noexcept = default;

  // "StandardId(291)" / "ExtendedId(4660)": the identifier's own debug form.
  std::string inner_debug() const;
  // "Standard(StandardId(291))" / "Extended(ExtendedId(4660))": the debug form of the tagged value.
  std::string debug() const;

 private:
  constexpr CanId(CanIdKind kind, std::uint32_t raw) noexcept : kind_(kind), raw_(raw) {}
  CanIdKind kind_;
  std::uint32_t raw_;
};

class CanFrame {
 public:
  static constexpr std::size_t kMaxData = 8;

  // Nothing when data holds more than 8 bytes; otherwise the bytes at the front of a zeroed buffer.
  static std::optional<CanFrame> make(CanId id, std::span<const std::uint8_t> data) noexcept;

  constexpr CanId id() const noexcept { return id_; }
  constexpr std::uint8_t dlc() const noexcept { return length_; }
  std::span<const std::uint8_t> data() const noexcept { return {buffer_.data(), length_}; }
  // The whole 8-byte buffer (bytes at and beyond dlc() are zero in every frame built by make).
  constexpr const std::array<std::uint8_t, kMaxData>& buffer() const noexcept { return buffer_; }

  bool operator==(const CanFrame& other) const noexcept {
    return id_ == other.id_ && length_ == other.length_ && buffer_ == other.buffer_;
  }

 private:
  CanFrame(CanId id, std::span<const std::uint8_t> data) noexcept;

  CanId id_;
  std::array<std::uint8_t, kMaxData> buffer_{};
  std::uint8_t flag_ = 0;  // cleared on construction; nothing reads it (remote frames are never built)
  std::uint8_t length_ = 0;
};

// Why a frame could not be turned into a message.
class CanError {
 public:
  enum class Kind : std::uint8_t { UnknownMessageId, InvalidPayloadSize, InvalidSignalValue, InvalidMultiplexId };

  static constexpr CanError unknown_message_id(CanId id) noexcept { return CanError{Kind::UnknownMessageId, id}; }
  static constexpr CanError invalid_payload_size() noexcept { return CanError{Kind::InvalidPayloadSize}; }
  static constexpr CanError invalid_signal_value() noexcept { return CanError{Kind::InvalidSignalValue}; }
  static constexpr CanError invalid_multiplex_id() noexcept { return CanError{Kind::InvalidMultiplexId}; }

  constexpr Kind kind() const noexcept { return kind_; }
  // Only meaningful for UnknownMessageId.
  constexpr std::optional<CanId> id() const noexcept {
    return kind_ == Kind::UnknownMessageId ? std::optional<CanId>(id_) : std::nullopt;
  }

  // The display text equals the debug text, e.g. "UnknownMessageId(Standard(StandardId(291)))".
  std::string to_string() const;

  constexpr bool operator==(const CanError&) const noexcept = default;

 private:
  constexpr explicit CanError(Kind kind, CanId id = *CanId::standard(0)) noexcept : kind_(kind), id_(id) {}
  Kind kind_;
  CanId id_;
};

}  // namespace vardel::utils
