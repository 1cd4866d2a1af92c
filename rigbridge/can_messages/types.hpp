#pragma once

// Building blocks of the message codec: inline byte sequences, the packed payload, and the
// descriptions of enumerations that the tables and the one generic engine work from.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace vardel::rigbridge::can_messages {

// A short byte sequence with inline capacity (a payload never holds more than 8 bytes, so a
// sequence never allocates). `len` above the capacity is treated as the capacity everywhere.
template <std::size_t N>
struct ByteSeq {
  static constexpr std::size_t kCapacity = N;

  std::uint8_t len = 0;
  std::array<std::uint8_t, N> bytes{};

  // Nothing when the bytes do not fit.
  static constexpr std::optional<ByteSeq> from(std::span<const std::uint8_t> data) noexcept {
    if (data.size() > N) return std::nullopt;
    ByteSeq seq;
    seq.len = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), seq.bytes.begin());
    return seq;
  }
  constexpr std::size_t size() const noexcept { return std::min<std::size_t>(len, N); }
  constexpr std::span<const std::uint8_t> span() const noexcept { return {bytes.data(), size()}; }
  // False (and nothing changed) when full.
  constexpr bool push_back(std::uint8_t byte) noexcept {
    if (size() >= N) return false;
    bytes[size()] = byte;
    len = static_cast<std::uint8_t>(size() + 1);
    return true;
  }
  // Equal when the valid bytes are equal; what lies beyond the length does not count.
  constexpr bool operator==(const ByteSeq& other) const noexcept { return std::ranges::equal(span(), other.span()); }
};

// The engine reads and writes a sequence through its offset: length first, bytes right after.
static_assert(offsetof(ByteSeq<7>, len) == 0 && offsetof(ByteSeq<7>, bytes) == 1);
static_assert(offsetof(ByteSeq<8>, len) == 0 && offsetof(ByteSeq<8>, bytes) == 1);

// A packed record: up to 8 bytes and the number that are valid.
struct Payload {
  std::array<std::uint8_t, 8> bytes{};
  std::uint8_t len = 0;

  constexpr std::span<const std::uint8_t> span() const noexcept { return {bytes.data(), len}; }
  constexpr bool operator==(const Payload&) const noexcept = default;
};

// One defined code of an enumeration of the codec.
struct EnumEntry {
  std::uint16_t code;
  std::string_view name;
};

// An enumeration of the codec: its defined codes in ascending order (any other raw value is invalid).
struct EnumInfo {
  std::string_view type_name;
  const EnumEntry* entries;
  std::size_t count;

  constexpr std::span<const EnumEntry> span() const noexcept { return {entries, count}; }
  constexpr bool contains(std::uint64_t code) const noexcept {
    for (std::size_t i = 0; i < count; ++i) {
      if (entries[i].code == code) return true;
    }
    return false;
  }
  constexpr const EnumEntry* find(std::uint64_t code) const noexcept {
    const auto all = span();
    const auto it =
        std::lower_bound(all.begin(), all.end(), code, [](const EnumEntry& e, std::uint64_t c) { return e.code < c; });
    return (it != all.end() && it->code == code) ? &*it : nullptr;
  }
};

// Specialised for every enumeration of the codec (enums.hpp).
template <class E>
struct EnumTraits {
  static constexpr bool is_codec_enum = false;
};

template <class E>
concept CodecEnum = EnumTraits<E>::is_codec_enum;

// Specialised for every payload record (records.hpp).
template <class R>
struct RecordTraits {
  static constexpr bool is_record = false;
};

template <class R>
concept Record = RecordTraits<R>::is_record;

}  // namespace vardel::rigbridge::can_messages
