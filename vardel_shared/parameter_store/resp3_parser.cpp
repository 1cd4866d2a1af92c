/*
 * Turns a byte stream in the RESP3 wire format into Value trees, and encodes commands as arrays of
 * blob strings. parse() takes one token at a time: a single-token value goes straight to
 * complete(), while an aggregate or streamed string is pushed by open() as a frame that later
 * tokens fill. The stack, the waiting attributes and the two per-reply counters survive between
 * calls, so a reply may arrive in pieces as long as the caller drops exactly the consumed bytes
 * and offers the rest again. reset() discards that state. peek_blob() is a shortcut that reads one
 * whole blob or null without copying it or touching the state.
 */
#include "parameter_store/resp3_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace vardel::parameter_store::resp3 {

namespace {

// RESP allows an explicit '+' on integers; from_chars does not, and must not see "+-5".
bool parse_signed(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests matter: ec catches values outside 64 bits, and the pointer test catches trailing
  // characters, so "12a" fails although from_chars read 12.
  return ec == std::errc{} && ptr == s.data() + s.size();
}

// A length: decimal digits, or "-1" (the RESP2 null). Returns -2 for anything else.
std::int64_t parse_length(std::string_view s) {
  if (s == "-1") return -1;
  // Eighteen digits give at most 999999999999999999, which fits in a signed 64-bit integer, so the
  // loop below needs no overflow test.
  if (s.empty() || s.size() > 18) return -2;
  std::int64_t n = 0;
  for (char c : s) {
    // A sign is refused here too, so "+5" and "-2" both give -2. Leading zeros pass: "007" is 7.
    if (c < '0' || c > '9') return -2;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool parse_double(std::string_view s, double& out) {
  if (s == "inf" || s == "+inf") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-inf") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  // The sign of a NaN is dropped; the three spellings give the same quiet NaN.
  if (s == "nan" || s == "-nan" || s == "+nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  // from_chars would by itself also accept words such as "infinity" or "NAN". Limiting the
  // characters first leaves the exact spellings matched above as the only non-numeric input.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // A number beyond the range of double, such as "1e999", is reported through ec and refused
  // rather than turned into infinity.
  return ec == std::errc{} && ptr == s.data() + s.size();
}

// Checks the form only: an optional sign, then at least one digit. The caller keeps the number as
// text, so its length has no numeric bound here.
bool valid_big_number(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string_view type_name(Type type) noexcept {
  switch (type) {
    case Type::SimpleString:
      return "simple string";
    case Type::SimpleError:
      return "simple error";
    case Type::BlobString:
      return "blob string";
    case Type::BlobError:
      return "blob error";
    case Type::VerbatimString:
      return "verbatim string";
    case Type::Integer:
      return "integer";
    case Type::Double:
      return "double";
    case Type::Boolean:
      return "boolean";
    case Type::BigNumber:
      return "big number";
    case Type::Null:
      return "null";
    case Type::Array:
      return "array";
    case Type::Map:
      return "map";
    case Type::Set:
      return "set";
    case Type::Push:
      return "push";
  }
  // Reached only when the value is none of the enumerators handled above, for instance after a
  // cast.
  return "unknown";
}

// Linear search over the flat key, value, key, value layout that maps use. With duplicate keys the
// first one wins, and keys that are not text are skipped. The result points into elements, so it
// is good only until that vector changes or is destroyed. Null means either no such key or not a
// map.
const Value* Value::find(std::string_view key) const noexcept {
  if (type != Type::Map) return nullptr;
  // Writing the bound as i + 1 < size avoids the wrap that size() - 1 would cause on an empty map,
  // and also ignores a last key without a value.
  for (std::size_t i = 0; i + 1 < elements.size(); i += 2) {
    if (elements[i].is_text() && elements[i].text == key) return &elements[i + 1];
  }
  return nullptr;
}

Value Value::simple(std::string s) {
  Value v;
  v.type = Type::SimpleString;
  v.text = std::move(s);
  return v;
}
Value Value::blob(std::string s) {
  Value v;
  v.type = Type::BlobString;
  v.text = std::move(s);
  return v;
}
Value Value::error(std::string s) {
  Value v;
  v.type = Type::SimpleError;
  v.text = std::move(s);
  return v;
}
// Relies on a default-constructed Value being the null, as parse() does for "_", "$-1" and "*-1".
Value Value::null() { return Value{}; }
Value Value::integer_value(std::int64_t i) {
  Value v;
  v.type = Type::Integer;
  v.integer = i;
  return v;
}
// Stores the elements as given. For a map the caller must pass keys and values alternating,
// because find() steps through them in twos.
Value Value::aggregate(Type type, std::vector<Value> elements) {
  Value v;
  v.type = type;
  v.elements = std::move(elements);
  return v;
}

// Renders a value for people to read, not for parsing back: long text is cut, quotes inside it are
// not escaped, and attributes are left out. Maps print as a flat list, key then value.
std::string describe(const Value& value) {
  constexpr std::size_t kShown = 64;
  auto clip = [](const std::string& s) {
    // The cut counts bytes, so it may split a multi-byte character. Text of 100 bytes shows its
    // first 64 and then "...(100 bytes)".
    return s.size() <= kShown ? s : s.substr(0, kShown) + fmt::format("...({} bytes)", s.size());
  };
  switch (value.type) {
    case Type::SimpleString:
    case Type::BlobString:
    case Type::VerbatimString:
      return fmt::format("\"{}\"", clip(value.text));
    case Type::SimpleError:
    case Type::BlobError:
      return fmt::format("(error) {}", clip(value.text));
    case Type::Integer:
      return fmt::format("(integer) {}", value.integer);
    case Type::Double:
      return fmt::format("(double) {}", value.number);
    case Type::Boolean:
      return value.integer ? "(true)" : "(false)";
    case Type::BigNumber:
      return fmt::format("(big number) {}", clip(value.text));
    case Type::Null:
      return "(nil)";
    case Type::Array:
    case Type::Map:
    case Type::Set:
    case Type::Push: {
      std::string out = fmt::format("{}[", type_name(value.type));
      for (std::size_t i = 0; i < value.elements.size(); ++i) {
        // At most eight elements are shown per aggregate, nested ones included. With ten elements,
        // i reaches 8 and the text ends in ", ...2 more".
        if (i == 8) {
          out += fmt::format(", ...{} more", value.elements.size() - i);
          break;
        }
        if (i > 0) out += ", ";
        out += describe(value.elements[i]);
      }
      return out + "]";
    }
  }
  return "?";
}

std::string ParseError::message() const {
  std::string_view what;
  switch (code) {
    case ParseErrc::UnknownType:
      what = "unknown RESP3 type byte";
      break;
    case ParseErrc::BadLine:
      what = "malformed line";
      break;
    case ParseErrc::BadNumber:
      what = "malformed number or length";
      break;
    case ParseErrc::BadDouble:
      what = "malformed double";
      break;
    case ParseErrc::BadBoolean:
      what = "malformed boolean";
      break;
    case ParseErrc::BadNull:
      what = "malformed null";
      break;
    case ParseErrc::BadVerbatim:
      what = "malformed verbatim string";
      break;
    case ParseErrc::BadBlobEnd:
      what = "blob string not ended by CRLF";
      break;
    case ParseErrc::BadStream:
      what = "streamed value out of place";
      break;
    case ParseErrc::TooDeep:
      what = "aggregates nested too deeply";
      break;
    case ParseErrc::BulkTooLarge:
      what = "blob string too large";
      break;
    case ParseErrc::AggregateTooLarge:
      what = "aggregate too large";
      break;
    case ParseErrc::LineTooLong:
      what = "line too long";
      break;
    case ParseErrc::FrameTooLarge:
      what = "reply too large";
      break;
    case ParseErrc::TooManyValues:
      what = "reply has too many values";
      break;
  }
  return fmt::format("{} at offset {}", what, offset);
}

// Forgets a half-read reply together with its budgets, so the next byte given to parse() is taken
// as the start of a new one. The limits stay in force.
void Parser::reset() {
  stack_.clear();
  pending_attributes_.clear();
  frame_bytes_ = 0;
  values_ = 0;
}

void Parser::take_attributes(Value& value) {
  if (!pending_attributes_.empty()) {
    value.attributes = std::move(pending_attributes_);
    // A moved-from vector has an unspecified state in general; clearing it makes the later empty()
    // tests reliable.
    pending_attributes_.clear();
  }
}

// Starts a frame that following tokens will fill. For counted kinds, count is the number of
// elements still expected, with keys and values counted separately; streamed kinds pass 0 because
// their end is marked in the stream.
std::expected<void, ParseError> Parser::open(FrameKind kind, Type type, std::size_t count) {
  // Each open frame counts as a level, streamed strings and attributes included. With a limit of
  // 2, the third open() is refused. This also bounds how deep describe() recurses on a parsed
  // value.
  if (stack_.size() >= limits_.max_nesting_depth) return std::unexpected(fail(ParseErrc::TooDeep));
  Frame frame;
  frame.kind = kind;
  frame.remaining = count;
  frame.value.type = type;
  if (kind == FrameKind::Attribute || kind == FrameKind::StreamedAttribute) {
    // Attributes already waiting belong to the value after this attribute, not to its contents.
    frame.value.attributes = std::move(pending_attributes_);
    pending_attributes_.clear();
  } else {
    take_attributes(frame.value);
  }
  // The count comes from the input and its elements may never arrive, so no more than 16 slots are
  // set aside in advance; the vector grows as elements really come in.
  frame.value.elements.reserve(std::min<std::size_t>(count, 16));
  stack_.push_back(std::move(frame));
  return {};
}

// Hands a finished value to the innermost open frame, or returns it if none is open. Filling a
// counted frame makes that frame the next finished value, hence the loop: for "*1", "*1", ":5" the
// integer completes the inner array, which completes the outer one, which is returned. An empty
// optional means the reply needs more tokens.
std::expected<std::optional<Value>, ParseError> Parser::complete(Value value) {
  for (;;) {
    if (stack_.empty()) return std::optional<Value>(std::move(value));
    Frame& top = stack_.back();
    top.value.elements.push_back(std::move(value));
    // Streamed frames have no count to run down; only the "." marker closes them, in parse().
    // Their size is therefore checked after each element instead of at the header.
    if (top.kind == FrameKind::Streamed || top.kind == FrameKind::StreamedAttribute) {
      if (top.value.elements.size() > limits_.max_aggregate_length) {
        return std::unexpected(fail(ParseErrc::AggregateTooLarge));
      }
      return std::optional<Value>{};
    }
    // remaining must be at least 1 here, or the decrement would wrap around. parse() ensures it by
    // never opening a counted frame for zero elements.
    if (--top.remaining > 0) return std::optional<Value>{};
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    // A finished attribute is not an element of the enclosing frame, so it returns without being
    // pushed there or lowering its remaining count. The attributes saved by open() go back first
    // and the new ones follow, so consecutive attributes add up in order on the next value.
    if (done.kind == FrameKind::Attribute) {
      pending_attributes_ = std::move(done.value.attributes);
      for (auto& e : done.value.elements) pending_attributes_.push_back(std::move(e));
      return std::optional<Value>{};
    }
    value = std::move(done.value);
  }
}

// Reads tokens until one top-level reply is complete, the input runs out, or an error occurs. An
// empty optional asks for more bytes: consumed then marks the start of the unfinished token, and
// the caller must pass it again from there. On error consumed stays 0, even if earlier tokens in
// this input were accepted.
Parser::Result Parser::parse(std::string_view input, std::size_t& consumed) {
  std::size_t pos = 0;
  consumed = 0;
  for (;;) {
    if (pos >= input.size()) {
      consumed = pos;
      return std::optional<Value>{};
    }
    const char* base = input.data() + pos;
    const std::size_t avail = input.size() - pos;
    // Type byte + body + CRLF; the body may be at most max_line_length bytes.
    const std::size_t search = std::min(avail, limits_.max_line_length + 3);
    const auto* nl = static_cast<const char*>(std::memchr(base, '\n', search));
    // Without a newline the line is either unfinished or already too long. Testing what has
    // arrived stops a sender from making the caller buffer an endless line. With a limit of 10,
    // twelve bytes without a trailing CR mean a body of 11 and are refused; with a trailing CR the
    // body is 10 and parsing waits.
    if (nl == nullptr) {
      // Body bytes already here (a trailing CR may still be the start of the line end).
      const std::size_t body_seen = avail < 2 ? 0 : avail - 1 - (base[avail - 1] == '\r' ? 1 : 0);
      if (body_seen > limits_.max_line_length) return std::unexpected(fail(ParseErrc::LineTooLong));
      consumed = pos;
      return std::optional<Value>{};
    }
    const std::size_t line_len = static_cast<std::size_t>(nl - base) + 1;
    const bool has_cr = line_len >= 3 && base[line_len - 2] == '\r';
    // The body as the wait for a line end above measures it, so that a line is refused for the
    // same reason however its bytes arrive.
    const std::size_t body_len = line_len < 2 ? 0 : line_len - 2 - (has_cr ? 1 : 0);
    if (body_len > limits_.max_line_length) {
      return std::unexpected(fail(ParseErrc::LineTooLong));
    }
    // The shortest line is a type byte and CRLF, three bytes. A lone LF is not accepted as a line
    // end.
    if (line_len < 3 || !has_cr) return std::unexpected(fail(ParseErrc::BadLine));
    const char t = base[0];
    const std::string_view body(base + 1, line_len - 3);
    // frame_bytes_ holds the tokens already accepted for this reply, including those from earlier
    // calls, so splitting the input does not get round the limit.
    if (frame_bytes_ + line_len > limits_.max_frame_bytes) return std::unexpected(fail(ParseErrc::FrameTooLarge));

    const bool in_streamed_string = !stack_.empty() && stack_.back().kind == FrameKind::StreamedString;
    // Inside a streamed string only ";" chunks may come, and a chunk may come nowhere else. The
    // cases below can therefore use stack_.back() for ";" without testing the stack.
    if (in_streamed_string != (t == ';')) return std::unexpected(fail(ParseErrc::BadStream));
    // Every line but a streamed chunk and an end marker begins a value. Counted before the value
    // is built, so a refused reply never holds more than the budget.
    if (t != ';' && t != '.') {
      if (values_ >= limits_.max_values) return std::unexpected(fail(ParseErrc::TooManyValues));
      ++values_;
    }

    std::optional<Value> scalar;
    std::size_t token_len = line_len;

    switch (t) {
      case '+':
      case '-': {
        // The body ends at the first LF, so it cannot contain one, but a stray CR could still be
        // in it and has to be looked for.
        if (std::memchr(body.data(), '\r', body.size()) != nullptr) return std::unexpected(fail(ParseErrc::BadLine));
        Value v;
        v.type = t == '+' ? Type::SimpleString : Type::SimpleError;
        v.text.assign(body);
        scalar = std::move(v);
        break;
      }
      case ':': {
        Value v;
        v.type = Type::Integer;
        if (!parse_signed(body, v.integer)) return std::unexpected(fail(ParseErrc::BadNumber));
        scalar = std::move(v);
        break;
      }
      case ',': {
        Value v;
        v.type = Type::Double;
        if (!parse_double(body, v.number)) return std::unexpected(fail(ParseErrc::BadDouble));
        scalar = std::move(v);
        break;
      }
      case '#': {
        if (body != "t" && body != "f") return std::unexpected(fail(ParseErrc::BadBoolean));
        Value v;
        v.type = Type::Boolean;
        v.integer = body == "t" ? 1 : 0;
        scalar = std::move(v);
        break;
      }
      case '(': {
        if (!valid_big_number(body)) return std::unexpected(fail(ParseErrc::BadNumber));
        Value v;
        v.type = Type::BigNumber;
        v.text.assign(body);
        scalar = std::move(v);
        break;
      }
      case '_': {
        if (!body.empty()) return std::unexpected(fail(ParseErrc::BadNull));
        scalar = Value{};
        break;
      }
      // These four share the form of a length line followed by that many raw bytes and CRLF. The
      // payload is located by length, never by searching, so it may contain CR and LF.
      case '$':
      case '!':
      case '=':
      case ';': {
        if (t == '$' && body == "?") {
          if (auto r = open(FrameKind::StreamedString, Type::BlobString, 0); !r) return std::unexpected(r.error());
          break;
        }
        const std::int64_t n = parse_length(body);
        // Only "$" may use -1 for null; on the other three types it falls through to the error
        // below.
        if (n == -1 && t == '$') {
          scalar = Value{};
          break;
        }
        if (n < 0) return std::unexpected(fail(ParseErrc::BadNumber));
        const auto len = static_cast<std::size_t>(n);
        // Chunks of a streamed string add up to one text, so the bulk limit applies to their sum:
        // with a limit of 100 and 80 bytes collected, a chunk of 30 is refused.
        const std::size_t already = t == ';' ? stack_.back().value.text.size() : 0;
        if (len > limits_.max_bulk_length || already + len > limits_.max_bulk_length) {
          return std::unexpected(fail(ParseErrc::BulkTooLarge));
        }
        // Checked from the announced length, before the payload is here, so the caller never waits
        // for or stores a blob that would be refused anyway.
        if (frame_bytes_ + line_len + len + 2 > limits_.max_frame_bytes) {
          return std::unexpected(fail(ParseErrc::FrameTooLarge));
        }
        // A zero-length chunk ends the streamed string and has no payload or second CRLF, so
        // token_len stays at the length line. An ordinary "$0" differs: it is still followed by an
        // empty payload and its CRLF.
        if (t == ';' && len == 0) {
          Frame done = std::move(stack_.back());
          stack_.pop_back();
          scalar = std::move(done.value);
          break;
        }
        // Part of a payload is never taken. consumed stops before the length line, which has to be
        // offered again together with the rest.
        if (avail < line_len + len + 2) {
          consumed = pos;
          return std::optional<Value>{};
        }
        if (base[line_len + len] != '\r' || base[line_len + len + 1] != '\n') {
          return std::unexpected(fail(ParseErrc::BadBlobEnd));
        }
        token_len = line_len + len + 2;
        const std::string_view payload(base + line_len, len);
        if (t == ';') {
          // The bytes are copied because payload views the caller's input, which may be gone
          // before the next chunk arrives.
          stack_.back().value.text.append(payload);
          break;
        }
        Value v;
        if (t == '=') {
          // The payload starts with a three-byte format and a colon, which count towards the
          // length: "=9" with "txt:hello" gives the format "txt" and the text "hello".
          if (len < 4 || payload[3] != ':') return std::unexpected(fail(ParseErrc::BadVerbatim));
          v.type = Type::VerbatimString;
          v.verbatim_format = {payload[0], payload[1], payload[2]};
          v.text.assign(payload.substr(4));
        } else {
          v.type = t == '$' ? Type::BlobString : Type::BlobError;
          v.text.assign(payload);
        }
        scalar = std::move(v);
        break;
      }
      case '*':
      case '%':
      case '~':
      case '>':
      case '|': {
        // An attribute is collected as a map, so the test for whole pairs at the "." marker covers
        // it too.
        const Type type = t == '*'   ? Type::Array
                          : t == '%' ? Type::Map
                          : t == '~' ? Type::Set
                          : t == '>' ? Type::Push
                                     : Type::Map;
        const bool attribute = t == '|';
        if (body == "?") {
          if (auto r = open(attribute ? FrameKind::StreamedAttribute : FrameKind::Streamed, type, 0); !r) {
            return std::unexpected(r.error());
          }
          break;
        }
        const std::int64_t n = parse_length(body);
        if (n == -1 && t == '*') {
          scalar = Value{};
          break;
        }
        if (n < 0) return std::unexpected(fail(ParseErrc::BadNumber));
        const bool pairs = t == '%' || t == '|';
        // Limits count elements, and a pair is two of them. With a limit of 10, a map may announce
        // 5 pairs, giving a count of 10. Halving the limit before comparing also keeps the
        // doubling below from overflowing.
        const auto limit = pairs ? limits_.max_aggregate_length / 2 : limits_.max_aggregate_length;
        if (static_cast<std::size_t>(n) > limit) return std::unexpected(fail(ParseErrc::AggregateTooLarge));
        const std::size_t count = static_cast<std::size_t>(n) * (pairs ? 2 : 1);
        // An empty aggregate is complete at its header and must not open a frame, since no element
        // would ever come to close it.
        if (count == 0) {
          if (attribute) break;  // an empty attribute annotates nothing
          Value v;
          v.type = type;
          scalar = std::move(v);
          break;
        }
        if (auto r = open(attribute ? FrameKind::Attribute : FrameKind::Counted, type, count); !r) {
          return std::unexpected(r.error());
        }
        break;
      }
      case '.': {
        // The marker has an empty body and can close only the innermost frame, and only a streamed
        // aggregate; in a counted one it is an error.
        if (!body.empty() || stack_.empty() ||
            (stack_.back().kind != FrameKind::Streamed && stack_.back().kind != FrameKind::StreamedAttribute)) {
          return std::unexpected(fail(ParseErrc::BadStream));
        }
        Frame done = std::move(stack_.back());
        stack_.pop_back();
        const bool pairs = done.value.type == Type::Map;
        // An odd number of elements means the last key has no value.
        if (pairs && done.value.elements.size() % 2 != 0) return std::unexpected(fail(ParseErrc::BadStream));
        if (done.kind == FrameKind::StreamedAttribute) {
          // Same merge as in complete(): earlier waiting attributes first, then these, and nothing
          // passed on as an element.
          pending_attributes_ = std::move(done.value.attributes);
          for (auto& e : done.value.elements) pending_attributes_.push_back(std::move(e));
          break;
        }
        scalar = std::move(done.value);
        break;
      }
      default:
        return std::unexpected(fail(ParseErrc::UnknownType));
    }

    pos += token_len;
    frame_bytes_ += token_len;
    if (scalar) {
      // A value that came from a frame may already carry the attributes open() gave it; the test
      // keeps them from being replaced.
      if (scalar->attributes.empty()) take_attributes(*scalar);
      auto done = complete(std::move(*scalar));
      if (!done) return done;
      // One reply per call. Bytes after it stay unconsumed for the next call, and the budgets
      // start again from zero because they apply to a single reply.
      if (*done) {
        frame_bytes_ = 0;
        values_ = 0;
        consumed = pos;
        return done;
      }
    }
  }
}

// Answers only for a complete blob string or null at the start of input, between replies. No
// result is not an error: it covers incomplete, malformed, over-limit and other replies alike, and
// the caller should then use parse(). The limits tested here mirror those in parse(), so the
// shortcut does not admit what parse() would refuse. The returned view points into input and lasts
// only as long as that buffer.
std::optional<Parser::Blob> Parser::peek_blob(std::string_view input) const noexcept {
  if (!idle() || limits_.max_values == 0 || input.size() < 3) return std::nullopt;
  if (input[0] == '_') {
    if (input[1] != '\r' || input[2] != '\n' || limits_.max_frame_bytes < 3) return std::nullopt;
    return Blob{true, {}, 3};
  }
  if (input[0] != '$') return std::nullopt;
  // A length line is short: a longer one is left to parse(), which knows every way it can be wrong.
  const auto* nl = static_cast<const char*>(std::memchr(input.data(), '\n', std::min<std::size_t>(input.size(), 24)));
  if (nl == nullptr) return std::nullopt;
  const std::size_t line_len = static_cast<std::size_t>(nl - input.data()) + 1;
  // Four bytes are the least for "$", one length character and CRLF.
  if (line_len < 4 || input[line_len - 2] != '\r' || line_len - 3 > limits_.max_line_length) return std::nullopt;
  const std::int64_t n = parse_length(input.substr(1, line_len - 3));
  if (n == -1) {
    if (line_len > limits_.max_frame_bytes) return std::nullopt;
    return Blob{true, {}, line_len};
  }
  // Also covers the streamed form: "?" is no length, so "$?" is left to parse().
  if (n < 0) return std::nullopt;
  const auto len = static_cast<std::size_t>(n);
  if (len > limits_.max_bulk_length || line_len + len + 2 > limits_.max_frame_bytes) return std::nullopt;
  if (input.size() < line_len + len + 2) return std::nullopt;
  if (input[line_len + len] != '\r' || input[line_len + len + 1] != '\n') return std::nullopt;
  // For "$5", CRLF, "hello", CRLF the length line is 4 bytes, the view covers the next 5, and the
  // size to drop is 4 + 5 + 2 = 11.
  return Blob{false, input.substr(line_len, len), line_len + len + 2};
}

// Must agree byte for byte with encode_command_into(), because append_command() sizes its buffer
// from it. GET with the key "k" takes 4 for the header, 9 for "GET" and 7 for "k", 20 in all.
std::size_t encoded_size(std::span<const std::string_view> args) noexcept {
  auto digits = [](std::size_t n) {
    std::size_t d = 1;
    while (n >= 10) {
      n /= 10;
      ++d;
    }
    return d;
  };
  std::size_t size = 3 + digits(args.size());  // *N CRLF
  // The 5 is "$" plus two CRLFs, one after the length and one after the bytes.
  for (auto a : args) size += 5 + digits(a.size()) + a.size();
  return size;
}

// Writes without any bounds check: out must have room for encoded_size(args) bytes. Returns the
// position after the last byte written and adds no terminating zero.
char* encode_command_into(char* out, std::span<const std::string_view> args) noexcept {
  auto line = [&out](char type, std::size_t n) {
    *out++ = type;
    // A 64-bit size has at most 20 digits, so to_chars cannot run out of its 24 bytes and its
    // error code needs no test.
    out = std::to_chars(out, out + 24, n).ptr;
    *out++ = '\r';
    *out++ = '\n';
  };
  line('*', args.size());
  for (auto a : args) {
    line('$', a.size());
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!a.empty()) std::memcpy(out, a.data(), a.size());
    out += a.size();
    *out++ = '\r';
    *out++ = '\n';
  }
  return out;
}

// Keeps what out already holds, so several commands can be gathered in one buffer. The views in
// args must not point into out, because the resize may move its storage before they are read.
void append_command(std::string& out, std::span<const std::string_view> args) {
  const std::size_t start = out.size();
  out.resize(start + encoded_size(args));
  encode_command_into(out.data() + start, args);
}

void append_command(std::string& out, std::initializer_list<std::string_view> args) {
  append_command(out, std::span<const std::string_view>(args.begin(), args.size()));
}

std::string encode_command(std::initializer_list<std::string_view> args) {
  std::string out;
  append_command(out, args);
  return out;
}

std::string encode_command(std::span<const std::string_view> args) {
  std::string out;
  append_command(out, args);
  return out;
}

}  // namespace vardel::parameter_store::resp3
