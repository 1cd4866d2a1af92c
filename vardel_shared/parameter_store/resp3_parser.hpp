#pragma once

// RESP3 values, the incremental parser and the command encoder. Pure: bytes in, values out, no I/O,
// so tests can feed replies split at every offset. The Asio client (resp3_client.hpp) is a thin
// shell around this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::parameter_store::resp3 {

// Limits on what a server may send us. Redis values of this system are small JSON texts; the limits
// only stop a broken or hostile peer from making us allocate without bound.
inline constexpr std::size_t kMaxNestingDepth = 32;           // aggregates inside aggregates
inline constexpr std::size_t kMaxBulkLength = 8u << 20;       // one blob/verbatim/streamed string
inline constexpr std::size_t kMaxAggregateLength = 1u << 20;  // elements of one aggregate (map: 2 per pair)
inline constexpr std::size_t kMaxLineLength = 64u << 10;      // one header or simple line
inline constexpr std::size_t kMaxFrameBytes = 32u << 20;      // wire bytes of one top-level value
// Values (scalars, aggregates, attribute entries) of one top-level value. A value costs about 110
// bytes of memory for as few as 3 wire bytes ("_\r\n"), so the wire limit alone would let a reply
// take over a gigabyte; this bounds the tree to a few MiB. The largest replies the system gets (an
// MGET of every catalogue key, a few hundred values) stay far below it.
inline constexpr std::size_t kMaxValues = 1u << 16;

struct Limits {
  std::size_t max_nesting_depth = kMaxNestingDepth;
  std::size_t max_bulk_length = kMaxBulkLength;
  std::size_t max_aggregate_length = kMaxAggregateLength;
  std::size_t max_line_length = kMaxLineLength;
  std::size_t max_frame_bytes = kMaxFrameBytes;
  std::size_t max_values = kMaxValues;
};

enum class Type : std::uint8_t {
  SimpleString,    // +
  SimpleError,     // -
  BlobString,      // $ (also streamed $?)
  BlobError,       // !
  VerbatimString,  // =
  Integer,         // :
  Double,          // ,
  Boolean,         // #
  BigNumber,       // (
  Null,            // _ (and the RESP2 nulls $-1 / *-1)
  Array,           // *
  Map,             // %  (elements hold key, value, key, value ...)
  Set,             // ~
  Push,            // >
};

std::string_view type_name(Type type) noexcept;

struct Value {
  Type type = Type::Null;
  std::string text;                       // strings, errors, big number digits, verbatim payload
  std::array<char, 3> verbatim_format{};  // "txt", "mkd" for VerbatimString
  std::int64_t integer = 0;               // Integer; Boolean as 0 or 1
  double number = 0;                      // Double
  std::vector<Value> elements;            // Array, Set, Push; Map as key, value pairs
  std::vector<Value> attributes;          // attribute pairs (key, value ...) sent before this value

  bool is_error() const noexcept { return type == Type::SimpleError || type == Type::BlobError; }
  bool is_aggregate() const noexcept {
    return type == Type::Array || type == Type::Map || type == Type::Set || type == Type::Push;
  }
  bool is_text() const noexcept {
    return type == Type::SimpleString || type == Type::BlobString || type == Type::VerbatimString;
  }
  // The value of a map entry whose key is the given text, if any.
  const Value* find(std::string_view key) const noexcept;

  bool operator==(const Value&) const = default;

  static Value simple(std::string s);
  static Value blob(std::string s);
  static Value error(std::string s);
  static Value null();
  static Value integer_value(std::int64_t i);
  static Value aggregate(Type type, std::vector<Value> elements);
};

// A short human-readable rendering for logs and test messages (never the payload of big blobs).
std::string describe(const Value& value);

enum class ParseErrc : std::uint8_t {
  UnknownType,  // first byte is no RESP3 type
  BadLine,      // CR or LF inside a simple line, or a line not ended by CRLF
  BadNumber,    // integer, length or big number that does not read
  BadDouble,
  BadBoolean,
  BadNull,
  BadVerbatim,        // shorter than "xxx:" or without the colon
  BadBlobEnd,         // blob payload not followed by CRLF
  BadStream,          // streamed chunk or end marker out of place
  TooDeep,            // past Limits::max_nesting_depth
  BulkTooLarge,       // past Limits::max_bulk_length
  AggregateTooLarge,  // past Limits::max_aggregate_length
  LineTooLong,        // past Limits::max_line_length
  FrameTooLarge,      // past Limits::max_frame_bytes
  TooManyValues,      // past Limits::max_values
};

struct ParseError {
  ParseErrc code;
  std::size_t offset = 0;  // byte offset within the top-level value where it went wrong
  std::string message() const;
};

// Incremental RESP3 parser. Feed it whatever bytes arrived; it consumes every complete token
// (a line, or a blob with its payload) and keeps the half-built aggregates itself, so a large reply
// arriving in pieces is never parsed twice. The caller keeps the unconsumed tail and feeds it again
// with the next bytes. After an error the parser must be reset (the connection is dead anyway).
class Parser {
 public:
  explicit Parser(Limits limits = {}) : limits_(limits) {}

  using Result = std::expected<std::optional<Value>, ParseError>;

  // Parses from the start of `input`. `consumed` is set to the bytes used, whether or not a value
  // completed. Returns one complete top-level value, nothing (more bytes needed), or an error.
  Result parse(std::string_view input, std::size_t& consumed);

  // A top-level blob string or null at the start of `input`, read where it lies: for a caller that
  // can use the payload without building a Value. Only while idle(); nothing when the bytes hold
  // anything else, too little, or what parse() would refuse (parse() then reads or refuses them).
  struct Blob {
    bool null = false;
    std::string_view payload;  // a view into `input`
    std::size_t size = 0;      // bytes the value takes in `input`
  };
  std::optional<Blob> peek_blob(std::string_view input) const noexcept;

  // True when no value is partly parsed.
  bool idle() const noexcept {
    return stack_.empty() && pending_attributes_.empty() && frame_bytes_ == 0 && values_ == 0;
  }
  void reset();

 private:
  enum class FrameKind : std::uint8_t { Counted, Streamed, Attribute, StreamedAttribute, StreamedString };
  struct Frame {
    Value value;
    FrameKind kind = FrameKind::Counted;
    std::size_t remaining = 0;  // Counted / Attribute: elements still to come
  };

  ParseError fail(ParseErrc code) const { return ParseError{code, frame_bytes_}; }
  // Hands a finished value to the aggregate being built; returns the value when it is top-level.
  std::expected<std::optional<Value>, ParseError> complete(Value value);
  std::expected<void, ParseError> open(FrameKind kind, Type type, std::size_t count);
  void take_attributes(Value& value);

  Limits limits_;
  std::vector<Frame> stack_;
  std::vector<Value> pending_attributes_;
  std::size_t frame_bytes_ = 0;
  std::size_t values_ = 0;  // values begun in the current top-level value
};

// The bytes one command (an array of blob strings) takes, and the command written into `out`, which
// has room for that many; returns the end of what was written.
std::size_t encoded_size(std::span<const std::string_view> args) noexcept;
char* encode_command_into(char* out, std::span<const std::string_view> args) noexcept;

// Appends one command (an array of blob strings) to `out`.
void append_command(std::string& out, std::span<const std::string_view> args);
void append_command(std::string& out, std::initializer_list<std::string_view> args);
std::string encode_command(std::initializer_list<std::string_view> args);
std::string encode_command(std::span<const std::string_view> args);

}  // namespace vardel::parameter_store::resp3
