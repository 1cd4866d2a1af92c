// The one pack/unpack engine and the one debug printer of the machine link, both driven by the
// field table. Nothing here knows a particular message.

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "rigbridge/can_messages/messages.hpp"
#include "rigbridge/can_messages/tables.hpp"
#include "numbers/saturating_cast.hpp"

namespace vardel::rigbridge::can_messages {

namespace {

using tables::Coding;
using tables::FieldRow;
using tables::RawInt;
using tables::Storage;

// ---- compile-time checks of the tables -------------------------------------------------------------
// A row that contradicts another, or its record's length, would silently corrupt frames; these make
// such a table fail to build.

constexpr bool rows_grouped_by_record() {
  // Comparing neighbours is enough: if the record number never steps down, all rows of one record
  // stand side by side.
  for (std::size_t i = 1; i < std::size(tables::kFieldRows); ++i) {
    if (tables::kFieldRows[i].record < tables::kFieldRows[i - 1].record) return false;
  }
  return true;
}
static_assert(rows_grouped_by_record(), "rows of a record must be contiguous and in record order");

// The engine checks a frame's length by record, not by message, so a message row with a different
// range would have no effect. The upper limit of 8 matches the 8-byte buffers that unpack_fields
// and pack_fields work in.
constexpr bool records_share_lengths() {
  for (const auto& row : tables::kMessageRows) {
    const auto lengths = tables::record_lengths(row.record);
    if (lengths.min != row.min_len || lengths.max != row.max_len) return false;
    if (row.min_len > row.max_len || row.max_len > 8) return false;
  }
  return true;
}
static_assert(records_share_lengths(), "messages of one record must accept the same lengths");

constexpr bool every_record_has_a_message() {
  std::array<bool, kRecordCount> used{};
  for (const auto& row : tables::kMessageRows) used[static_cast<std::size_t>(row.record)] = true;
  for (bool u : used) {
    if (!u) return false;
  }
  return true;
}
static_assert(every_record_has_a_message());

// The identifier limit depends on the kind of the identifier, so a value too large for a standard
// one may still be valid as an extended one.
constexpr bool identifiers_in_range_and_unique() {
  for (const auto& row : tables::kMessageRows) {
    const auto max = row.id_kind == utils::CanIdKind::Standard ? CanId::kStandardMax : CanId::kExtendedMax;
    if (row.id > max) return false;
  }
  // Only neighbours are compared, which relies on kIdIndex being sorted by key so that equal keys
  // are adjacent.
  for (std::size_t i = 1; i < tables::kIdIndex.size(); ++i) {
    if (tables::kIdIndex[i - 1].key == tables::kIdIndex[i].key) return false;
  }
  return true;
}
static_assert(identifiers_in_range_and_unique());

// Judges one row by itself against the record's length range; fields_well_formed adds the rules
// between rows, and fields_do_not_overlap compares their bits. The engine does not repeat these
// checks at run time, so a new coding needs its case here as well as in unpack_fields and
// pack_fields.
constexpr bool row_is_well_formed(const FieldRow& f, tables::LengthRange len) {
  // All fields are cut from one 64-bit word, so a field has to have at least one bit and end by
  // bit 64.
  if (f.width == 0 || f.start + f.width > 64) return false;
  switch (f.coding) {
    // Plain covers integers and bool. The width limit means that store_integer never drops bits
    // that came from the frame.
    case Coding::Plain:
      if (f.storage == Storage::F32 || f.storage == Storage::Bytes || f.storage == Storage::Seq ||
          f.storage == Storage::Enum || f.width > f.storage_bits())
        return false;
      break;
    // Eight raw bits reach 255, which doubles to 510, so the member has to be wider than a byte.
    case Coding::Doubled:
      if (f.storage != Storage::U16 || f.width > 8) return false;
      break;
    case Coding::Enum:
    case Coding::Selector:
      // make_field sets the enumeration of every enum-typed member.
      if (f.storage != Storage::Enum || f.width > 8U * f.size) return false;
      for (const auto& e : f.enumeration->span()) {
        // With width 2, code 4 gives 4 >> 2 = 1 and is refused. The width test avoids a shift by
        // 64, which is undefined.
        if (f.width < 64 && (std::uint64_t{e.code} >> f.width) != 0) return false;  // every code must fit
      }
      break;
    // Byte fields are copied with memcpy, so they have to start on a byte boundary and fill whole
    // bytes.
    case Coding::Bytes:
      if (f.storage != Storage::Bytes || f.start % 8 != 0 || f.width != 8U * f.size) return false;
      break;
    // Here size is the capacity in data bytes. A header of 2 bytes means start 16, width 48 and
    // size 6, with frames of 2 to 8 bytes.
    case Coding::Seq:
      // A sequence runs from its header to the end of the frame: the record accepts header .. 8.
      if (f.storage != Storage::Seq || f.start % 8 != 0 || f.start + f.width != 64 || f.width != 8U * f.size ||
          len.min != f.start / 8 || len.max != 8)
        return false;
      break;
    case Coding::Scaled:
      if (f.storage != Storage::F32 || f.raw == RawInt::None) return false;
      if (f.width > (f.raw == RawInt::U16 ? 16U : 32U)) return false;
      // All bits zero is the factor +0.0, by which scaled_to_raw would divide.
      if (f.factor_bits == 0) return false;
      break;
  }
  // Every other field lies inside the shortest frame the record accepts (a sequence record's header).
  if (f.coding != Coding::Seq && f.start + f.width > 8U * len.min) return false;
  return true;
}

// Rows are walked in table order, as the engine does, because a multiplexed row can only be judged
// once its selector has been seen.
constexpr bool fields_well_formed() {
  for (std::size_t r = 0; r < kRecordCount; ++r) {
    const auto record = static_cast<RecordId>(r);
    const auto fields = tables::fields_of(record);
    const auto len = tables::record_lengths(record);
    // Indices and copies, not pointers: GCC's UBSan instrumentation makes pointer tests non-constant.
    std::optional<FieldRow> selector;
    bool has_seq = false;
    for (const auto& f : fields) {
      if (!row_is_well_formed(f, len)) return false;
      if (f.coding == Coding::Seq) {
        if (has_seq) return false;  // the frame length can tell the size of one sequence only
        has_seq = true;
      }
      if (f.coding == Coding::Selector) {
        if (selector || f.mux != tables::kAlways) return false;  // one unconditional selector
        selector = f;
      } else if (f.mux != tables::kAlways) {
        // A multiplexed value comes after its selector and names one of its codes.
        if (!selector || !selector->enumeration->contains(static_cast<std::uint64_t>(f.mux))) return false;
      }
    }
    if (!has_seq && len.min != len.max) return false;  // only a sequence makes a length variable
  }
  return true;
}
static_assert(fields_well_formed(), "a field row contradicts its coding or its record's length");

// Width 3 gives binary 111. A full-width mask is a separate case because shifting a 64-bit value
// by 64 is undefined.
constexpr std::uint64_t bit_mask(unsigned width) {
  return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

// Compares each pair of rows within a record by the bits they occupy: start 8 with width 8 covers
// 0xFF00. pack_fields depends on this, since it merges fields with OR and shared bits would mix
// two values.
constexpr bool fields_do_not_overlap() {
  for (std::size_t r = 0; r < kRecordCount; ++r) {
    const auto fields = tables::fields_of(static_cast<RecordId>(r));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      for (std::size_t j = i + 1; j < fields.size(); ++j) {
        const auto& a = fields[i];
        const auto& b = fields[j];
        // Rows with different selector codes are never active together, so they may use the same
        // bits; an unconditional row coexists with every other.
        const bool coexist = a.mux == tables::kAlways || b.mux == tables::kAlways || a.mux == b.mux;
        const std::uint64_t ma = bit_mask(a.width) << a.start;
        const std::uint64_t mb = bit_mask(b.width) << b.start;
        if (coexist && (ma & mb) != 0) return false;
      }
    }
  }
  return true;
}
static_assert(fields_do_not_overlap(), "two fields of a record share bits");

// ---- bit access ------------------------------------------------------------------------------------

std::uint64_t load_le(const std::array<std::uint8_t, 8>& bytes) noexcept {
  // Byte 0 becomes the lowest eight bits, whatever the byte order of the host: bytes 0x34, 0x12
  // give 0x1234. Field positions in the table count from that lowest bit.
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

// The inverse of load_le; the cast keeps the low eight bits of each shifted word. It writes all
// eight bytes, whatever the length of the payload.
void store_le(std::uint64_t word, std::array<std::uint8_t, 8>& bytes) noexcept {
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

// Moves the field's top bit to bit 63 and shifts back, which copies the sign downwards: with width
// 12, 0xFFF becomes -1 and 0x7FF stays 2047. A width of 0 would shift by 64, which the table
// checks rule out.
std::int64_t sign_extend(std::uint64_t raw, unsigned width) noexcept {
  if (width >= 64) return std::bit_cast<std::int64_t>(raw);
  const unsigned shift = 64 - width;
  return std::bit_cast<std::int64_t>(raw << shift) >> shift;  // arithmetic shift (C++20)
}

// The object's type is known only through the row, so the member is reached by its byte offset.
// memcpy avoids alignment and aliasing trouble; T has to be the member's type or one with the same
// size and representation.
template <class T>
T load_member(const void* object, const FieldRow& f) noexcept {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(object) + f.offset, sizeof(T));
  return value;
}

// Writes exactly sizeof(T) bytes, so a T wider than the member would overwrite what follows it.
// Callers that pass a bare value let its type choose T, which is why store_integer casts first.
template <class T>
void store_member(void* object, const FieldRow& f, T value) noexcept {
  std::memcpy(static_cast<unsigned char*>(object) + f.offset, &value, sizeof(T));
}

// An integer member (or an enumeration's code) as raw bits; signed values as two's complement.
std::uint64_t load_integer(const void* object, const FieldRow& f) noexcept {
  switch (f.storage) {
    case Storage::Bool:
      return load_member<bool>(object, f) ? 1 : 0;
    case Storage::U8:
      return load_member<std::uint8_t>(object, f);
    case Storage::U16:
      return load_member<std::uint16_t>(object, f);
    case Storage::U32:
      return load_member<std::uint32_t>(object, f);
    case Storage::U64:
      return load_member<std::uint64_t>(object, f);
    case Storage::I8:
      // Going through int64_t first extends the sign, so -1 becomes 64 one bits. pack_fields then
      // masks that to the field's width, and append_field can turn it back into a signed number.
      return static_cast<std::uint64_t>(std::int64_t{load_member<std::int8_t>(object, f)});
    case Storage::I16:
      return static_cast<std::uint64_t>(std::int64_t{load_member<std::int16_t>(object, f)});
    case Storage::I32:
      return static_cast<std::uint64_t>(std::int64_t{load_member<std::int32_t>(object, f)});
    case Storage::I64:
      return static_cast<std::uint64_t>(load_member<std::int64_t>(object, f));
    case Storage::Enum:
      // An enumeration is read through the unsigned integer of its size: one byte, or two for any
      // other size. store_integer makes the same choice.
      return f.size == 1 ? std::uint64_t{load_member<std::uint8_t>(object, f)}
                         : std::uint64_t{load_member<std::uint16_t>(object, f)};
    case Storage::F32:
    case Storage::Bytes:
    case Storage::Seq:
      break;
  }
  return 0;
}

// Store a raw value into an integer member: the value fits by construction of the table (the width
// never exceeds the member), signed values arrive sign-extended.
void store_integer(void* object, const FieldRow& f, std::uint64_t value) noexcept {
  switch (f.storage) {
    case Storage::Bool:
      store_member<bool>(object, f, value != 0);
      break;
    case Storage::U8:
      store_member(object, f, static_cast<std::uint8_t>(value));
      break;
    case Storage::U16:
      store_member(object, f, static_cast<std::uint16_t>(value));
      break;
    case Storage::U32:
      store_member(object, f, static_cast<std::uint32_t>(value));
      break;
    case Storage::U64:
      store_member(object, f, value);
      break;
    case Storage::I8:
      store_member(object, f, static_cast<std::int8_t>(std::bit_cast<std::int64_t>(value)));
      break;
    case Storage::I16:
      store_member(object, f, static_cast<std::int16_t>(std::bit_cast<std::int64_t>(value)));
      break;
    case Storage::I32:
      store_member(object, f, static_cast<std::int32_t>(std::bit_cast<std::int64_t>(value)));
      break;
    case Storage::I64:
      store_member(object, f, std::bit_cast<std::int64_t>(value));
      break;
    case Storage::Enum:
      if (f.size == 1) {
        store_member(object, f, static_cast<std::uint8_t>(value));
      } else {
        store_member(object, f, static_cast<std::uint16_t>(value));
      }
      break;
    case Storage::F32:
    case Storage::Bytes:
    case Storage::Seq:
      break;
  }
}

// value = raw * factor + offset, in single precision.
float scaled_from_raw(const FieldRow& f, std::uint64_t bits) noexcept {
  // Only I32 raws are signed. For example, 16 bits of 0xFFF6 are -10 as I32; with factor 0.5 and
  // offset 1 the value is -4. As U16 the same bits would count as 65526.
  const float raw = f.raw == RawInt::I32 ? static_cast<float>(sign_extend(bits, f.width)) : static_cast<float>(bits);
  const float product = raw * f.factor();
  return product + f.value_offset();
}

// raw = (value - offset) / factor in single precision, truncated toward zero and saturated at the raw
// type's limits (NaN gives 0), as that type's two's-complement bits.
std::uint64_t scaled_to_raw(const FieldRow& f, float value) noexcept {
  // Undoes scaled_from_raw in reverse order. With factor 0.5 and offset 1, a value of 4.3 gives
  // about 6.6, is sent as 6 and reads back as 4.0, so a round trip can lose up to one raw step.
  const float shifted = value - f.value_offset();
  const float raw = shifted / f.factor();
  switch (f.raw) {
    case RawInt::U16:
      return utils::saturating_cast<std::uint16_t>(raw);
    case RawInt::U32:
      return utils::saturating_cast<std::uint32_t>(raw);
    case RawInt::I32:
      // The step through uint32_t keeps the bit pattern of a negative number while leaving the
      // upper half of the 64-bit result zero.
      return static_cast<std::uint32_t>(utils::saturating_cast<std::int32_t>(raw));
    case RawInt::None:
      break;
  }
  return 0;
}

// The selector code a muxed row needs, or kAlways for an unconditional one.
bool row_active(const FieldRow& f, std::int64_t selector) noexcept {
  // Callers start with selector at kAlways. Until the selector row has been read, a multiplexed
  // row therefore matches neither test and is skipped.
  return f.mux == tables::kAlways || f.mux == selector;
}

// ---- the engine ------------------------------------------------------------------------------------

std::expected<void, CanError> unpack_fields(RecordId record, std::span<const std::uint8_t> data,
                                            void* object) noexcept {
  // The object must be a live record of the given type, since members are written by offset. When
  // an enumeration code is refused midway, the earlier fields have already been written, so
  // callers discard the object on error.
  const auto lengths = tables::record_lengths(record);
  if (data.size() < lengths.min || data.size() > lengths.max) return std::unexpected(CanError::invalid_payload_size());

  // The length check above keeps the copy within eight bytes. Bytes a short frame does not supply
  // stay zero.
  std::array<std::uint8_t, 8> bytes{};
  std::copy(data.begin(), data.end(), bytes.begin());
  const std::uint64_t word = load_le(bytes);

  std::int64_t selector = tables::kAlways;
  for (const FieldRow& f : tables::fields_of(record)) {
    if (!row_active(f, selector)) continue;
    // Shifts the field down to bit 0 and cuts off its neighbours: start 8 and width 4 in the word
    // 0x5A34 give 0xA.
    const std::uint64_t raw = (word >> f.start) & bit_mask(f.width);
    switch (f.coding) {
      case Coding::Plain:
        store_integer(object, f, f.is_signed() ? std::bit_cast<std::uint64_t>(sign_extend(raw, f.width)) : raw);
        break;
      case Coding::Doubled:
        store_integer(object, f, raw * 2);
        break;
      case Coding::Enum:
      case Coding::Selector:
        // One unlisted code refuses the whole frame. The selector is set only after this test, so
        // it always holds a listed code when later rows are matched against it.
        if (f.enumeration->find(raw) == nullptr) return std::unexpected(CanError::invalid_signal_value());
        store_integer(object, f, raw);
        if (f.coding == Coding::Selector) selector = static_cast<std::int64_t>(raw);
        break;
      case Coding::Bytes:
        std::memcpy(static_cast<unsigned char*>(object) + f.offset, bytes.data() + f.start / 8, f.size);
        break;
      case Coding::Seq: {
        // The sequence is what follows the header; the length check above keeps it within capacity.
        const std::size_t header = f.start / 8;
        // A 5-byte frame with a 2-byte header carries 3 data bytes. The inner min keeps the
        // unsigned subtraction from wrapping if the frame were shorter than the header.
        const std::size_t n = std::min<std::size_t>(data.size() - std::min(header, data.size()), f.size);
        auto* base = static_cast<unsigned char*>(object) + f.offset;
        // A sequence member is laid out as one count byte followed by its data, and pack_fields
        // and append_field read it the same way. Data bytes past n are left as they were.
        base[0] = static_cast<std::uint8_t>(n);
        std::memcpy(base + 1, bytes.data() + header, n);
        break;
      }
      case Coding::Scaled:
        store_member(object, f, scaled_from_raw(f, raw));
        break;
    }
  }
  return {};
}

// Works in two passes: numeric fields are collected in one 64-bit word, then byte fields are
// copied over the stored result. There is no error path: a number is masked to its field's width,
// and enumeration codes are not looked up.
Payload pack_fields(RecordId record, const void* object) noexcept {
  Payload payload;
  std::uint64_t word = 0;
  std::int64_t selector = tables::kAlways;
  std::size_t seq_end = 0;
  bool has_seq = false;
  const auto fields = tables::fields_of(record);

  for (const FieldRow& f : fields) {
    if (!row_active(f, selector)) continue;
    std::uint64_t raw = 0;
    switch (f.coding) {
      case Coding::Plain:
      case Coding::Enum:
        raw = load_integer(object, f);
        break;
      case Coding::Selector:
        raw = load_integer(object, f);
        // Later rows are chosen by the code in the record itself. An unlisted code matches no
        // multiplexed row, because the table allows only listed codes there, and the bits of those
        // rows stay zero.
        selector = static_cast<std::int64_t>(raw);
        break;
      case Coding::Doubled:
        // Integer division drops the odd unit: 201 is sent as 100 and comes back as 200.
        raw = load_integer(object, f) / 2;
        break;
      case Coding::Scaled:
        raw = scaled_to_raw(f, load_member<float>(object, f));
        break;
      case Coding::Bytes:
      case Coding::Seq:
        continue;  // copied as bytes below
    }
    // The mask also removes the extended sign bits of a negative number, which would otherwise
    // spill into the fields above.
    word |= (raw & bit_mask(f.width)) << f.start;
  }
  // Has to come before the byte copies below: it writes all eight bytes and would wipe out
  // anything already copied.
  store_le(word, payload.bytes);

  for (const FieldRow& f : fields) {
    if (f.coding == Coding::Bytes) {
      std::memcpy(payload.bytes.data() + f.start / 8, static_cast<const unsigned char*>(object) + f.offset, f.size);
    } else if (f.coding == Coding::Seq) {
      const auto* base = static_cast<const unsigned char*>(object) + f.offset;
      const std::size_t n = std::min<std::size_t>(base[0], f.size);  // a length past capacity sends the capacity
      const std::size_t header = f.start / 8;
      std::memcpy(payload.bytes.data() + header, base + 1, n);
      seq_end = header + n;
      has_seq = true;
    }
  }
  // With a sequence the length is the header plus the bytes used, such as 2 + 3 = 5. Without one
  // the record's minimum and maximum are equal, so max is its only length.
  payload.len = has_seq ? static_cast<std::uint8_t>(seq_end) : tables::record_lengths(record).max;
  return payload;
}

// ---- the debug printer ---------------------------------------------------------------------------

void append_f32(std::string& out, float value) {
  // NaN is the only value that differs from itself; std::to_chars would spell it in lower case.
  if (value != value) {
    out += "NaN";
    return;
  }
  std::array<char, 48> buffer{};
  // Without a precision argument this writes the shortest text that reads back as the same float.
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string_view text(buffer.data(), ec == std::errc{} ? static_cast<std::size_t>(end - buffer.data()) : 0);
  // The search after this also finds 'e', 'n' and 'i', so "1e+20" and "inf" stay as they are while
  // "5" becomes "5.0".
  out += text;
  // Integral values print with a fractional part ("1.0"), so a float never reads like an integer.
  if (text.find_first_of(".eni") == std::string_view::npos) out += ".0";
}

void append_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

// Chooses by storage rather than coding, so it prints the member's value and not the raw bits of
// the frame: a doubled field shows the doubled number, a scaled one the float.
void append_field(std::string& out, const FieldRow& f, const void* object) {
  const auto* base = static_cast<const unsigned char*>(object) + f.offset;
  switch (f.storage) {
    case Storage::Bool:
      out += load_member<bool>(object, f) ? "true" : "false";
      return;
    case Storage::U8:
    case Storage::U16:
    case Storage::U32:
    case Storage::U64:
      out += std::to_string(load_integer(object, f));
      return;
    case Storage::I8:
    case Storage::I16:
    case Storage::I32:
    case Storage::I64:
      // load_integer has already extended the sign, so reading the 64 bits as signed prints a
      // stored -5 as -5.
      out += std::to_string(std::bit_cast<std::int64_t>(load_integer(object, f)));
      return;
    case Storage::F32:
      append_f32(out, load_member<float>(object, f));
      return;
    case Storage::Bytes:
      append_bytes(out, {base, f.size});
      return;
    case Storage::Seq:
      append_bytes(out, {base + 1, std::min<std::size_t>(base[0], f.size)});
      return;
    case Storage::Enum: {
      const std::uint64_t code = load_integer(object, f);
      // A record filled in by code, not by unpack_fields, can hold an unlisted code. It prints as
      // the type's name with the number, ending in "(7)" for code 7, instead of failing.
      if (const EnumEntry* e = f.enumeration->find(code)) {
        out += e->name;
      } else {
        out += f.enumeration->type_name;
        out += '(' + std::to_string(code) + ')';
      }
      return;
    }
  }
}

}  // namespace

namespace detail {

// Appends the form Name { a: 1, b: 2 }, or the bare name for a record without fields. The object
// has to be of the type that record names, since its members are read by offset.
void append_record_debug(std::string& out, RecordId record, const void* object) {
  out += tables::record_name(record);
  const auto fields = tables::fields_of(record);
  if (fields.empty()) return;
  out += " { ";
  bool first = true;
  std::int64_t selector = tables::kAlways;
  for (const FieldRow& f : fields) {
    if (!row_active(f, selector)) continue;  // only the value the selector names
    // Set before the following rows are tested, which works because the table places a selector
    // ahead of the values it chooses.
    if (f.coding == Coding::Selector) selector = static_cast<std::int64_t>(load_integer(object, f));
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    append_field(out, f, object);
  }
  out += " }";
}

}  // namespace detail

// ---- the records' own pack and unpack -------------------------------------------------------------

#define VARDEL_RECORD_BEGIN(R)                                                                         \
  std::expected<R, CanError> R::unpack(std::span<const std::uint8_t> bytes) noexcept {                 \
    R record{};                                                                                        \
    if (auto ok = unpack_fields(RecordId::R, bytes, &record); !ok) return std::unexpected(ok.error()); \
    return record;                                                                                     \
  }                                                                                                    \
  Payload R::pack() const noexcept { return pack_fields(RecordId::R, this); }
// Only the start of a record produces code here, so the other macros of records.def expand to
// nothing. They still have to be defined for the include, and are undefined after it so that the
// next expansion can give them new meanings.
#define VARDEL_RECORD_END(R)
#define VARDEL_FIELD(R, f, T, start, width, coding, mux)
#define VARDEL_SCALED(R, f, start, width, raw, factor, offset, mux)
#include "rigbridge/can_messages/records.def"
#undef VARDEL_RECORD_BEGIN
#undef VARDEL_RECORD_END
#undef VARDEL_FIELD
#undef VARDEL_SCALED

// ---- messages ----------------------------------------------------------------------------------------

namespace {

// Starts the lifetime of the record member of the union, default-constructed.
void construct_record(detail::RecordUnion& u, RecordId record) noexcept {
  // The cases come from records.def, so a record added there gets its own. The matching member has
  // to be started before payload data is read or written.
  switch (record) {
#define VARDEL_RECORD_BEGIN(R)  \
  case RecordId::R:             \
    std::construct_at(&u.R##_); \
    return;
#define VARDEL_RECORD_END(R)
#define VARDEL_FIELD(R, f, T, start, width, coding, mux)
#define VARDEL_SCALED(R, f, start, width, raw, factor, offset, mux)
#include "rigbridge/can_messages/records.def"
#undef VARDEL_RECORD_BEGIN
#undef VARDEL_RECORD_END
#undef VARDEL_FIELD
#undef VARDEL_SCALED
  }
}

// Both unions must hold the given record, since reading a union member that is not active is
// undefined; operator== compares the kinds first for that reason.
bool same_record(const detail::RecordUnion& a, const detail::RecordUnion& b, RecordId record) noexcept {
  switch (record) {
#define VARDEL_RECORD_BEGIN(R) \
  case RecordId::R:            \
    return a.R##_ == b.R##_;
#define VARDEL_RECORD_END(R)
#define VARDEL_FIELD(R, f, T, start, width, coding, mux)
#define VARDEL_SCALED(R, f, start, width, raw, factor, offset, mux)
#include "rigbridge/can_messages/records.def"
#undef VARDEL_RECORD_BEGIN
#undef VARDEL_RECORD_END
#undef VARDEL_FIELD
#undef VARDEL_SCALED
  }
  return false;
}

}  // namespace

// record_id() looks up kind_, so kind_ has to be set before the body runs; the initializer list
// sees to that.
Messages::Messages() noexcept : kind_(MessageKind::Joystick) { construct_record(payload_, record_id()); }

// Keeps kind and payload in step: the record started in the union is the one the message table
// names for this kind.
Messages Messages::with_default_payload(MessageKind kind) noexcept {
  Messages m(kind);
  construct_record(m.payload_, m.record_id());
  return m;
}

// The identifier picks the kind, the kind picks the record, and the record's rows drive the
// unpacking. The fields are written into a local message, so a refused frame never hands out a
// half-filled one.
std::expected<Messages, CanError> Messages::try_from(const CanFrame& frame) noexcept {
  const auto kind = tables::find_message(frame.id());
  if (!kind) return std::unexpected(CanError::unknown_message_id(frame.id()));
  Messages m = with_default_payload(*kind);
  // The length is checked (against the record's range, which is the message's) before any field is read.
  if (auto ok = unpack_fields(m.record_id(), frame.data(), m.payload_data()); !ok) return std::unexpected(ok.error());
  return m;
}

CanFrame Messages::encode() const noexcept {
  const Payload payload = pack_fields(record_id(), payload_data());
  // At most 8 bytes by construction, so the frame is always built.
  return *CanFrame::make(tables::message_row(kind_).can_id(), payload.span());
}

std::string_view Messages::name() const noexcept { return tables::message_row(kind_).name; }
// Derived from kind_ on each call rather than stored, so the two cannot drift apart.
RecordId Messages::record_id() const noexcept { return tables::message_row(kind_).record; }

// Wraps the record's text in the message name, giving Message(Record { ... }).
std::string Messages::debug() const {
  std::string out(name());
  out += '(';
  detail::append_record_debug(out, record_id(), payload_data());
  out += ')';
  return out;
}

// The kind test comes first and stops the evaluation when it fails, so same_record only sees two
// unions that hold the same record.
bool operator==(const Messages& a, const Messages& b) noexcept {
  return a.kind_ == b.kind_ && same_record(a.payload_, b.payload_, a.record_id());
}

std::string debug(const Messages& message) { return message.debug(); }

CanId message_id(MessageKind kind) noexcept { return tables::message_row(kind).can_id(); }
std::string_view message_name(MessageKind kind) noexcept { return tables::message_row(kind).name; }

// ---- load-cell broadcast helpers ---------------------------------------------------------------------

namespace {
constexpr unsigned kLoadcellCells = 12;

// The selected value's row of a multiplexed record (the row whose mux equals the selector code).
const FieldRow* selected_row(RecordId record, const void* object) noexcept {
  // Gives null when the record has no selector, when its code is not listed, or when no row
  // carries that code. A returned row belongs to the static table and describes where the value
  // lies; it holds no value itself.
  std::int64_t selector = tables::kAlways;
  for (const FieldRow& f : tables::fields_of(record)) {
    if (f.coding == Coding::Selector) {
      if (f.enumeration->find(load_integer(object, f)) == nullptr) return nullptr;
      selector = static_cast<std::int64_t>(load_integer(object, f));
    } else if (f.mux != tables::kAlways && f.mux == selector) {
      return &f;
    }
  }
  return nullptr;
}

// Uses the cell number directly as the selector code: cell 3 stores 3, finds the row whose mux is
// 3 and writes the value there, leaving the other values at their defaults. Cells 0 and 13 are
// outside 1 to 12 and give nullopt.
template <class R>
std::optional<R> for_cell(unsigned cell, float value) noexcept {
  if (cell < 1 || cell > kLoadcellCells) return std::nullopt;
  R record{};
  for (const FieldRow& f : tables::fields_of(RecordTraits<R>::id)) {
    if (f.coding == Coding::Selector) store_integer(&record, f, cell);  // the selector names the cell
  }
  const FieldRow* f = selected_row(RecordTraits<R>::id, &record);
  if (f == nullptr) return std::nullopt;
  store_member(&record, *f, value);
  return record;
}

// Reads the selected member as a float, so this fits only records whose multiplexed members are
// floats, as for_cell also assumes.
template <class R>
std::optional<float> selected_value(const R& record) noexcept {
  const FieldRow* f = selected_row(RecordTraits<R>::id, &record);
  if (f == nullptr) return std::nullopt;
  return load_member<float>(&record, *f);
}
}  // namespace

std::optional<LoadcellWeight> loadcell_weight_for_cell(unsigned cell, float weight) noexcept {
  return for_cell<LoadcellWeight>(cell, weight);
}
std::optional<LoadcellTarePoint> loadcell_tare_for_cell(unsigned cell, float tare) noexcept {
  return for_cell<LoadcellTarePoint>(cell, tare);
}
// An empty result means that the selector names no value; a weight of zero still comes back as 0.
std::optional<float> selected_weight(const LoadcellWeight& record) noexcept { return selected_value(record); }
std::optional<float> selected_tare(const LoadcellTarePoint& record) noexcept { return selected_value(record); }

}  // namespace vardel::rigbridge::can_messages
