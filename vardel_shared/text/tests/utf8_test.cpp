// labels: unit utilities
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/utf8.hpp"

using vardel::utils::append_utf8_sequence;
using vardel::utils::utf8_lossy;
using vardel::utils::utf8_sequence_at;
using vardel::utils::Utf8Replacement;

namespace {

constexpr std::string_view kR = "\xEF\xBF\xBD";

std::string times(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kR;
  return out;
}

}  // namespace

// The sequence at the front: its length when well formed, else the length of the maximal invalid
// subpart, which is where both replacement modes differ.
TEST(Utf8SequenceAt, ValidLengthOrMaximalInvalidSubpart) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", 1, true},
      {std::string_view("\0x", 2), 1, true},
      {"\xC3\xA9z", 2, true},
      {"\xE2\x82\xAC", 3, true},
      {"\xF0\x9F\x98\x80", 4, true},
      {"\xF4\x8F\xBF\xBF", 4, true},  // U+10FFFF, the last code point
      {"\x80", 1, false},             // lone continuation byte
      {"\xC0\xAF", 1, false},         // overlong lead byte
      {"\xF5\x80", 1, false},         // lead byte past U+10FFFF
      {"\xE2\x82", 2, false},         // cut short at the end
      {"\xE2\x82z", 2, false},        // cut short by an ASCII byte
      {"\xE0\x80\x80", 1, false},     // overlong three-byte form: the second byte is out of range
      {"\xED\xA0\x80", 1, false},     // surrogate
      {"\xF0\x9F\x98", 3, false},
      {"\xF4\x90\x80\x80", 1, false},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    const auto seq = utf8_sequence_at(c.bytes);
    EXPECT_EQ(seq.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(seq.valid, c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Lossy, ReplacesPerMaximalSubpartOrPerByte) {
  struct Case {
    std::string_view bytes;
    std::string per_subpart;
    std::string per_byte;
  };
  const Case cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xFFz", "a" + times(1) + "z", "a" + times(1) + "z"},
      {"\xE2\x82", times(1), times(2)},
      {"x\xF0\x9F\x98y\xE2\x82\xAC", "x" + times(1) + "y\xE2\x82\xAC", "x" + times(3) + "y\xE2\x82\xAC"},
      {"\xC0\xAF", times(2), times(2)},
      {"\xED\xA0\x80", times(3), times(3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.per_subpart) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes, Utf8Replacement::EachByte), c.per_byte) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Lossy, AppendSequenceTakesOneSequenceAtATime) {
  std::string out = ">";
  EXPECT_EQ(append_utf8_sequence(out, "\xE2\x82\xAC!", Utf8Replacement::MaximalSubpart), 3U);
  EXPECT_EQ(append_utf8_sequence(out, "\xF0\x9F\x98!", Utf8Replacement::MaximalSubpart), 3U);
  EXPECT_EQ(append_utf8_sequence(out, "\xF0\x9F\x98!", Utf8Replacement::EachByte), 3U);
  EXPECT_EQ(out, ">\xE2\x82\xAC" + times(1) + times(3));
}
