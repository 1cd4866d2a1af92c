#pragma once

// The payload records of the machine link as plain structs, generated from records.def: one field
// per row, in row order, each of the row's type. A multiplexed record holds its selector and one
// field per selectable value; only the value that the selector names is coded (the others are
// ignored when encoding and 0 after decoding).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "rigbridge/can_messages/enums.hpp"
#include "rigbridge/can_messages/types.hpp"

namespace vardel::rigbridge::can_messages {

using Bytes4 = std::array<std::uint8_t, 4>;
using Bytes8 = std::array<std::uint8_t, 8>;
using Seq7 = ByteSeq<7>;
using Seq8 = ByteSeq<8>;

// One name per record, in table order.
enum class RecordId : std::uint8_t {
#define VARDEL_RECORD_BEGIN(R) R,
#define VARDEL_RECORD_END(R)
#define VARDEL_FIELD(R, f, T, start, width, coding, mux)
#define VARDEL_SCALED(R, f, start, width, raw, factor, offset, mux)
#include "rigbridge/can_messages/records.def"
#undef VARDEL_RECORD_BEGIN
#undef VARDEL_RECORD_END
#undef VARDEL_FIELD
#undef VARDEL_SCALED
};

// Every record has:
//   R::unpack(bytes)  the record from payload bytes; InvalidPayloadSize unless the length is the
//                     record's (exact for fixed records, header to 8 bytes for sequence records),
//                     InvalidSignalValue for an undefined code
//   r.pack()          the payload bytes, unused bits 0 (sequence records: header plus sequence)
#define VARDEL_RECORD_BEGIN(R) struct R {
#define VARDEL_FIELD(R, f, T, start, width, coding, mux) T f = field_default<T>();
#define VARDEL_SCALED(R, f, start, width, raw, factor, offset, mux) float f = 0.0F;
#define VARDEL_RECORD_END(R)                                                              \
  static std::expected<R, CanError> unpack(std::span<const std::uint8_t> bytes) noexcept; \
  Payload pack() const noexcept;                                                          \
  bool operator==(const R&) const noexcept = default;                                     \
  }                                                                                       \
  ;                                                                                       \
  template <>                                                                             \
  struct RecordTraits<R> {                                                                \
    static constexpr bool is_record = true;                                               \
    static constexpr RecordId id = RecordId::R;                                           \
    static constexpr std::string_view name = #R;                                          \
  };
#include "rigbridge/can_messages/records.def"
#undef VARDEL_RECORD_BEGIN
#undef VARDEL_RECORD_END
#undef VARDEL_FIELD
#undef VARDEL_SCALED

inline constexpr std::size_t kRecordCount = 0
#define VARDEL_RECORD_BEGIN(R) +1
#define VARDEL_RECORD_END(R)
#define VARDEL_FIELD(R, f, T, start, width, coding, mux)
#define VARDEL_SCALED(R, f, start, width, raw, factor, offset, mux)
#include "rigbridge/can_messages/records.def"
#undef VARDEL_RECORD_BEGIN
#undef VARDEL_RECORD_END
#undef VARDEL_FIELD
#undef VARDEL_SCALED
    ;

// The load-cell broadcast for cell 1 to 12 (the selector names the cell); nothing for any other cell.
std::optional<LoadcellWeight> loadcell_weight_for_cell(unsigned cell, float weight) noexcept;
std::optional<LoadcellTarePoint> loadcell_tare_for_cell(unsigned cell, float tare) noexcept;
// The value that the selector names; nothing when the selector holds no defined code.
std::optional<float> selected_weight(const LoadcellWeight& record) noexcept;
std::optional<float> selected_tare(const LoadcellTarePoint& record) noexcept;

}  // namespace vardel::rigbridge::can_messages
