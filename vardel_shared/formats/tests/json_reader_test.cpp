// labels: unit domain
// cost: 60
// timeout: 1200
// The fast strict reader against the reference one (nlohmann's lexer and parser): every text gives
// the same tree, to the type and bit of every number, or the same error; the typed reader that
// skips the tree gives what the tree path gives, value or error.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "domain/enums.hpp"
#include "formats/json.hpp"

namespace vardel::utils {
namespace {

// Equal to the type: 1 (unsigned) is not -0 (integer) nor 1.0, and 0.0 is not -0.0.
bool same_tree(const Json& a, const Json& b) {
  // The types must be compared first, because nlohmann's == converts between number types and
  // would call 1 and 1.0 equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      // Comparing bits tells 0.0 from -0.0, which == would not, and shows a conversion that is off
      // in the last bit.
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_tree(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Walks both objects in step, so a different member order counts as a difference. Only ia is
      // tested against its end; the size check above keeps ib in range.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !same_tree(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::string show(const std::expected<Json, JsonError>& r) {
  return r ? "value " + r->dump() : "error " + r.error().to_string();
}

using Reference = std::expected<Json, JsonError>;

// parse_json (our reader) and the reference reader (its result for `text`) agree on `text`.
void expect_same_parse(std::string_view text, const Reference& reference) {
  const auto ours = parse_json(text);
  // A failed ASSERT leaves this helper only, not the calling test. Past it both results hold a
  // value or both hold an error, which the dereferences below depend on.
  ASSERT_EQ(ours.has_value(), reference.has_value())
      << debug_quote(text) << ": " << show(ours) << " / " << show(reference);
  // Our reader took every accepted text itself (none went the slow way).
  EXPECT_EQ(json_detail::parse_json_fast(text).has_value(), reference.has_value()) << debug_quote(text);
  if (ours) {
    EXPECT_TRUE(same_tree(*ours, *reference)) << debug_quote(text) << ": " << show(ours) << " / " << show(reference);
  } else {
    EXPECT_EQ(ours.error(), reference.error()) << debug_quote(text);
  }
  // The scalar reader takes exactly the accepted scalars.
  JsonScalar scalar;
  const bool is_scalar = read_json_scalar(text, scalar);
  // Valid text is not enough: "[]" parses, but the scalar reader must refuse it because it is
  // structured. Text the reference rejects must be refused too.
  EXPECT_EQ(is_scalar, reference && !reference->is_structured()) << debug_quote(text);
  // Tests the reference again because the EXPECT above does not stop on a mismatch, and the
  // comparison below needs both sides.
  if (is_scalar && reference) {
    // A default-constructed Json is null, so the Null case has nothing to assign.
    Json from_scalar;
    switch (scalar.kind()) {
      case JsonScalar::Kind::Null:
        break;
      case JsonScalar::Kind::Boolean:
        from_scalar = scalar.boolean();
        break;
      case JsonScalar::Kind::Unsigned:
        // The casts pin the number type that nlohmann stores. same_tree compares types, so an
        // unsigned value stored as a signed one would fail even with equal digits.
        from_scalar = Json(static_cast<Json::number_unsigned_t>(scalar.unsigned_value()));
        break;
      case JsonScalar::Kind::Integer:
        from_scalar = Json(static_cast<Json::number_integer_t>(scalar.integer_value()));
        break;
      case JsonScalar::Kind::Float:
        from_scalar = Json(scalar.float_value());
        break;
      case JsonScalar::Kind::String:
        from_scalar = Json(std::string(scalar.string()));
        break;
    }
    EXPECT_TRUE(same_tree(from_scalar, *reference)) << debug_quote(text) << ": " << from_scalar.dump();
  }
}

// from_json_text<T> (which may skip the tree) and the reference tree of `text` read by JsonCodec<T>.
template <class T>
void expect_same_typed_read(std::string_view text, const Reference& tree) {
  const auto fast = from_json_text<T>(text);
  // The slow path: the reference tree goes through the codec, and a parse error is handed on
  // unchanged, so the fast path must report the same error for bad text as well as for a value of
  // the wrong type.
  const std::expected<T, JsonError> slow =
      tree ? JsonCodec<T>::read(*tree) : std::expected<T, JsonError>(std::unexpected(tree.error()));
  ASSERT_EQ(fast.has_value(), slow.has_value()) << debug_quote(text);
  if (fast) {
    // A plain float or double is compared by its bits, with an integer of the same width. An
    // optional<float> is not a floating-point type, so it takes the == branch, where 0.0 and -0.0
    // are equal.
    if constexpr (std::is_floating_point_v<T>) {
      using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
      EXPECT_EQ(std::bit_cast<Bits>(*fast), std::bit_cast<Bits>(*slow)) << debug_quote(text);
    } else {
      EXPECT_EQ(*fast, *slow) << debug_quote(text);
    }
  } else {
    EXPECT_EQ(fast.error(), slow.error()) << debug_quote(text);
  }
}

// The reference tree is read once per text: the reference reader is the costliest part of a check
// (nlohmann's lexer under the sanitizers), and gives the same result for the same text.
void expect_same_everywhere(std::string_view text) {
  const Reference reference = json_detail::parse_json_reference(text);
  // Each text is then read as every type below, suited to it or not: "abc" read as a bool must
  // fail with the error that the tree path gives.
  expect_same_parse(text, reference);
  expect_same_typed_read<bool>(text, reference);
  expect_same_typed_read<std::int32_t>(text, reference);
  expect_same_typed_read<std::uint8_t>(text, reference);
  expect_same_typed_read<std::int64_t>(text, reference);
  expect_same_typed_read<std::uint64_t>(text, reference);
  expect_same_typed_read<float>(text, reference);
  expect_same_typed_read<double>(text, reference);
  expect_same_typed_read<std::string>(text, reference);
  expect_same_typed_read<std::optional<float>>(text, reference);
  expect_same_typed_read<std::optional<std::string>>(text, reference);
  expect_same_typed_read<SyncStatus>(text, reference);
  expect_same_typed_read<AreaUnit>(text, reference);
}

// Repeats open and close as they stand: depth 2 with "[", "1" and "]" gives "[[1]]". A longer
// close has to mirror its open, as "}]" does for "[{\"a\":", and an empty one leaves the text
// unclosed.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// The hard cases of the grammar, the number conversions, the escapes and the budgets.
std::vector<std::string> hard_cases() {
  // Good and bad texts are mixed with no expected results, since the reference decides. An entry
  // with a zero byte needs an explicit length, or the string would end at that byte. Some literals
  // are split after a hex escape because a digit that follows would be read as part of the escape.
  std::vector<std::string> cases = {
      // numbers: signs, zeros, ranges, exponents
      "0",
      "-0",
      "0.0",
      "-0.0",
      "-0e0",
      "0e-5",
      "1",
      "-1",
      "01",
      "-01",
      "00",
      "1.",
      ".5",
      "+1",
      "-",
      "--1",
      "1e",
      "1e+",
      "1e-",
      "1E5",
      "1e+5",
      "1.5E-3",
      "2.",
      "1.0e",
      "0x10",
      "1_000",
      "12345678901234567890",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "9223372036854775808",
      "99999999999999999999999",
      "-99999999999999999999999",
      "1e308",
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "1e309",
      "1e400",
      "-1e400",
      "[1e400]",
      "1e-400",
      "-1e-400",
      "4.9e-324",
      "2.4703282292062327e-324",
      "2.4703282292062328e-324",
      "2.2250738585072011e-308",
      "2.2250738585072012e-308",
      "0.1",
      "0.30000000000000004",
      "3.4028235677973366e38",
      "9007199254740993",
      "9007199254740993.0",
      "123456789012345678901234567890",
      "1e0000000000000000000000001",
      "1e-99999999999999999999",
      "0.000000000000000000000000000000000000000000001e45",
      "3.5",
      "3.0",
      "255",
      "256",
      "-129",
      "2147483648",
      "4294967296",
      "1 ",
      " 1",
      "1x",
      "1 x",
      "1,",
      "1 2",
      "1.5.5",
      "1e5e5",
      "NaN",
      "Infinity",
      "-Infinity",
      // literals
      "true",
      "false",
      "null",
      "tru",
      "truex",
      "nul",
      "nulll",
      "True",
      "NULL",
      "true false",
      "[true,false,null]",
      // strings, escapes, surrogates, control characters, UTF-8
      "\"\"",
      "\"abc\"",
      "\"Wheat\"",
      "\"Syncing\"",
      "\"syncing\"",
      "\"a\\\"b\"",
      "\"\\\\\"",
      "\"\\/\"",
      "\"\\b\\f\\n\\r\\t\"",
      "\"\\x\"",
      "\"\\a\"",
      "\"\\u0041\"",
      "\"\\u00e9\"",
      "\"\\u00E9\"",
      "\"\\u0000\"",
      "\"\\u001f\"",
      "\"\\u20ac\"",
      "\"\\ud83d\\ude00\"",
      "\"\\uD83D\\uDE00\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83dx\"",
      "\"\\ud83d\\u0041\"",
      "\"\\ud83d\\ud83d\"",
      "\"\\ud83d\\\"",
      "\"\\ud83d\\u\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"\\u\"",
      "\"\\",
      "\"abc",
      "\"",
      "\"a\x01\"",
      "\"\t\"",
      "\"\n\"",
      "\"\x1f\"",
      "\"\x7f\"",
      std::string("\"a\0b\"", 5),
      std::string("1\0", 2),
      std::string("\0", 1),
      "\"\xc3\xa9\"",
      "\"\xe2\x82\xac\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xc3\"",
      "\"\xc3x\"",
      "\"\xe2\x82\"",
      "\"\xc0\x80\"",
      "\"\xc1\xbf\"",
      "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xed\x9f\xbf\"",
      "\"\xf4\x8f\xbf\xbf\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xff\"",
      "\"\x80\"",
      "'a'",
      // byte order marks
      "\xEF\xBB\xBF"
      "1",
      "\xEF\xBB\xBF"
      " {\"a\":1}",
      "\xEF\xBB"
      "1",
      "\xEF"
      "1",
      " \xEF\xBB\xBF"
      "1",
      "1\xEF\xBB\xBF",
      "\xEF\xBB\xBF\xEF\xBB\xBF"
      "1",
      "\xEF\xBB\xBF",
      // structure, trailing text
      "",
      " ",
      "\n\t\r ",
      "[]",
      "{}",
      "[ ]",
      "{ }",
      "[1,]",
      "[,1]",
      "[1 2]",
      "[",
      "]",
      "{",
      "}",
      "[1]]",
      "{} {}",
      "\"a\"\"b\"",
      "{\"a\" 1}",
      "{\"a\":}",
      "{\"a\"}",
      "{,}",
      "{\"a\":1,}",
      "{\"a\":1 \"b\":2}",
      "{a:1}",
      "{\"a\":1}",
      " {\"a\" : [1, -2, 3.5, \"x\", true, null], \"b\": {\"c\": {}}} ",
      "{1:2}",
      "[\"a\":1]",
      "/* c */ 1",
      "1 // c",
      "{\"a\":[{\"b\":[]}],\"c\":{\"d\":{\"e\":null}}}",
      // duplicate keys, also spelled with escapes
      "{\"id\":1,\"id\":2}",
      "{\"a\":1,\"\\u0061\":2}",
      "[{\"x\":1},{\"x\":2}]",
      "{\"a\":{\"x\":1,\"x\":1}}",
      "{\"\":1,\"\":2}",
      // records
      "{\"name\":\"a\",\"value\":2.5}",
      "[\"a\",2.5]",
  };
  // Strings around the 8-byte steps of the scanner, with escapes, control characters and multi-byte
  // characters at every offset.
  for (std::size_t length = 0; length <= 18; ++length) {
    // Three of these keep the string valid: the two escapes and the two-byte character. The others
    // are a raw control character, a cut-off three-byte character, a bare quote and a lone
    // backslash, which pairs with the next x or, at the end, escapes the closing quote.
    for (std::string_view special : {"\\n", "\\u00e9", "\x01", "\xc3\xa9", "\xe2\x82", "\"", "\\"}) {
      // Goes up to length itself, which puts the special part right before the closing quote. With
      // lengths up to 18 it can fall before, across and after the first two 8-byte steps.
      for (std::size_t at = 0; at <= length; ++at) {
        std::string body(length, 'x');
        body.insert(at, special);
        cases.push_back("\"" + body + "\"");
        // The same body as a key, so that object keys are held to the same rules as string values.
        cases.push_back("{\"" + body + "\":0}");
      }
    }
  }
  // Depth limits of arrays, objects and both.
  for (std::size_t depth : {kMaxJsonDepth - 1, kMaxJsonDepth, kMaxJsonDepth + 1}) {
    // One below, at and one above the limit, so an off-by-one in counting the depth shows as a
    // disagreement. The innermost pair is itself the empty array, so the text has exactly depth
    // levels.
    cases.push_back(nested(depth, "[", "", "]"));
    cases.push_back(nested(depth, "[", "1", "]"));
    cases.push_back(nested(depth, "{\"a\":", "1", "}"));
    // Each unit opens two levels, hence the halving, and the inner [] adds one more: a depth of 10
    // gives five units and 11 levels.
    cases.push_back(nested(depth / 2, "[{\"a\":", "[]", "}]"));
  }
  // A reader that recursed for each bracket without a limit could run out of stack here. The
  // second text never closes its brackets, so the end of input comes at full depth.
  cases.push_back(nested(100'000, "[", "", "]"));
  cases.push_back(nested(100'000, "[", "", ""));
  return cases;
}

TEST(FastReader, HardCasesReadAsTheReferenceReadsThem) {
  for (const auto& text : hard_cases()) {
    // The helpers report their own lines, so the trace is what ties a failure to its text.
    SCOPED_TRACE(debug_quote(text));
    expect_same_everywhere(text);
  }
}

TEST(FastReader, NumbersConvertToTheBitsStrtodGives) {
  // Random digits, fractions and exponents, from the subnormals to beyond the double range.
  std::mt19937_64 random(40);
  // The generator has a fixed seed, so each run checks the same numbers.
  for (int i = 0; i < 20'000; ++i) {
    std::string text;
    if (random() % 2) text += '-';
    // Usually 1 to 18 digits, which fit a 64-bit integer. Every tenth round allows up to 40, past
    // the 20 digits of the largest unsigned value, where an integer has to be read as a double.
    const auto digits = 1 + random() % (i % 10 == 0 ? 40 : 18);
    for (std::size_t d = 0; d < digits; ++d) text += static_cast<char>('0' + random() % 10);
    // Drops one leading zero, after the sign if there is one, because JSON allows no zero before
    // other digits. A lone "0" stays, and "007" becomes "07", which is still malformed and so
    // tests that both readers refuse it.
    if (text.size() > 1 && text[text[0] == '-' ? 1 : 0] == '0') text.erase(text[0] == '-' ? 1 : 0, 1);
    // "-0" has just lost its zero and is a bare sign; the 7 makes it a number again.
    if (text.empty() || text == "-") text += '7';
    if (random() % 2) {
      text += '.';
      const auto fraction = 1 + random() % 20;
      for (std::size_t d = 0; d < fraction; ++d) text += static_cast<char>('0' + random() % 10);
    }
    if (random() % 2) {
      text += "eE"[random() % 2];
      if (random() % 2) text += "+-"[random() % 2];
      // Exponents run from 0 to 699 with either sign, so they pass both ends of the double range,
      // about 1e308 and 4.9e-324, and reach overflow as well as underflow to zero.
      text += std::to_string(static_cast<int>(random() % 700));
    }
    SCOPED_TRACE(text);
    const Reference reference = json_detail::parse_json_reference(text);
    expect_same_parse(text, reference);
    // Doubles are already compared by bits in the tree check; float is read separately because
    // narrowing is one more rounding step.
    expect_same_typed_read<float>(text, reference);
  }
}

// Every seed of the JSON fuzzer and a few thousand mutations of them (bytes dropped, doubled,
// replaced by the grammar's own), read by both readers.
TEST(FastReader, FuzzCorpusAndItsMutationsReadAsTheReferenceReadsThem) {
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  // GTEST_SKIP returns from the test, so source is not null below.
  if (source == nullptr) GTEST_SKIP() << "VARDEL_SOURCE_DIR not set (run through ctest)";
  std::vector<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(source) / "fuzz/corpus/json")) {
    // Binary mode keeps the stored bytes as they are; text mode may translate line ends on some
    // platforms.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The fuzzer reads two bytes of its own before the text.
    const std::string data = bytes.str();
    // A file of two bytes or fewer holds no text after that prefix and stands for the empty text.
    texts.push_back(data.size() > 2 ? data.substr(2) : std::string());
  }
  // Has to come before the hard cases are added, or an empty corpus directory would go unnoticed.
  ASSERT_FALSE(texts.empty());
  for (const auto& text : hard_cases()) texts.push_back(text);
  // The seed is fixed, but the order in which directory_iterator lists files is unspecified, so
  // the same draws may pick other texts on another system.
  std::mt19937_64 random(4040);
  constexpr std::string_view kBytes = "{}[]:,\"\\ \n0123456789.-+eEtrufalsn\x01\xc3\xa9\xff";
  // Taken before the loop, which appends to texts: the bound stays fixed, and mutations are made
  // from the originals, not from earlier mutations.
  const std::size_t originals = texts.size();
  for (std::size_t i = 0; i < originals * 3; ++i) {
    // A copy, so that the edits leave the original as it was for later draws.
    std::string text = texts[random() % originals];
    const auto edits = 1 + random() % 3;
    for (std::size_t e = 0; e < edits; ++e) {
      // Avoids a modulo by zero. An earlier edit may have emptied the text; inserting at 0 still
      // works then, while erasing and replacing are skipped.
      const std::size_t at = text.empty() ? 0 : random() % text.size();
      switch (random() % 3) {
        case 0:
          if (!text.empty()) text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, kBytes[random() % kBytes.size()]);
          break;
        default:
          if (!text.empty()) text[at] = kBytes[random() % kBytes.size()];
      }
    }
    texts.push_back(std::move(text));
  }
  for (const auto& text : texts) {
    SCOPED_TRACE(debug_quote(text));
    const Reference reference = json_detail::parse_json_reference(text);
    expect_same_parse(text, reference);
    // Two typed reads in place of the full set; together with the tree check they cover a number
    // and a string target for each text.
    expect_same_typed_read<double>(text, reference);
    expect_same_typed_read<std::string>(text, reference);
  }
}

TEST(FastReader, TypedScalarsSkipTheTreeWithTheTreesResults) {
  // "-0" has no fraction or exponent, so it is read as an integer, which has no negative zero, and
  // the double comes out positive. "-0.0" is read as a float and keeps its sign. EXPECT_EQ cannot
  // tell the two apart, hence the signbit checks.
  EXPECT_EQ(*from_json_text<double>("-0"), 0.0);
  EXPECT_TRUE(std::signbit(*from_json_text<double>("-0.0")));
  EXPECT_FALSE(std::signbit(*from_json_text<double>("-0")));  // an integer zero
  // The surrogate pair joins into one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four
  // bytes in UTF-8. U+00E9 takes two.
  EXPECT_EQ(*from_json_text<std::string>("\"\\ud83d\\ude00 \\u00e9\""), "\xf0\x9f\x98\x80 \xc3\xa9");
  EXPECT_EQ(*from_json_text<SyncStatus>(" \"Syncing\" "), SyncStatus::Syncing);
  EXPECT_EQ(*from_json_text<AreaUnit>("1"), AreaUnit::Hectares);
  EXPECT_EQ(from_json_text<AreaUnit>("7").error().to_string(), "invalid value: 7, expected one of: 0, 1");
  EXPECT_EQ(from_json_text<std::optional<float>>("null").value(), std::nullopt);
  // A number too large for a double is an error, not infinity, and the message is the same as when
  // the tree is built.
  EXPECT_EQ(from_json_text<double>("1e400").error().to_string(),
            json_detail::parse_json_reference("1e400").error().to_string());
  EXPECT_EQ(from_json_text<std::int32_t>("01").error(), json_detail::parse_json_reference("01").error());

  // The tree budget holds for a lone string as well.
  const std::string huge = "\"" + std::string(kMaxJsonTreeBytes, 'x') + "\"";
  JsonScalar scalar;
  // The scalar reader can only say no. The reason comes from parse_json, and the typed read must
  // end with that same error.
  EXPECT_FALSE(read_json_scalar(huge, scalar));
  const auto refused = parse_json(huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(from_json_text<std::string>(huge).error(), refused.error());
  EXPECT_NE(refused.error().message().find("JSON value too large"), std::string::npos);
}

}  // namespace
}  // namespace vardel::utils
