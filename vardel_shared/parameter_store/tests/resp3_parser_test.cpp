// labels: unit parameter_store
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "parameter_store/resp3_parser.hpp"
#include "testing/heap_peak.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace resp3_parser_test {

using namespace vardel::parameter_store::resp3;

namespace {

Value text(Type t, std::string s) {
  Value v;
  v.type = t;
  v.text = std::move(s);
  return v;
}
Value integer(std::int64_t i) { return Value::integer_value(i); }
Value boolean(bool b) {
  Value v;
  v.type = Type::Boolean;
  v.integer = b ? 1 : 0;
  return v;
}
Value dbl(double d) {
  Value v;
  v.type = Type::Double;
  v.number = d;
  return v;
}
Value agg(Type t, std::vector<Value> e) { return Value::aggregate(t, std::move(e)); }
Value verbatim(std::string fmt3, std::string s) {
  Value v = text(Type::VerbatimString, std::move(s));
  v.verbatim_format = {fmt3[0], fmt3[1], fmt3[2]};
  return v;
}
Value with_attributes(Value v, std::vector<Value> attrs) {
  v.attributes = std::move(attrs);
  return v;
}

// Feeds `wire` to a fresh parser in the pieces given by `cuts` (increasing offsets), the way the
// client does: unconsumed bytes stay in the buffer and the next read is appended to them.
std::vector<Value> parse_in_pieces(const std::string& wire, const std::vector<std::size_t>& cuts,
                                   std::optional<ParseError>* error = nullptr, Limits limits = {}) {
  Parser parser(limits);
  std::vector<Value> out;
  std::string buf;
  std::size_t from = 0;
  auto pieces = cuts;
  pieces.push_back(wire.size());
  for (std::size_t cut : pieces) {
    buf.append(wire, from, cut - from);
    from = cut;
    for (;;) {
      std::size_t used = 0;
      auto r = parser.parse(buf, used);
      buf.erase(0, used);
      if (!r) {
        if (error) *error = r.error();
        return out;
      }
      if (!*r) break;
      out.push_back(std::move(**r));
    }
  }
  EXPECT_TRUE(buf.empty()) << "bytes left over";
  EXPECT_TRUE(parser.idle());
  return out;
}

struct Case {
  const char* name;
  std::string wire;
  Value want;
};

std::vector<Case> every_type() {
  return {
      {"simple string", "+OK\r\n", text(Type::SimpleString, "OK")},
      {"empty simple string", "+\r\n", text(Type::SimpleString, "")},
      {"simple error", "-ERR bad thing\r\n", text(Type::SimpleError, "ERR bad thing")},
      {"integer", ":-42\r\n", integer(-42)},
      {"integer with plus", ":+7\r\n", integer(7)},
      {"integer max", ":9223372036854775807\r\n", integer(std::numeric_limits<std::int64_t>::max())},
      {"blob, binary-safe", std::string("$7\r\nhe\r\nl\0o\r\n", 13),
       text(Type::BlobString, std::string("he\r\nl\0o", 7))},
      {"empty blob", "$0\r\n\r\n", text(Type::BlobString, "")},
      {"RESP2 null blob", "$-1\r\n", Value::null()},
      {"RESP2 null array", "*-1\r\n", Value::null()},
      {"null", "_\r\n", Value::null()},
      {"double", ",3.25\r\n", dbl(3.25)},
      {"double exponent", ",1.5e-3\r\n", dbl(1.5e-3)},
      {"double integral", ",10\r\n", dbl(10)},
      {"double inf", ",inf\r\n", dbl(std::numeric_limits<double>::infinity())},
      {"double -inf", ",-inf\r\n", dbl(-std::numeric_limits<double>::infinity())},
      {"true", "#t\r\n", boolean(true)},
      {"false", "#f\r\n", boolean(false)},
      {"big number", "(3492890328409238509324850943850943825024385\r\n",
       text(Type::BigNumber, "3492890328409238509324850943850943825024385")},
      {"negative big number", "(-12345678901234567890\r\n", text(Type::BigNumber, "-12345678901234567890")},
      {"verbatim", "=15\r\ntxt:Some string\r\n", verbatim("txt", "Some string")},
      {"blob error", "!21\r\nSYNTAX invalid syntax\r\n", text(Type::BlobError, "SYNTAX invalid syntax")},
      {"array", "*3\r\n:1\r\n$1\r\na\r\n_\r\n",
       agg(Type::Array, {integer(1), text(Type::BlobString, "a"), Value::null()})},
      {"empty array", "*0\r\n", agg(Type::Array, {})},
      {"map", "%2\r\n+a\r\n:1\r\n+b\r\n*1\r\n#t\r\n",
       agg(Type::Map, {text(Type::SimpleString, "a"), integer(1), text(Type::SimpleString, "b"),
                       agg(Type::Array, {boolean(true)})})},
      {"empty map", "%0\r\n", agg(Type::Map, {})},
      {"set", "~2\r\n+x\r\n+y\r\n", agg(Type::Set, {text(Type::SimpleString, "x"), text(Type::SimpleString, "y")})},
      {"push", ">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n",
       agg(Type::Push, {text(Type::BlobString, "invalidate"), agg(Type::Array, {text(Type::BlobString, "k")})})},
      {"attribute before a value", "|1\r\n+ttl\r\n:3\r\n:7\r\n",
       with_attributes(integer(7), {text(Type::SimpleString, "ttl"), integer(3)})},
      {"attribute on an element", "*2\r\n|1\r\n+a\r\n+b\r\n:1\r\n:2\r\n",
       agg(Type::Array,
           {with_attributes(integer(1), {text(Type::SimpleString, "a"), text(Type::SimpleString, "b")}), integer(2)})},
      {"two attributes in a row, nested inside", "|1\r\n+a\r\n|1\r\n+b\r\n+c\r\n+d\r\n:9\r\n",
       with_attributes(integer(9), {text(Type::SimpleString, "a"),
                                    with_attributes(text(Type::SimpleString, "d"),
                                                    {text(Type::SimpleString, "b"), text(Type::SimpleString, "c")})})},
      {"streamed string", "$?\r\n;4\r\nHell\r\n;5\r\no wor\r\n;1\r\nd\r\n;0\r\n", text(Type::BlobString, "Hello word")},
      {"streamed array", "*?\r\n:1\r\n:2\r\n.\r\n", agg(Type::Array, {integer(1), integer(2)})},
      {"streamed map", "%?\r\n+a\r\n:1\r\n.\r\n", agg(Type::Map, {text(Type::SimpleString, "a"), integer(1)})},
      {"nested", "*2\r\n*2\r\n%1\r\n+k\r\n~1\r\n,0.5\r\n_\r\n#f\r\n",
       agg(Type::Array, {agg(Type::Array, {agg(Type::Map, {text(Type::SimpleString, "k"), agg(Type::Set, {dbl(0.5)})}),
                                           Value::null()}),
                         boolean(false)})},
  };
}

}  // namespace

TEST(Resp3Parser, EveryTypeSplitAtEveryOffset) {
  for (const auto& c : every_type()) {
    SCOPED_TRACE(c.name);
    // Whole, then cut once at every offset.
    for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
      auto got = parse_in_pieces(c.wire, {cut});
      ASSERT_EQ(got.size(), 1u) << "cut at " << cut;
      EXPECT_EQ(got[0], c.want) << "cut at " << cut << ": " << describe(got[0]);
    }
    // One byte at a time.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.wire.size(); ++i) every.push_back(i);
    auto bytewise = parse_in_pieces(c.wire, every);
    ASSERT_EQ(bytewise.size(), 1u);
    EXPECT_EQ(bytewise[0], c.want);
    // Back to back with itself and with a following reply, cut at every offset.
    const std::string two = c.wire + c.wire + "+next\r\n";
    for (std::size_t cut = 0; cut <= two.size(); ++cut) {
      auto got = parse_in_pieces(two, {cut});
      ASSERT_EQ(got.size(), 3u) << "cut at " << cut;
      EXPECT_EQ(got[0], c.want);
      EXPECT_EQ(got[1], c.want);
      EXPECT_EQ(got[2], text(Type::SimpleString, "next"));
    }
  }
}

TEST(Resp3Parser, NanDouble) {
  auto got = parse_in_pieces(",nan\r\n", {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, Type::Double);
  EXPECT_TRUE(std::isnan(got[0].number));
}

TEST(Resp3Parser, IncompleteInputConsumesOnlyWholeTokens) {
  Parser p;
  std::size_t used = 99;
  // Blob header without its payload: nothing consumed, the header is read again with the payload.
  auto r = p.parse("$5\r\nab", used);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(used, 0u);
  // An aggregate's finished elements are consumed and kept by the parser.
  r = p.parse("*2\r\n:1\r\n:", used);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(used, 8u);
  EXPECT_FALSE(p.idle());
  r = p.parse(":2\r\n", used);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, agg(Type::Array, {integer(1), integer(2)}));
  EXPECT_TRUE(p.idle());
}

TEST(Resp3Parser, RejectsMalformedInput) {
  struct Bad {
    std::string wire;
    ParseErrc code;
  };
  const std::vector<Bad> bad = {
      {"?x\r\n", ParseErrc::UnknownType},
      {"+OK\n", ParseErrc::BadLine},
      {"+O\rK\r\n", ParseErrc::BadLine},
      {"\r\n", ParseErrc::BadLine},
      {":12a\r\n", ParseErrc::BadNumber},
      {":\r\n", ParseErrc::BadNumber},
      {":+-5\r\n", ParseErrc::BadNumber},
      {":99999999999999999999\r\n", ParseErrc::BadNumber},
      {"$-2\r\n", ParseErrc::BadNumber},
      {"$+3\r\nabc\r\n", ParseErrc::BadNumber},
      {"$x\r\n", ParseErrc::BadNumber},
      {"$3\r\nabcd\r\n", ParseErrc::BadBlobEnd},
      {"!-1\r\n", ParseErrc::BadNumber},
      {"%-1\r\n", ParseErrc::BadNumber},
      {",1.2.3x\r\n", ParseErrc::BadDouble},
      {",\r\n", ParseErrc::BadDouble},
      {",infinity\r\n", ParseErrc::BadDouble},
      {"#x\r\n", ParseErrc::BadBoolean},
      {"#\r\n", ParseErrc::BadBoolean},
      {"_x\r\n", ParseErrc::BadNull},
      {"(12a\r\n", ParseErrc::BadNumber},
      {"(\r\n", ParseErrc::BadNumber},
      {"=3\r\ntxt\r\n", ParseErrc::BadVerbatim},
      {"=5\r\ntxt-a\r\n", ParseErrc::BadVerbatim},
      {";3\r\nabc\r\n", ParseErrc::BadStream},
      {".\r\n", ParseErrc::BadStream},
      {"*1\r\n.\r\n", ParseErrc::BadStream},
      {"$?\r\n+a\r\n", ParseErrc::BadStream},
      {"%?\r\n+a\r\n.\r\n", ParseErrc::BadStream},
      {"*1\r\n;0\r\n", ParseErrc::BadStream},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.wire);
    // The same error whether the bytes come at once or one by one.
    std::optional<ParseError> whole;
    parse_in_pieces(b.wire, {}, &whole);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->code, b.code) << whole->message();
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < b.wire.size(); ++i) every.push_back(i);
    std::optional<ParseError> split;
    parse_in_pieces(b.wire, every, &split);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->code, b.code);
  }
}

TEST(Resp3Parser, NestingDepthLimit) {
  auto nested = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "*1\r\n";
    return s + ":1\r\n";
  };
  std::optional<ParseError> err;
  auto ok = parse_in_pieces(nested(kMaxNestingDepth), {}, &err);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(ok.size(), 1u);
  parse_in_pieces(nested(kMaxNestingDepth + 1), {}, &err);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, ParseErrc::TooDeep);
  // Attributes count as nesting too.
  std::string attrs;
  for (std::size_t i = 0; i <= kMaxNestingDepth; ++i) attrs += "|1\r\n";
  err.reset();
  parse_in_pieces(attrs, {}, &err);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, ParseErrc::TooDeep);
}

TEST(Resp3Parser, SizeLimitsRejectHeadersBeforeAllocating) {
  struct Over {
    std::string wire;
    ParseErrc code;
  };
  const std::vector<Over> over = {
      {"$" + std::to_string(kMaxBulkLength + 1) + "\r\n", ParseErrc::BulkTooLarge},
      {"!" + std::to_string(kMaxBulkLength + 1) + "\r\n", ParseErrc::BulkTooLarge},
      {"=" + std::to_string(kMaxBulkLength + 1) + "\r\n", ParseErrc::BulkTooLarge},
      {"$999999999999999999\r\n", ParseErrc::BulkTooLarge},
      {"*" + std::to_string(kMaxAggregateLength + 1) + "\r\n", ParseErrc::AggregateTooLarge},
      {"~" + std::to_string(kMaxAggregateLength + 1) + "\r\n", ParseErrc::AggregateTooLarge},
      {">" + std::to_string(kMaxAggregateLength + 1) + "\r\n", ParseErrc::AggregateTooLarge},
      {"%" + std::to_string(kMaxAggregateLength / 2 + 1) + "\r\n", ParseErrc::AggregateTooLarge},
      {"|" + std::to_string(kMaxAggregateLength / 2 + 1) + "\r\n", ParseErrc::AggregateTooLarge},
  };
  for (const auto& o : over) {
    SCOPED_TRACE(o.wire);
    std::optional<ParseError> err;
    parse_in_pieces(o.wire, {}, &err);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code, o.code);
  }
  // At the limits the headers are accepted (and wait for their content).
  Parser p;
  std::size_t used = 0;
  auto r = p.parse("$" + std::to_string(kMaxBulkLength) + "\r\n", used);
  EXPECT_TRUE(r && !*r);
  r = p.parse("*" + std::to_string(kMaxAggregateLength) + "\r\n", used);
  EXPECT_TRUE(r && !*r);
}

TEST(Resp3Parser, LineLengthLimit) {
  const std::string at_limit = "+" + std::string(kMaxLineLength, 'a') + "\r\n";
  auto ok = parse_in_pieces(at_limit, {100, 40000});
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].text.size(), kMaxLineLength);
  // One byte more: refused whether or not the line end has arrived.
  const std::string over = "+" + std::string(kMaxLineLength + 1, 'a');
  for (const std::string& wire : {over, over + "\r\n", over + "\n"}) {
    // The same reason whether the line end comes with the rest or later (the last one also lacks
    // its CR: it is too long before it is malformed).
    for (std::size_t cut : {std::size_t{100}, over.size(), wire.size()}) {
      std::optional<ParseError> err;
      parse_in_pieces(wire, {cut}, &err);
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->code, ParseErrc::LineTooLong) << cut;
    }
  }
  std::optional<ParseError> err;
  parse_in_pieces("+" + std::string(kMaxLineLength, 'a') + "\n", {}, &err);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, ParseErrc::BadLine);
}

TEST(Resp3Parser, StreamedLimits) {
  Limits small;
  small.max_bulk_length = 8;
  small.max_aggregate_length = 3;
  std::optional<ParseError> err;
  parse_in_pieces("$?\r\n;5\r\nabcde\r\n;4\r\nfghi\r\n;0\r\n", {}, &err, small);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, ParseErrc::BulkTooLarge);
  err.reset();
  parse_in_pieces("*?\r\n:1\r\n:2\r\n:3\r\n:4\r\n.\r\n", {}, &err, small);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, ParseErrc::AggregateTooLarge);
}

TEST(Resp3Parser, FrameBytesLimit) {
  // With the default limits: five blobs of the largest size are more than one reply may hold.
  const std::string blob = "$" + std::to_string(kMaxBulkLength) + "\r\n" + std::string(kMaxBulkLength, 'x') + "\r\n";
  const std::size_t count = kMaxFrameBytes / blob.size() + 1;
  Parser p;
  std::size_t used = 0;
  auto r = p.parse("*" + std::to_string(count) + "\r\n", used);
  ASSERT_TRUE(r && !*r);
  std::optional<ParseError> err;
  for (std::size_t i = 0; i < count && !err; ++i) {
    r = p.parse(blob, used);
    if (!r) err = r.error();
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, ParseErrc::FrameTooLarge);

  // The count restarts with every top-level value.
  Limits small;
  small.max_frame_bytes = 32;
  auto fine =
      parse_in_pieces("*2\r\n$4\r\nabcd\r\n$4\r\nefgh\r\n*2\r\n$4\r\nabcd\r\n$4\r\nefgh\r\n", {}, nullptr, small);
  EXPECT_EQ(fine.size(), 2u);
  err.reset();
  parse_in_pieces("*3\r\n$4\r\nabcd\r\n$4\r\nefgh\r\n$4\r\nijkl\r\n", {}, &err, small);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, ParseErrc::FrameTooLarge);
}

// Replies that stay within the wire, length and depth limits but would cost a gigabyte of values:
// the value budget refuses them while the tree is still small.
TEST(Resp3Parser, ValueBudgetBoundsTheMemoryOfOneReply) {
  constexpr std::size_t kMiB = 1u << 20;
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // 10 arrays of 1,048,576 nulls (31.5 MB on the wire).
  std::string nulls = "*10\r\n";
  const std::string one_array = "*1048576\r\n" + repeat("_\r\n", 1048576);
  for (int i = 0; i < 10; ++i) nulls += one_array;
  // An attribute of one entry repeated to 32 MB, annotating one value.
  const std::string attribute = "|1\r\n+\r\n+\r\n";
  std::string attributes = repeat(attribute, (kMaxFrameBytes - 3) / attribute.size()) + "+\r\n";
  for (const std::string* wire : std::initializer_list<const std::string*>{&nulls, &attributes}) {
    SCOPED_TRACE(wire->substr(0, 12));
    ASSERT_LE(wire->size(), kMaxFrameBytes);
    vardel::testing::HeapPeak peak;
    Parser p;
    std::size_t used = 0;
    auto r = p.parse(*wire, used);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ParseErrc::TooManyValues);
    EXPECT_EQ(r.error().message().rfind("reply has too many values at offset ", 0), 0u);
    EXPECT_LT(peak.peak_bytes(), 64 * kMiB);
  }

  // The largest replies the system gets pass: an MGET of every catalogue key (a few hundred JSON
  // texts), a stored value of the largest size, and an aggregate right at the budget.
  std::string mget = "*400\r\n";
  const std::string record = R"({"name":"Wheat","density":56.0,"temperature":20.5,"moisture":13.5,"moisture_id":3})";
  for (int i = 0; i < 400; ++i) mget += "$" + std::to_string(record.size()) + "\r\n" + record + "\r\n";
  const std::string largest = "$" + std::to_string(kMaxBulkLength) + "\r\n" + std::string(kMaxBulkLength, 'x') + "\r\n";
  const std::string at_budget = "*" + std::to_string(kMaxValues - 1) + "\r\n" + repeat(":1\r\n", kMaxValues - 1);
  for (const std::string* wire : std::initializer_list<const std::string*>{&mget, &largest, &at_budget}) {
    Parser p;
    std::size_t used = 0;
    auto r = p.parse(*wire, used);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(used, wire->size());
    EXPECT_TRUE(p.idle());
  }
  // One more value is refused, and the count restarts with every top-level value.
  const std::string over = "*" + std::to_string(kMaxValues) + "\r\n" + repeat(":1\r\n", kMaxValues);
  std::optional<ParseError> err;
  parse_in_pieces(over, {}, &err);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, ParseErrc::TooManyValues);
  EXPECT_EQ(parse_in_pieces(at_budget + at_budget, {}).size(), 2u);
}

TEST(Resp3Encoder, EncodesCommandsAsBlobArrays) {
  EXPECT_EQ(encode_command({"SET", "K", "\"v\""}), "*3\r\n$3\r\nSET\r\n$1\r\nK\r\n$3\r\n\"v\"\r\n");
  EXPECT_EQ(encode_command({"PING"}), "*1\r\n$4\r\nPING\r\n");
  std::string binary("a\r\n\0b", 5);
  std::string out;
  std::vector<std::string_view> args{"GET", binary};
  append_command(out, args);
  EXPECT_EQ(out, std::string("*2\r\n$3\r\nGET\r\n$5\r\na\r\n\0b\r\n", 24));
  // What we encode reads back as the same strings.
  Parser p;
  std::size_t used = 0;
  auto r = p.parse(out, used);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, agg(Type::Array, {text(Type::BlobString, "GET"), text(Type::BlobString, binary)}));
}

TEST(Resp3Parser, PeekBlobReadsPlainStringsInPlaceAndLeavesTheRestToParse) {
  Limits small;
  small.max_bulk_length = 4;
  Limits tight_frame;
  tight_frame.max_frame_bytes = 8;
  struct Case {
    const char* name;
    std::string wire;
    Limits limits;
    bool peeked;  // a blob or nil read in place
  };
  const Case cases[] = {
      {"blob", "$6\r\n1234.5\r\n", {}, true},
      {"blob followed by more", "$6\r\n1234.5\r\n+OK\r\n", {}, true},
      {"empty blob", "$0\r\n\r\n", {}, true},
      {"binary blob", std::string("$4\r\na\r\n\0\r\n", 10), {}, true},
      {"nil", "_\r\n", {}, true},
      {"RESP2 nil", "$-1\r\n", {}, true},
      {"partial payload", "$6\r\n1234", {}, false},
      {"partial header", "$6", {}, false},
      {"payload not ended by CRLF", "$6\r\n1234.5XX", {}, false},
      {"length without CR", "$6\n1234.5\r\n", {}, false},
      {"bad length", "$6x\r\n1234.5\r\n", {}, false},
      {"streamed blob", "$?\r\n;1\r\na\r\n;0\r\n", {}, false},
      {"past the blob limit", "$6\r\n1234.5\r\n", small, false},
      {"past the frame limit", "$6\r\n1234.5\r\n", tight_frame, false},
      {"simple string", "+OK\r\n", {}, false},
      {"error", "-ERR no\r\n", {}, false},
      {"blob error", "!2\r\nno\r\n", {}, false},
      {"aggregate", "*1\r\n$1\r\na\r\n", {}, false},
      {"push", ">2\r\n$10\r\ninvalidate\r\n_\r\n", {}, false},
      {"attribute first", "|1\r\n+a\r\n+b\r\n$1\r\nx\r\n", {}, false},
      {"nil with a body", "_x\r\n", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parser parser(c.limits);
    const auto blob = parser.peek_blob(c.wire);
    ASSERT_EQ(blob.has_value(), c.peeked);
    if (!blob) continue;
    // What was read in place is what parse() makes of the same bytes.
    std::size_t used = 0;
    auto parsed = parser.parse(c.wire, used);
    ASSERT_TRUE(parsed && *parsed);
    EXPECT_EQ(used, blob->size);
    if (blob->null) {
      EXPECT_EQ((*parsed)->type, Type::Null);
    } else {
      EXPECT_EQ(**parsed, text(Type::BlobString, std::string(blob->payload)));
      EXPECT_EQ(blob->payload.data(), c.wire.data() + (blob->size - blob->payload.size() - 2));
    }
  }
  // Not while a value is partly parsed: the blob belongs to it.
  Parser parser;
  std::size_t used = 0;
  auto r = parser.parse("*2\r\n$1\r\na\r\n", used);
  ASSERT_TRUE(r && !*r);
  EXPECT_FALSE(parser.peek_blob("$1\r\nb\r\n").has_value());
}

TEST(Resp3Encoder, EncodedSizeIsWhatIsWrittenWhateverTheDigitCounts) {
  const std::string long_word(1234, 'x');
  const std::vector<std::vector<std::string_view>> commands = {
      {"PING"}, {"SET", "K", ""}, {"SET", "K", long_word}, {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"}};
  for (const auto& words : commands) {
    std::string out(encoded_size(words), '\0');
    char* end = encode_command_into(out.data(), words);
    EXPECT_EQ(static_cast<std::size_t>(end - out.data()), out.size());
    Parser p;
    std::size_t used = 0;
    auto r = p.parse(out, used);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(used, out.size());
    std::vector<Value> want;
    for (auto w : words) want.push_back(text(Type::BlobString, std::string(w)));
    EXPECT_EQ(**r, agg(Type::Array, want));
  }
}
}  // namespace resp3_parser_test
