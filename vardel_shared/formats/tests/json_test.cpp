// labels: unit domain
// cost: 170
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/heap_peak.hpp"
#include "formats/json.hpp"

using vardel::utils::append_json_string;
using vardel::utils::dump_json;
using vardel::utils::f32_to_json;
using vardel::utils::f32_widened_to_json;
using vardel::utils::from_json_text;
using vardel::utils::Json;
using vardel::utils::JsonError;
using vardel::utils::kMaxJsonDepth;
using vardel::utils::kMaxJsonTextBytes;
using vardel::utils::ObjectWriter;
using vardel::utils::parse_json;
using vardel::utils::RecordReader;
using vardel::utils::to_json_text;

namespace {

// Flattens a parse outcome to one string, so a test can compare a refusal with a single EXPECT_EQ.
// A text that is accepted by mistake shows up as "<no error>" in the failure message.
std::string error_of(std::string_view text) {
  auto r = parse_json(text);
  return r ? std::string("<no error>") : r.error().to_string();
}

// The typed counterpart of error_of: the text is parsed and then converted to T, so the string can
// come from either step.
template <class T>
std::string read_error(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r ? std::string("<no error>") : r.error().to_string();
}

// The innermost array is empty, so the nesting equals depth exactly: 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(StrictParse, AcceptsOrdinaryDocuments) {
  auto v = parse_json(R"( {"a": [1, -2, 3.5, "x", true, null], "b": {"c": {}}} )");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ((*v)["a"][1], -2);
  EXPECT_TRUE((*v)["b"]["c"].is_object());
}

TEST(StrictParse, DuplicateKeysAreRefusedAtAnyDepth) {
  // The message carries the bare key and no path, even when the repeated key sits in an object
  // inside an array, as in the second text.
  EXPECT_EQ(error_of(R"({"id": 1, "id": 2})"), "duplicate field `id`");
  EXPECT_EQ(error_of(R"({"a": [{"x": 1, "y": 2, "x": 3}]})"), "duplicate field `x`");
  // The same key in two different objects is fine.
  EXPECT_TRUE(parse_json(R"([{"x": 1}, {"x": 2}])").has_value());
}

TEST(StrictParse, TrailingTextIsRefusedButTrailingBlanksAreNot) {
  EXPECT_TRUE(parse_json("1 \n\t ").has_value());
  for (std::string_view text : {"1 x", "{} {}", "[1]]", "true false", "\"a\"\"b\"", "1,"}) {
    EXPECT_FALSE(parse_json(text).has_value()) << text;
  }
}

TEST(StrictParse, MalformedTextFailsWithoutThrowing) {
  // Two of the texts hold broken UTF-8 inside an otherwise well-formed string: 0xff can't start a
  // sequence, and 0xc3 announces a second byte that doesn't come. "01" is refused for its leading
  // zero. Each refusal must also carry some message.
  for (std::string_view text : {"", "   ", "{", "[1,]", "{\"a\" 1}", "nul", "'a'", "{a: 1}", "01", "\"\xff\"",
                                "\"\xc3\"", "/* c */ 1", "NaN", "Infinity"}) {
    auto r = parse_json(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
  // nlohmann's exception tag is not part of our text.
  EXPECT_EQ(error_of("[1,]").find("[json.exception"), std::string::npos);
}

TEST(StrictParse, NumbersBeyondDoubleAreRefused) {
  // The largest double is about 1.8e308, so 1e400 has no finite value. The message must quote the
  // number as it was written.
  EXPECT_NE(error_of("1e400").find("1e400"), std::string::npos);
  EXPECT_FALSE(parse_json("[-1e999]").has_value());
  // A big integer beyond 64 bits is still a (finite) number.
  EXPECT_TRUE(parse_json("123456789012345678901234567890").has_value());
}

TEST(StrictParse, DepthLimit) {
  // The limit itself is still accepted; one level more is refused.
  EXPECT_TRUE(parse_json(nested_arrays(kMaxJsonDepth)).has_value());
  EXPECT_NE(error_of(nested_arrays(kMaxJsonDepth + 1)).find("recursion limit exceeded"), std::string::npos);
  std::string objects;
  // The loop runs to kMaxJsonDepth inclusive, which opens kMaxJsonDepth + 1 objects around the
  // value 1. Objects thus get the same one-too-many test as the arrays above.
  for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  EXPECT_NE(error_of(objects).find("recursion limit exceeded"), std::string::npos);
  // Far past the limit: refused early, no stack exhaustion.
  EXPECT_FALSE(parse_json(nested_arrays(1'000'000)).has_value());
}

TEST(StrictParse, TextLengthLimit) {
  // One byte over the limit: a digit followed by blanks. Such a text would be valid if it were
  // shorter, so nothing but its length can cause the refusal.
  std::string big(kMaxJsonTextBytes + 1, ' ');
  big[0] = '1';
  EXPECT_NE(error_of(big).find("longer than the limit"), std::string::npos);
}

// Texts within the length limit whose trees would take hundreds of MiB: the tree budget refuses
// them while the tree is still small. Real documents of the largest kind still read.
TEST(StrictParse, TreeBudgetBoundsTheMemoryOfOneDocument) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Each ",{}" adds three bytes, and the fourth byte in the condition keeps room for the closing
  // bracket, so the result doesn't exceed the requested size. For bytes = 10 the text grows from 3
  // to 6 to 9, and the bracket makes it 10.
  auto empty_objects = [](std::size_t bytes) {
    std::string text = "[{}";
    text.reserve(bytes);
    while (text.size() + 4 <= bytes) text += ",{}";
    return text + "]";
  };
  // 8 MiB (the largest Redis value), 16 MiB (the HTTP body limit), 32 MiB (the reader's own limit).
  for (std::size_t size : {8 * kMiB, 16 * kMiB, kMaxJsonTextBytes}) {
    SCOPED_TRACE(size);
    const std::string text = empty_objects(size);
    ASSERT_LE(text.size(), kMaxJsonTextBytes);
    // Created once the text is complete, so that the peak is about the parse and not about
    // building the input.
    vardel::testing::HeapPeak peak;
    const std::string error = error_of(text);
    EXPECT_NE(error.find("JSON value too large"), std::string::npos) << error;
    // The ceiling is the same for all three sizes: memory must not grow in step with the text.
    EXPECT_LT(peak.peak_bytes(), 64 * kMiB);
  }
  // The same with numbers, members and long strings.
  std::string numbers = "[0";
  while (numbers.size() < 16 * kMiB) numbers += ",0";
  std::string members = "{";
  // The counter makes every key different. With repeated keys the duplicate check could refuse the
  // text before the budget is reached.
  for (int i = 0; members.size() < 16 * kMiB; ++i) members += fmt::format("\"{}\":0,", i);
  // Turns the trailing comma into the closing brace.
  members.back() = '}';
  // Twenty characters are more than the 15 that libstdc++ keeps inside the string object, so there
  // each element also costs a heap block of its own.
  std::string strings = "[\"" + std::string(20, 'x') + "\"";
  while (strings.size() < 16 * kMiB) strings += ",\"" + std::string(20, 'x') + "\"";
  for (std::string* text : {&numbers, &members, &strings}) {
    // The two array texts are still open here, while the object text already got its brace.
    if (text->front() == '[') *text += ']';
    vardel::testing::HeapPeak peak;
    const std::string error = error_of(*text);
    EXPECT_NE(error.find("JSON value too large"), std::string::npos) << error;
    EXPECT_LT(peak.peak_bytes(), 64 * kMiB);
  }

  // A field boundary of 100,000 points and one string of 8 MiB read.
  std::string polygon = R"({"type":"Polygon","coordinates":[[)";
  // Longitudes cycle through -97 to -91 and latitudes through 38 to 42; point 0 is
  // [-97.123456,38.654321] and has no leading comma. At about 23 bytes a point, the text comes to
  // some 2.3 MB.
  for (int i = 0; i < 100'000; ++i)
    polygon += fmt::format("{}[{}.123456,{}.654321]", i ? "," : "", -97 + i % 7, 38 + i % 5);
  polygon += "]]}";
  EXPECT_TRUE(parse_json(polygon).has_value());
  EXPECT_TRUE(parse_json("\"" + std::string(8 * kMiB, 'v') + "\"").has_value());
}

TEST(TypedRead, IntegersMustBeIntegersInRange) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: accepted
  };
  // Two kinds of refusal are kept apart: "invalid type" for a value of the wrong JSON kind, and
  // "invalid value" for an integer outside the target's range. The way a number is written decides
  // its kind, so 3.0 is refused although it is whole.
  const Case i32_cases[] = {
      {"0", ""},
      {"-2147483648", ""},
      {"2147483647", ""},
      {"3.5", "invalid type: floating point `3.5`, expected i32"},
      {"3.0", "invalid type: floating point `3.0`, expected i32"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"\"1\"", "invalid type: string \"1\", expected i32"},
      {"null", "invalid type: null, expected i32"},
      {"true", "invalid type: boolean `true`, expected i32"},
  };
  for (const auto& c : i32_cases) {
    EXPECT_EQ(read_error<std::int32_t>(c.text), c.error.empty() ? "<no error>" : c.error) << c.text;
  }
  // -1 is an integer out of range here, hence "invalid value". 1e3 counts as floating point
  // because of its exponent, and the message shows the parsed value, 1000.0, instead of the source
  // text.
  const Case u32_cases[] = {
      {"0", ""},
      {"4294967295", ""},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"[]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
  };
  for (const auto& c : u32_cases) {
    EXPECT_EQ(read_error<std::uint32_t>(c.text), c.error.empty() ? "<no error>" : c.error) << c.text;
  }
  EXPECT_EQ(*from_json_text<std::int32_t>("-7"), -7);
  EXPECT_EQ(*from_json_text<std::uint32_t>("4294967295"), 4294967295U);
}

TEST(TypedRead, FloatsAcceptAnyNumberButNotNull) {
  EXPECT_EQ(*from_json_text<float>("0.1"), 0.1F);
  EXPECT_EQ(*from_json_text<float>("3"), 3.0F);
  EXPECT_EQ(*from_json_text<float>("-3"), -3.0F);
  EXPECT_EQ(read_error<float>("null"), "invalid type: null, expected f32");
  EXPECT_EQ(read_error<float>("\"1\""), "invalid type: string \"1\", expected f32");
  // Beyond the f32 range: an infinity (no undefined conversion); just above FLT_MAX: FLT_MAX.
  EXPECT_EQ(*from_json_text<float>("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*from_json_text<float>("-1e39"), -std::numeric_limits<float>::infinity());
  // The midpoint between FLT_MAX (about 3.40282347e38) and 2^128 is about 3.40282357e38. This
  // number lies just below it and rounds down to FLT_MAX; the midpoint itself, on the next line,
  // rounds to infinity.
  EXPECT_EQ(*from_json_text<float>("3.40282356e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(*from_json_text<float>("3.4028235677973366e38"), std::numeric_limits<float>::infinity());  // the tie
}

TEST(TypedRead, ListsAndOptionalsNameTheFailingElement) {
  EXPECT_EQ(*from_json_text<std::vector<std::int32_t>>("[1,2,3]"), (std::vector<std::int32_t>{1, 2, 3}));
  // The position in the message counts from zero: [1] is the second element.
  EXPECT_EQ(read_error<std::vector<std::int32_t>>("[1,2.5]"),
            "invalid type: floating point `2.5`, expected i32 at [1]");
  EXPECT_EQ(read_error<std::vector<std::int32_t>>("{}"), "invalid type: map, expected a sequence");
  // Null is refused by the plain types above but reads as an empty optional here.
  EXPECT_EQ(*from_json_text<std::optional<std::string>>("null"), std::nullopt);
  EXPECT_EQ(*from_json_text<std::optional<std::string>>("\"x\""), std::optional<std::string>("x"));
}

TEST(FloatWriter, ShortestF32) {
  struct Case {
    float value;
    std::string_view text;
  };
  // The text is the shortest that identifies the f32, not its exact value: denorm_min is about
  // 1.4e-45, yet "1e-45" is enough. Whole numbers keep ".0", so they still read as floating point,
  // and negative zero keeps its sign. JSON has no form for NaN or the infinities, so they become
  // null.
  const Case cases[] = {
      {0.1F, "0.1"},
      {1.0F, "1.0"},
      {-2.5F, "-2.5"},
      {0.0F, "0.0"},
      {-0.0F, "-0.0"},
      {123456.79F, "123456.79"},
      {16777216.0F, "16777216.0"},
      {1e20F, "1e+20"},
      {1e-7F, "1e-07"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_json(c.value), c.text) << c.text;
}

TEST(FloatWriter, WidenedF32) {
  struct Case {
    float value;
    std::string_view text;
  };
  // Here the float is first turned into a double, and the digits are the shortest for that double.
  // 0.1F is not exactly 0.1, so the difference becomes visible, while 0.5 is exact in both types
  // and stays short.
  const Case cases[] = {
      {0.1F, "0.10000000149011612"},
      {1.0F, "1.0"},
      {0.5F, "0.5"},
      {12345.6F, "12345.599609375"},
      {-0.3F, "-0.30000001192092896"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_widened_to_json(c.value), c.text) << c.text;
}

TEST(FloatWriter, EveryWrittenF32ReadsBackToTheSameBits) {
  // The fixed seed repeats the same values on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach subnormals and extreme exponents that a range of ordinary values
    // would rarely hit. One pattern in 256 is a NaN or an infinity; those are skipped because they
    // are written as null, which doesn't read back as a float.
    const float f = std::bit_cast<float>(bits(rng));
    if (!std::isfinite(f)) continue;
    const auto text = f32_to_json(f);
    auto back = from_json_text<float>(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Bits are compared instead of values because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(f)) << text;
    // The widened form reads back as the same double, hence the same float.
    auto wide = from_json_text<double>(f32_widened_to_json(f));
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(*wide, static_cast<double>(f));
  }
}

TEST(StringWriter, EscapesAndReplacesInvalidUtf8) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string_view("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"/", "\"/\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xbe", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\xbe\""},
      {"\xff", "\"\xef\xbf\xbd\""},
      {"a\xe2\x82z", "\"a\xef\xbf\xbdz\""},                          // truncated sequence: one replacement
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong form
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xf0\x9f\x8c", "\"\xef\xbf\xbd\""},                          // truncated at the end
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // Whatever went in, what comes out is valid JSON.
    EXPECT_TRUE(parse_json(out).has_value()) << out;
  }
}

TEST(DumpJson, CompactSortedAndNeverThrows) {
  Json v = Json::object();
  v["zeta"] = 1;
  // The same decimal goes in once as a double and once as a widened f32. The second keeps the
  // digits of its wider value, so code that wants the short form must not go through a double.
  v["alpha"] = Json::array({0.1, static_cast<double>(0.1F), nullptr, true});
  // nlohmann's own dump throws on invalid UTF-8 by default; here each bad byte has to come out as
  // one replacement character.
  v["bad"] = std::string("\xff\xfe");
  v["inf"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(dump_json(v),
            "{\"alpha\":[0.1,0.10000000149011612,null,true],\"bad\":\"\xef\xbf\xbd\xef\xbf\xbd\",\"inf\":null,"
            "\"zeta\":1}");
}

namespace {

// Each of the first three fields is read through a different RecordReader call, so one type covers
// required, optional and nullable fields; codes adds errors inside a list.
struct Sample {
  std::string name;
  std::optional<float> weight;
  std::optional<std::string> parent;
  std::vector<std::int32_t> codes;
};

// The calls must stay in this order, and the 4 must match their number: the array form assigns
// elements to fields in call order and checks the length. No call is checked on its own; finish
// gives either the filled Sample or the first error.
std::expected<Sample, JsonError> read_sample(const Json& v, bool strict = false) {
  RecordReader r(v, "Sample", 4);
  Sample s;
  r.required("name", s.name);
  r.optional("weight", s.weight);
  r.nullable("parent", s.parent);
  r.required("codes", s.codes);
  if (strict) r.reject_unknown_fields();
  return r.finish(std::move(s));
}

// Parsing and reading can both fail, and the parse error is returned first because without a tree
// there is nothing to read.
std::string sample_error(std::string_view text, bool strict = false) {
  auto v = parse_json(text);
  if (!v) return v.error().to_string();
  auto s = read_sample(*v, strict);
  return s ? std::string("<no error>") : s.error().to_string();
}

}  // namespace

TEST(RecordReader, RequiredOptionalAndNullableFields) {
  auto s = read_sample(*parse_json(R"({"name":"a","parent":null,"codes":[1],"other":{"x":[]}})"));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->name, "a");
  EXPECT_FALSE(s->weight.has_value());
  EXPECT_FALSE(s->parent.has_value());

  // Nullable is not optional: parent may be null but its key must be present, whereas weight is
  // absent here without complaint.
  EXPECT_EQ(sample_error(R"({"name":"a","codes":[]})"), "missing field `parent`");
  EXPECT_EQ(sample_error(R"({"parent":null,"codes":[]})"), "missing field `name`");
  EXPECT_EQ(sample_error(R"({"name":"a","weight":"x","parent":null,"codes":[]})"),
            "invalid type: string \"x\", expected f32 at weight");
  // The path joins the field name with the index inside its list.
  EXPECT_EQ(sample_error(R"({"name":"a","parent":null,"codes":[1,-1.5]})"),
            "invalid type: floating point `-1.5`, expected i32 at codes[1]");
  EXPECT_EQ(sample_error(R"({"name":"a","parent":null,"codes":[],"extra":1})", true), "unknown field `extra`");
  EXPECT_EQ(sample_error(R"("text")"), "invalid type: string \"text\", expected struct Sample");
  // The first error wins; later fields are not looked at.
  EXPECT_EQ(sample_error(R"({"name":1,"parent":2,"codes":3})"), "invalid type: integer `1`, expected a string at name");
}

TEST(RecordReader, ArrayFormTakesFieldsInOrder) {
  // The elements go to name, weight, parent and codes in turn.
  auto s = read_sample(*parse_json(R"(["a", 2.5, "p", [7]])"));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->weight, 2.5F);
  EXPECT_EQ(s->parent, std::optional<std::string>("p"));
  EXPECT_EQ(s->codes, std::vector<std::int32_t>{7});
  // One element too few and one too many are both refused by length; a missing trailing element
  // isn't treated as an absent field.
  EXPECT_EQ(sample_error(R"(["a", null, null])"), "invalid length 3, expected struct Sample with 4 elements");
  EXPECT_EQ(sample_error(R"(["a", null, null, [], 5])"), "invalid length 5, expected struct Sample with 4 elements");
  // Checks the singular "element" for a length of one.
  EXPECT_EQ(vardel::utils::json_errors::invalid_length(0, "HardwarePort", 1).to_string(),
            "invalid length 0, expected struct HardwarePort with 1 element");
}

TEST(ObjectWriter, WritesMembersInCallOrder) {
  std::string out;
  ObjectWriter w(out);
  // "b" comes before "a" on purpose: unlike dump_json, the writer must keep the call order.
  w.field("b", 0.1F);
  w.field("a", std::optional<std::string>{});
  w.field("list", std::vector<bool>{true, false});
  // The text goes in unquoted and unescaped, so the caller has to pass complete JSON.
  w.raw_field("raw", "{\"x\":1}");
  w.finish();
  EXPECT_EQ(out, R"({"b":0.1,"a":null,"list":[true,false],"raw":{"x":1}})");
  EXPECT_EQ(to_json_text(std::vector<float>{1.0F, std::nanf("")}), "[1.0,null]");
}
