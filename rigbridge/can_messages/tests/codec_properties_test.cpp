// labels: unit codec
// Properties of the codec over the whole message set: the tables' shape, a round trip of every
// variant, and randomized decoding that must classify every failure.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rigbridge/can_messages/messages.hpp"
#include "rigbridge/can_messages/tables.hpp"

namespace {

using namespace vardel::rigbridge::can_messages;
using tables::Coding;
using tables::FieldRow;
using tables::kAlways;
using tables::MessageRow;
using vardel::utils::CanError;
using vardel::utils::CanIdKind;

// Shifting a 64-bit value by 64 is undefined in C++, so the full mask is built on its own path.
// Callers also pass 8 * len, so both ends matter: mask_of(0) is 0, mask_of(12) is 0xFFF and
// mask_of(64) is all ones.
constexpr std::uint64_t mask_of(unsigned width) {
  return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

// Packs the bytes low byte first, the bit numbering that FieldRow::start is used with here: {0x34,
// 0x12} gives 0x1234. A short frame leaves the high bits zero. The span must not exceed eight
// bytes, or the shift would run past the word.
std::uint64_t word_of(std::span<const std::uint8_t> bytes) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) w |= std::uint64_t{bytes[i]} << (8 * i);
  return w;
}

// Moves the field's top bit to bit 63 and shifts back arithmetically, which copies the sign down
// and drops anything above the field. Raw 0xFFFFFF at width 24 becomes -1. The width must be 1 to
// 64, as 0 would mean a shift by 64.
std::int64_t sign_extend(std::uint64_t raw, unsigned width) {
  const unsigned shift = 64 - width;
  return static_cast<std::int64_t>(raw << shift) >> shift;
}

// The bits a field occupies in a frame of `len` bytes (a sequence runs to the end of the frame).
std::uint64_t field_mask(const FieldRow& f, std::size_t len) {
  if (f.coding == Coding::Seq) {
    const std::size_t end_bit = 8 * len;
    // A sequence that starts at bit 8 covers 0xFFFF00 in a 3-byte frame and nothing in a 1-byte
    // frame. Without the first test a frame ending before the start would make the unsigned
    // difference wrap and yield a huge mask.
    return end_bit <= f.start ? 0 : (mask_of(static_cast<unsigned>(end_bit - f.start)) << f.start);
  }
  // The frame length plays no part for other codings, so a field lying past the frame still shows
  // its bits here. The table test below relies on that.
  return mask_of(f.width) << f.start;
}

const void* payload_of(const Messages& m) { return m.payload_data(); }

// ---- the tables --------------------------------------------------------------------------------------------

TEST(CodecTables, CountsOfMessagesIdentifiersAndParameterIds) {
  EXPECT_EQ(kMessageCount, 110U);
  // The randomized test indexes kMessageRows with a number below kMessageCount, so the two sizes
  // have to agree.
  EXPECT_EQ(std::size(tables::kMessageRows), 110U);
  std::size_t extended = 0;
  std::size_t standard = 0;
  std::set<std::pair<int, std::uint32_t>> ids;
  std::set<std::string_view> names;
  for (const MessageRow& row : tables::kMessageRows) {
    (row.id_kind == CanIdKind::Extended ? extended : standard) += 1;
    // The kind is part of the key, so one number may serve once as a standard and once as an
    // extended identifier.
    ids.insert({static_cast<int>(row.id_kind), row.id});
    names.insert(row.name);
  }
  EXPECT_EQ(extended, 98U);
  EXPECT_EQ(standard, 12U);
  EXPECT_EQ(ids.size(), 110U) << "identifiers must be unique per kind";
  EXPECT_EQ(names.size(), 110U);
  EXPECT_EQ(kParameterIdCount, 118U);
  EXPECT_EQ(kRecordCount, 63U);
  // The declaration order is the index order: the first, a middle and the last variant.
  EXPECT_EQ(static_cast<int>(MessageKind::Joystick), 0);
  // Fixing a middle index matters because code may step from CanOpenLoadcell1 by node number, as
  // the vector tests do.
  EXPECT_EQ(static_cast<int>(MessageKind::CanOpenLoadcell1), 40);
  EXPECT_EQ(static_cast<int>(MessageKind::LoadcellWeight), 109);
}

// Compares each field with the ones after it in the same record, using masks of occupied bits. An
// overlap would let one value overwrite another while encoding.
TEST(CodecTables, FieldsOfARecordNeverShareBitsAndStayInsideTheFrame) {
  for (std::size_t r = 0; r < kRecordCount; ++r) {
    const auto record = static_cast<RecordId>(r);
    const auto fields = tables::fields_of(record);
    const auto lengths = tables::record_lengths(record);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldRow& a = fields[i];
      EXPECT_LE(a.start + a.width, 64U) << tables::record_name(record) << "." << a.name;
      // Sequences are left out because they end where the frame ends. A minimum of 8 is left out
      // because the shift would be by 64. With a minimum of 5 bytes, any bit at 40 or above makes
      // the check fail.
      if (a.coding != Coding::Seq && lengths.min < 8) {
        EXPECT_EQ(field_mask(a, 8) >> (8 * lengths.min), 0U)
            << tables::record_name(record) << "." << a.name << " lies past the frame";
      }
      for (std::size_t j = i + 1; j < fields.size(); ++j) {
        const FieldRow& b = fields[j];
        // Two values of different selector codes never exist together, so they may share bits.
        const bool coexist = a.mux == kAlways || b.mux == kAlways || a.mux == b.mux;
        if (!coexist) continue;
        // The longest frame is used because a sequence is widest there, so an overlap at a shorter
        // length would show up here too.
        EXPECT_EQ(field_mask(a, lengths.max) & field_mask(b, lengths.max), 0U)
            << tables::record_name(record) << ": " << a.name << " and " << b.name;
      }
    }
  }
}

TEST(CodecTables, EveryMultiplexedValueHasItsSelectorCode) {
  for (std::size_t r = 0; r < kRecordCount; ++r) {
    const auto fields = tables::fields_of(static_cast<RecordId>(r));
    const FieldRow* selector = nullptr;
    std::set<std::int32_t> muxed;
    for (const FieldRow& f : fields) {
      if (f.coding == Coding::Selector) selector = &f;
      if (f.mux != kAlways) muxed.insert(f.mux);
    }
    // Without a selector nothing could switch a conditional value on, so a mux code in such a
    // record would be a field that is not reachable.
    if (selector == nullptr) {
      EXPECT_TRUE(muxed.empty());
      continue;
    }
    // Each selector code names at least one value, and only selector codes are used.
    std::set<std::int32_t> codes;
    for (const auto& e : selector->enumeration->span()) codes.insert(e.code);
    // Set equality checks both directions at once: a code without a value and a value with an
    // undefined code both fail.
    EXPECT_EQ(muxed, codes) << tables::record_name(static_cast<RecordId>(r));
  }
}

TEST(CodecTables, ScaleFactorsAreTheExactSinglePrecisionValues) {
  std::set<std::uint32_t> factors;
  for (const FieldRow& f : tables::kFieldRows) {
    // Collecting raw bit patterns instead of floats makes a change in the last bit of a factor
    // visible, and a new factor in the table fails the comparison until it is listed here.
    if (f.coding == Coding::Scaled) factors.insert(f.factor_bits);
  }
  EXPECT_EQ(factors, (std::set<std::uint32_t>{0x3A0007F8, 0x39B4000C, 0x3948001E, 0x3DCCCCCD}));
  // EXPECT_EQ on floats is exact, so the decimal literal must round to precisely this bit pattern.
  EXPECT_EQ(std::bit_cast<float>(0x3A0007F8U), 0.0004884F);
  EXPECT_EQ(std::bit_cast<float>(0x39B4000CU), 0.0003433231F);
  EXPECT_EQ(std::bit_cast<float>(0x3948001EU), 0.0001907353F);
  EXPECT_EQ(std::bit_cast<float>(0x3DCCCCCDU), 0.1F);
}

TEST(CodecTables, IdentifierKindsNeverMix) {
  std::set<std::pair<CanIdKind, std::uint32_t>> known;
  for (const MessageRow& row : tables::kMessageRows) known.insert({row.id_kind, row.id});
  for (const MessageRow& row : tables::kMessageRows) {
    // Takes the number of a known message and offers it as the other kind. That must be reported
    // as unknown, unless the table has a message of that kind with the same number.
    const CanIdKind other = row.id_kind == CanIdKind::Extended ? CanIdKind::Standard : CanIdKind::Extended;
    auto id = other == CanIdKind::Standard ? CanId::standard(row.id) : CanId::extended(row.id);
    if (!id || known.contains({other, row.id})) continue;  // a 29-bit number has no standard twin
    std::array<std::uint8_t, 8> bytes{};
    // The payload has a length that the original message accepts, so a decoder that ignored the
    // kind would succeed here instead of failing for its size.
    auto m = Messages::try_from(*CanFrame::make(*id, std::span(bytes).first(row.max_len)));
    ASSERT_FALSE(m) << row.name;
    EXPECT_EQ(m.error(), CanError::unknown_message_id(*id)) << row.name;
  }
}

// ---- round trips -----------------------------------------------------------------------------------------

// The fields a frame of the message holds: the unconditional ones and those its selector names.
std::vector<const FieldRow*> present_fields(const MessageRow& row, std::uint64_t word) {
  std::vector<const FieldRow*> present;
  // Starting at kAlways means that no conditional field matches until the selector has been read.
  // The table must therefore list a record's selector before the values that depend on it; the
  // other walks over fields_of in these tests share that need.
  std::int64_t selector = kAlways;
  for (const FieldRow& f : tables::fields_of(row.record)) {
    if (f.mux != kAlways && f.mux != selector) continue;
    // The code is taken as it stands, defined or not. An undefined one matches no conditional
    // field, so just the unconditional fields are returned.
    if (f.coding == Coding::Selector) selector = static_cast<std::int64_t>((word >> f.start) & mask_of(f.width));
    present.push_back(&f);
  }
  return present;
}

// The two masks split a frame for the round trip: bits outside `covered` must come back clear,
// covered bits outside `scaled` must come back equal, and scaled fields are compared as numbers
// with a tolerance.
struct GeneratedFrame {
  CanFrame frame;
  std::uint64_t covered;  // bits some present field holds
  std::uint64_t scaled;   // of those, the bits of scaled fields
};

// A random frame of the message whose every code is defined, and whose scaled values are in range
// (within 24 bits, so that an f32 holds them exactly).
GeneratedFrame valid_frame(const MessageRow& row, std::mt19937_64& rng) {
  // The + 1 makes the maximum length reachable and keeps the divisor above zero for messages of
  // one fixed length.
  const std::size_t len = row.min_len + rng() % (row.max_len - row.min_len + 1);
  std::uint64_t word = rng() & mask_of(static_cast<unsigned>(8 * len));
  std::uint64_t covered = 0;
  std::uint64_t scaled = 0;
  std::int64_t selector = kAlways;
  for (const FieldRow& f : tables::fields_of(row.record)) {
    if (f.mux != kAlways && f.mux != selector) continue;
    const std::uint64_t m = field_mask(f, len);
    covered |= m;
    if (f.coding == Coding::Enum || f.coding == Coding::Selector) {
      const auto entries = f.enumeration->span();
      const std::uint64_t code = entries[rng() % entries.size()].code;
      // Clears the field before inserting the code; otherwise random bits left there would turn it
      // into another, perhaps undefined, code.
      word = (word & ~m) | (code << f.start);
      if (f.coding == Coding::Selector) selector = static_cast<std::int64_t>(code);
    } else if (f.coding == Coding::Scaled) {
      scaled |= m;
      // A float has a 24-bit significand, so narrower raw values can keep their random bits. Wider
      // ones are redrawn, or rounding in the conversion could move them by more than the one count
      // the tests allow.
      if (f.width > 24) {
        std::uint64_t raw = rng() & mask_of(24);
        // Signed fields are extended from bit 23, giving raw values from -8388608 to 8388607, then
        // cut to the field's width so that no sign bits spill into a neighbour.
        if (f.raw == tables::RawInt::I32) raw = static_cast<std::uint64_t>(sign_extend(raw, 24)) & mask_of(f.width);
        word = (word & ~m) | (raw << f.start);
      }
    }
  }
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
  return {*CanFrame::make(row.can_id(), std::span(bytes).first(len)), covered, scaled};
}

// Field-by-field equality of two payloads of one record; scaled values within one count.
void expect_same_fields(RecordId record, const void* a, const void* b, const std::string& what) {
  std::int64_t selector = kAlways;
  for (const FieldRow& f : tables::fields_of(record)) {
    if (f.mux != kAlways && f.mux != selector) continue;
    // Both payloads are read as raw bytes at the table's offsets, so a wrong offset or size in a
    // row shows up here as well as in the codec.
    const auto* pa = static_cast<const unsigned char*>(a) + f.offset;
    const auto* pb = static_cast<const unsigned char*>(b) + f.offset;
    if (f.coding == Coding::Selector) {
      std::uint8_t code = 0;
      std::memcpy(&code, pa, 1);
      // The selector is taken from `a` alone. If `b` holds another one, the byte comparison at the
      // end of the loop reports it.
      selector = code;
    }
    if (f.coding == Coding::Scaled) {
      float va = 0;
      float vb = 0;
      std::memcpy(&va, pa, 4);
      std::memcpy(&vb, pb, 4);
      // The extra 0.1 percent absorbs rounding in the float subtraction, which could push a
      // difference of exactly one count slightly over the factor.
      EXPECT_LE(std::fabs(va - vb), f.factor() * 1.001F) << what << "." << f.name << ": " << va << " vs " << vb;
    } else if (f.coding == Coding::Seq) {
      // A sequence is stored as a length byte followed by its data. Bytes past the length carry no
      // meaning and are not compared, and the cap at the field size bounds the read if the length
      // is too large.
      EXPECT_EQ(pa[0], pb[0]) << what << "." << f.name;
      EXPECT_EQ(std::memcmp(pa + 1, pb + 1, std::min<std::size_t>(pa[0], f.size)), 0) << what << "." << f.name;
    } else {
      EXPECT_EQ(std::memcmp(pa, pb, f.size), 0) << what << "." << f.name;
    }
  }
}

TEST(CodecRoundTrip, EveryVariantWithDefaultValues) {
  for (const MessageRow& row : tables::kMessageRows) {
    // Default payloads must be decodable after encoding, so their enumerations and selectors have
    // to start at defined codes.
    const Messages m = Messages::with_default_payload(row.kind);
    EXPECT_EQ(m.record_id(), row.record);
    const CanFrame frame = m.encode();
    EXPECT_EQ(frame.id(), message_id(m.kind())) << m.name();
    auto back = Messages::try_from(frame);
    ASSERT_TRUE(back) << m.name() << ": " << back.error().to_string();
    ASSERT_EQ(back->kind(), row.kind);
    // Exact but for scaled values, which may come back one count off (0.0 on an axis with
    // offset -1 is 2047.5 counts, sent as 2047).
    expect_same_fields(row.record, payload_of(m), payload_of(*back), m.debug());
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // test.
    EXPECT_EQ(back->debug().rfind(std::string(m.name()) + "(", 0), 0U);
  }
}

TEST(CodecRoundTrip, EveryVariantWithRandomInRangeValues) {
  // The fixed seed makes each run produce the same frames, so a failing trial can be repeated.
  std::mt19937_64 rng(0x5EED1234);
  for (const MessageRow& row : tables::kMessageRows) {
    for (int trial = 0; trial < 300; ++trial) {
      const GeneratedFrame g = valid_frame(row, rng);
      auto decoded = Messages::try_from(g.frame);
      ASSERT_TRUE(decoded) << row.name << ": " << decoded.error().to_string();
      ASSERT_EQ(decoded->kind(), row.kind);

      // Encoding gives the same identifier and length and the same bits, unused bits cleared;
      // a scaled value may come back one count off, never more.
      const CanFrame encoded = decoded->encode();
      ASSERT_EQ(encoded.id(), g.frame.id()) << row.name;
      ASSERT_EQ(encoded.dlc(), g.frame.dlc()) << row.name;
      const std::uint64_t in = word_of(g.frame.data());
      const std::uint64_t out = word_of(encoded.data());
      EXPECT_EQ(out & ~g.covered, 0U) << row.name;
      // Scaled bits are masked out on both sides because one count of difference can change many
      // bits: 0x0FFF and 0x1000 are neighbours.
      EXPECT_EQ(out & ~g.scaled, in & g.covered & ~g.scaled) << row.name << " " << decoded->debug();
      for (const FieldRow* fp : present_fields(row, in)) {
        const FieldRow& f = *fp;
        if (f.coding != Coding::Scaled) continue;
        const std::uint64_t raw_in = (in >> f.start) & mask_of(f.width);
        const std::uint64_t raw_out = (out >> f.start) & mask_of(f.width);
        const bool is_signed = f.raw == tables::RawInt::I32;
        // Signed fields need the extension before subtracting. Raw 0xFFFFFFFF and 0 are one count
        // apart as -1 and 0, but billions apart as unsigned numbers.
        const std::int64_t a = is_signed ? sign_extend(raw_in, f.width) : static_cast<std::int64_t>(raw_in);
        const std::int64_t b = is_signed ? sign_extend(raw_out, f.width) : static_cast<std::int64_t>(raw_out);
        EXPECT_LE(std::abs(a - b), 1) << row.name << "." << f.name;
      }

      // And decoding the encoded frame gives the same values.
      auto again = Messages::try_from(encoded);
      ASSERT_TRUE(again) << row.name;
      ASSERT_EQ(again->kind(), row.kind);
      expect_same_fields(row.record, payload_of(*decoded), payload_of(*again), std::string(row.name));
    }
  }
}

// ---- randomized decoding ----------------------------------------------------------------------------------

// Whether every enumeration code and selector that the frame's message holds is defined.
bool codes_defined(const MessageRow& row, std::uint64_t word) {
  // Values behind an unselected code are not examined, since the decoder has no reason to reject a
  // frame for them. An undefined selector makes the result false by itself.
  for (const FieldRow* f : present_fields(row, word)) {
    if (f->coding != Coding::Enum && f->coding != Coding::Selector) continue;
    if (f->enumeration->find((word >> f->start) & mask_of(f->width)) == nullptr) return false;
  }
  return true;
}

TEST(CodecRandomized, DecodingAnyFrameNeverCrashesAndClassifiesEveryFailure) {
  // This lookup is the test's own expectation of which identifiers exist, built from the table and
  // not from the decoder's answer.
  std::map<std::pair<CanIdKind, std::uint32_t>, const MessageRow*> index;
  for (const MessageRow& row : tables::kMessageRows) index[{row.id_kind, row.id}] = &row;

  std::mt19937_64 rng(20260301);
  std::map<std::string, int> seen;
  for (int i = 0; i < 200000; ++i) {
    const MessageRow& pick = tables::kMessageRows[rng() % kMessageCount];
    CanIdKind kind = pick.id_kind;
    std::uint32_t raw = pick.id;
    // Results 3 and 4 keep the chosen identifier, so about two frames in five are sure to reach
    // the length and code checks.
    switch (rng() % 5) {
      case 0:  // the other kind, same number
        kind = kind == CanIdKind::Extended ? CanIdKind::Standard : CanIdKind::Extended;
        break;
      case 1:  // a neighbour
        // Subtracting from 0 wraps to all ones, which the mask below brings back into the
        // identifier range.
        raw += (rng() % 2 == 0) ? 1 : -1;
        break;
      case 2:  // anywhere
        kind = rng() % 2 == 0 ? CanIdKind::Standard : CanIdKind::Extended;
        raw = static_cast<std::uint32_t>(rng());
        break;
      default:
        break;
    }
    // Masking by kind is what makes the unchecked dereference on the next line valid.
    raw &= kind == CanIdKind::Standard ? CanId::kStandardMax : CanId::kExtendedMax;
    const CanId id = kind == CanIdKind::Standard ? *CanId::standard(raw) : *CanId::extended(raw);
    const std::size_t len = rng() % 9;
    std::uint64_t word = rng() & mask_of(static_cast<unsigned>(8 * len));
    // Half the time give the frame's enumerations defined codes, so that decoding also succeeds.
    const auto known = index.find({kind, raw});
    if (known != index.end() && rng() % 2 == 0 && len >= known->second->min_len && len <= known->second->max_len) {
      const GeneratedFrame g = valid_frame(*known->second, rng);
      // valid_frame draws its own length, so its bytes are used just when that length equals the
      // one already chosen. For fixed-length messages the two are the same.
      if (g.frame.dlc() == len) word = word_of(g.frame.data());
    }
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t b = 0; b < 8; ++b) bytes[b] = static_cast<std::uint8_t>(word >> (8 * b));
    const CanFrame frame = *CanFrame::make(id, std::span(bytes).first(len));

    auto m = Messages::try_from(frame);
    // The branches follow the precedence the decoder must keep: identifier first, then length,
    // then codes. A frame with several faults is counted under the first.
    if (known == index.end()) {
      ASSERT_FALSE(m) << m->debug();
      ASSERT_EQ(m.error(), CanError::unknown_message_id(id));
      ++seen["unknown"];
      continue;
    }
    const MessageRow& row = *known->second;
    if (len < row.min_len || len > row.max_len) {
      ASSERT_FALSE(m) << m->debug();
      ASSERT_EQ(m.error().kind(), CanError::Kind::InvalidPayloadSize) << row.name << " len " << len;
      ++seen["size"];
      continue;
    }
    if (!codes_defined(row, word)) {
      ASSERT_FALSE(m) << m->debug();
      ASSERT_EQ(m.error().kind(), CanError::Kind::InvalidSignalValue) << row.name;
      ++seen["signal"];
      continue;
    }
    ASSERT_TRUE(m) << row.name << ": " << m.error().to_string();
    ASSERT_EQ(m->kind(), row.kind);
    const CanFrame out = m->encode();
    ASSERT_EQ(out.id(), id);
    ASSERT_EQ(out.dlc(), len);
    // The bits are not compared here, because unused bits are cleared and large scaled values can
    // round. It is enough that the codec accepts its own output.
    ASSERT_TRUE(Messages::try_from(out)) << row.name;
    ++seen["decoded"];
  }
  // Every class of outcome was reached, and nothing else (InvalidMultiplexId never) was produced.
  EXPECT_GT(seen["unknown"], 1000);
  EXPECT_GT(seen["size"], 1000);
  EXPECT_GT(seen["signal"], 500);
  EXPECT_GT(seen["decoded"], 1000);
}

}  // namespace
