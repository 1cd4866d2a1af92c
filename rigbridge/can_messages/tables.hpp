#pragma once

// The codec's tables as constexpr data: one row per field of every record (from records.def) and
// one row per message (from messages.def), plus the identifier lookup built from them at compile
// time. The generic engine (codec.cpp) and the tests work from these rows.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "rigbridge/can_messages/messages.hpp"

namespace vardel::rigbridge::can_messages::tables {

using utils::CanIdKind;

// How a field's member is stored in its record.
enum class Storage : std::uint8_t { Bool, U8, U16, U32, U64, I8, I16, I32, I64, F32, Bytes, Seq, Enum };
// How the raw bits become the field (see records.def).
enum class Coding : std::uint8_t { Plain, Doubled, Enum, Selector, Bytes, Seq, Scaled };
// The integer type a scaled value is converted to (and saturated at) before its low bits are stored.
enum class RawInt : std::uint8_t { None, U16, U32, I32 };

// The row's field is present whatever the selector holds.
inline constexpr std::int32_t kAlways = -1;

struct FieldRow {
  RecordId record;
  std::string_view name;
  std::uint16_t offset;  // of the member within its record
  Storage storage;
  std::uint8_t size;  // bytes of the member; for a sequence its capacity
  std::uint8_t start;
  std::uint8_t width;
  Coding coding;
  RawInt raw;
  std::uint32_t factor_bits;  // IEEE 754 single-precision bit patterns
  std::uint32_t offset_bits;
  const EnumInfo* enumeration;  // Enum and Selector rows
  std::int32_t mux;             // kAlways, or the selector code under which the field exists

  constexpr float factor() const noexcept { return std::bit_cast<float>(factor_bits); }
  constexpr float value_offset() const noexcept { return std::bit_cast<float>(offset_bits); }
  constexpr bool is_signed() const noexcept {
    return storage == Storage::I8 || storage == Storage::I16 || storage == Storage::I32 || storage == Storage::I64;
  }
  // Bits the member can hold (what a plain field's width must not exceed).
  constexpr unsigned storage_bits() const noexcept { return storage == Storage::Bool ? 1U : 8U * size; }
};

namespace detail {
template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};
template <class T>
struct IsByteSeq : std::false_type {};
template <std::size_t N>
struct IsByteSeq<ByteSeq<N>> : std::true_type {};
template <class>
inline constexpr bool kUnsupported = false;
}  // namespace detail

template <class T>
constexpr Storage storage_of() noexcept {
  if constexpr (std::is_same_v<T, bool>)
    return Storage::Bool;
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return Storage::U8;
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return Storage::U16;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return Storage::U32;
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return Storage::U64;
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return Storage::I8;
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return Storage::I16;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return Storage::I32;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return Storage::I64;
  else if constexpr (std::is_same_v<T, float>)
    return Storage::F32;
  else if constexpr (detail::IsByteArray<T>::value)
    return Storage::Bytes;
  else if constexpr (detail::IsByteSeq<T>::value)
    return Storage::Seq;
  else if constexpr (CodecEnum<T>)
    return Storage::Enum;
  else
    static_assert(detail::kUnsupported<T>, "field type the codec cannot store");
}

template <class T>
constexpr FieldRow make_field(RecordId record, std::string_view name, std::size_t offset, unsigned start,
                              unsigned width, Coding coding, std::int32_t mux) noexcept {
  const EnumInfo* info = nullptr;
  if constexpr (CodecEnum<T>) info = &EnumTraits<T>::info;
  std::uint8_t size = 0;
  if constexpr (detail::IsByteSeq<T>::value) {
    size = static_cast<std::uint8_t>(T::kCapacity);
  } else {
    size = static_cast<std::uint8_t>(sizeof(T));
  }
  return FieldRow{record,
                  name,
                  static_cast<std::uint16_t>(offset),
                  storage_of<T>(),
                  size,
                  static_cast<std::uint8_t>(start),
                  static_cast<std::uint8_t>(width),
                  coding,
                  RawInt::None,
                  0,
                  0,
                  info,
                  mux};
}

constexpr FieldRow make_scaled(RecordId record, std::string_view name, std::size_t offset, unsigned start,
                               unsigned width, RawInt raw, std::uint32_t factor_bits, std::uint32_t offset_bits,
                               std::int32_t mux) noexcept {
  return FieldRow{record,
                  name,
                  static_cast<std::uint16_t>(offset),
                  Storage::F32,
                  sizeof(float),
                  static_cast<std::uint8_t>(start),
                  static_cast<std::uint8_t>(width),
                  Coding::Scaled,
                  raw,
                  factor_bits,
                  offset_bits,
                  nullptr,
                  mux};
}

// ---- the field table ---------------------------------------------------------------------------

inline constexpr FieldRow kFieldRows[] = {
#define VARDEL_RECORD_BEGIN(R)
#define VARDEL_RECORD_END(R)
#define VARDEL_FIELD(R, f, T, start, width, coding, mux) \
  make_field<T>(RecordId::R, #f, offsetof(R, f), start, width, Coding::coding, mux),
#define VARDEL_SCALED(R, f, start, width, raw, factor, offset, mux) \
  make_scaled(RecordId::R, #f, offsetof(R, f), start, width, RawInt::raw, factor, offset, mux),
#include "rigbridge/can_messages/records.def"
#undef VARDEL_RECORD_BEGIN
#undef VARDEL_RECORD_END
#undef VARDEL_FIELD
#undef VARDEL_SCALED
};

inline constexpr std::string_view kRecordNames[] = {
#define VARDEL_RECORD_BEGIN(R) #R,
#define VARDEL_RECORD_END(R)
#define VARDEL_FIELD(R, f, T, start, width, coding, mux)
#define VARDEL_SCALED(R, f, start, width, raw, factor, offset, mux)
#include "rigbridge/can_messages/records.def"
#undef VARDEL_RECORD_BEGIN
#undef VARDEL_RECORD_END
#undef VARDEL_FIELD
#undef VARDEL_SCALED
};
static_assert(std::size(kRecordNames) == kRecordCount);

// Every record is a plain value that the engine may fill through member offsets.
#define VARDEL_RECORD_BEGIN(R)                                                                  \
  static_assert(std::is_standard_layout_v<R> && std::is_trivially_copyable_v<R>, #R " layout"); \
  static_assert(sizeof(R) < 0x10000);
#define VARDEL_RECORD_END(R)
#define VARDEL_FIELD(R, f, T, start, width, coding, mux)
#define VARDEL_SCALED(R, f, start, width, raw, factor, offset, mux)
#include "rigbridge/can_messages/records.def"
#undef VARDEL_RECORD_BEGIN
#undef VARDEL_RECORD_END
#undef VARDEL_FIELD
#undef VARDEL_SCALED

struct RecordRange {
  std::uint16_t first = 0;
  std::uint16_t count = 0;
};

// A record's rows are contiguous and records appear in RecordId order (checked in codec.cpp).
constexpr std::array<RecordRange, kRecordCount> compute_record_ranges() noexcept {
  std::array<RecordRange, kRecordCount> ranges{};
  for (std::size_t i = 0; i < std::size(kFieldRows); ++i) {
    auto& range = ranges[static_cast<std::size_t>(kFieldRows[i].record)];
    if (range.count == 0) range.first = static_cast<std::uint16_t>(i);
    ++range.count;
  }
  return ranges;
}
inline constexpr auto kRecordRanges = compute_record_ranges();

constexpr std::span<const FieldRow> fields_of(RecordId record) noexcept {
  const RecordRange range = kRecordRanges[static_cast<std::size_t>(record)];
  return std::span<const FieldRow>(kFieldRows).subspan(range.first, range.count);
}

constexpr std::string_view record_name(RecordId record) noexcept {
  return kRecordNames[static_cast<std::size_t>(record)];
}

// ---- the message index -------------------------------------------------------------------------

struct MessageRow {
  MessageKind kind;
  std::string_view name;
  CanIdKind id_kind;
  std::uint32_t id;
  std::uint8_t min_len;
  std::uint8_t max_len;
  RecordId record;

  constexpr CanId can_id() const noexcept {
    return id_kind == CanIdKind::Standard ? *CanId::standard(id) : *CanId::extended(id);
  }
};

inline constexpr MessageRow kMessageRows[] = {
#define VARDEL_MESSAGE(V, kind, id, min_len, max_len, R) \
  {MessageKind::V, #V, CanIdKind::kind, id, min_len, max_len, RecordId::R},
#include "rigbridge/can_messages/messages.def"
#undef VARDEL_MESSAGE
};
static_assert(std::size(kMessageRows) == kMessageCount);

constexpr const MessageRow& message_row(MessageKind kind) noexcept {
  return kMessageRows[static_cast<std::size_t>(kind)];
}

// Identifier lookup: (kind, number) folded into one key, the keys sorted at compile time.
constexpr std::uint32_t id_key(CanIdKind kind, std::uint32_t raw) noexcept {
  return (kind == CanIdKind::Extended ? (1U << 30) : 0U) | raw;
}

struct IdIndexEntry {
  std::uint32_t key = 0;
  std::uint8_t message = 0;
};

constexpr std::array<IdIndexEntry, kMessageCount> build_id_index() noexcept {
  std::array<IdIndexEntry, kMessageCount> index{};
  for (std::size_t i = 0; i < kMessageCount; ++i) {
    index[i] = {id_key(kMessageRows[i].id_kind, kMessageRows[i].id), static_cast<std::uint8_t>(i)};
  }
  std::sort(index.begin(), index.end(), [](const IdIndexEntry& a, const IdIndexEntry& b) { return a.key < b.key; });
  return index;
}
inline constexpr auto kIdIndex = build_id_index();

constexpr std::optional<MessageKind> find_message(CanId id) noexcept {
  const std::uint32_t key = id_key(id.kind(), id.raw());
  const auto* it = std::lower_bound(kIdIndex.begin(), kIdIndex.end(), key,
                                    [](const IdIndexEntry& e, std::uint32_t k) { return e.key < k; });
  if (it == kIdIndex.end() || it->key != key) return std::nullopt;
  return static_cast<MessageKind>(it->message);
}

// The lengths a record accepts: those of the messages that carry it (all of them agree, checked in
// codec.cpp).
struct LengthRange {
  std::uint8_t min = 0;
  std::uint8_t max = 0;
};
constexpr std::array<LengthRange, kRecordCount> compute_record_lengths() noexcept {
  std::array<LengthRange, kRecordCount> lengths{};
  std::array<bool, kRecordCount> seen{};
  for (const MessageRow& row : kMessageRows) {
    const auto r = static_cast<std::size_t>(row.record);
    if (!seen[r]) lengths[r] = {row.min_len, row.max_len};
    seen[r] = true;
  }
  return lengths;
}
inline constexpr auto kRecordLengths = compute_record_lengths();

constexpr LengthRange record_lengths(RecordId record) noexcept {
  return kRecordLengths[static_cast<std::size_t>(record)];
}

}  // namespace vardel::rigbridge::can_messages::tables
