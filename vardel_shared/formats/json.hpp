#pragma once

// Strict JSON reading and exact JSON writing for everything that crosses a program boundary
// (Redis values, HTTP bodies, files).
//
// Reading: parse_json() builds a tree with the exception-free SAX interface of nlohmann-json and
// refuses what a lenient reader would let through: a key given twice in one object, text after the
// value, nesting deeper than kMaxJsonDepth, numbers that overflow a double, a tree larger than
// kMaxJsonTreeBytes. Typed values are then
// taken out of the tree with JsonCodec<T>::read (integers must be integers in range: 3.5 is no i32,
// -1 is no u32) or, for records, with RecordReader.
//
// Writing: append_json()/to_json_text() write compact JSON. An f32 is written in the shortest form
// that reads back to the same f32 (0.1f as 0.1); append_f32_widened() writes the f32 converted to
// a double (0.1f as 0.10000000149011612) for the packets whose peers expect that. Non-finite numbers
// are written as null. Strings that came from outside are written with invalid UTF-8 replaced by
// U+FFFD, never with an exception.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/utf8.hpp"

namespace vardel::utils {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects that parse_json accepts (the top-level container is depth 1).
inline constexpr std::size_t kMaxJsonDepth = 128;
// Longest JSON text that parse_json accepts, in bytes.
inline constexpr std::size_t kMaxJsonTextBytes = std::size_t{32} * 1024 * 1024;
// Most memory that the tree of one JSON text may take, as parse_json counts it (each value, each
// object member, each array or object and each long string at roughly its cost in the tree). An
// empty object takes about 30 times its 3 bytes of text, so the text limit alone would let
// "[{},{},...]" take close to a gigabyte. A field boundary of a hundred thousand points takes
// about 8 MiB.
inline constexpr std::size_t kMaxJsonTreeBytes = std::size_t{24} * 1024 * 1024;

// The error of every JSON read or write. `message` says what is wrong; `path` says where
// (e.g. "compartments[1].name"), empty at the top level.
class JsonError {
 public:
  explicit JsonError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }
  const std::string& path() const noexcept { return path_; }
  // "missing field `name` at compartments[1]", or the message alone at the top level.
  std::string to_string() const;

  // Context added while the error travels out of nested values.
  JsonError in_field(std::string_view key) &&;
  JsonError at_index(std::size_t index) &&;

  bool operator==(const JsonError&) const = default;

 private:
  std::string message_;
  std::string path_;
};

// Error texts shared by every reader, so that all records and enumerations speak alike.
namespace json_errors {
// "null", "boolean `true`", "integer `-1`", "floating point `3.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Json& value);
JsonError invalid_type(const Json& got, std::string_view expected);
JsonError invalid_value(std::string_view got, std::string_view expected);
JsonError missing_field(std::string_view key);
JsonError duplicate_field(std::string_view key);
JsonError unknown_field(std::string_view key);
// "invalid length 5, expected struct Crop with 6 elements" ("1 element" for one).
JsonError invalid_length(std::size_t got, std::string_view record, std::size_t expected);
}  // namespace json_errors

// Strict parse of one JSON text (see the top of this file). Never throws.
std::expected<Json, JsonError> parse_json(std::string_view text);

// One scalar JSON value (null, boolean, number or string) read straight from a text, without a tree:
// the path of the small values read all day. Numbers are typed as parse_json types them: an integer
// without sign is Unsigned, with a minus sign Integer ("-0" too), beyond 64 bits or with a fraction
// or exponent Float.
class JsonScalar {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Integer, Float, String };

  Kind kind() const noexcept { return kind_; }
  bool boolean() const noexcept { return boolean_; }
  std::uint64_t unsigned_value() const noexcept { return unsigned_; }
  std::int64_t integer_value() const noexcept { return integer_; }
  double float_value() const noexcept { return float_; }
  // The decoded string (escapes resolved). Valid while this object and the text read live.
  std::string_view string() const noexcept { return escaped_ ? std::string_view(decoded_) : view_; }
  std::string take_string() && { return escaped_ ? std::move(decoded_) : std::string(view_); }

 private:
  friend class JsonScalarReader;
  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  bool escaped_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t integer_ = 0;
  double float_ = 0;
  std::string_view view_;
  std::string decoded_;
};

// True when the whole text is one scalar that parse_json accepts; `out` then holds what parse_json
// would hold. False for arrays and objects and for every text parse_json refuses: the caller then
// takes parse_json's path, for the tree or for its error.
bool read_json_scalar(std::string_view text, JsonScalar& out);

namespace json_detail {
// parse_json through nlohmann's own lexer and SAX parser: the reference the fast reader is checked
// against, and the path that words the error of every refused text.
std::expected<Json, JsonError> parse_json_reference(std::string_view text);
// Our own reader alone: the tree, or nothing for a text parse_json refuses.
std::optional<Json> parse_json_fast(std::string_view text);
}  // namespace json_detail

// ---- writers -------------------------------------------------------------------------------------

// The shortest decimal form that reads back to the same f32 ("0.1", "1.0", "1e+20"); null when the
// value is NaN or infinite. Integral values keep a ".0" so the text stays a float for every reader.
void append_f32(std::string& out, float value);
std::string f32_to_json(float value);
// The f32 converted exactly to f64 and written in the shortest form of that double
// (0.1f gives "0.10000000149011612"); null when non-finite.
void append_f32_widened(std::string& out, float value);
std::string f32_widened_to_json(float value);
// The shortest round-trip form of a double; null when non-finite.
void append_f64(std::string& out, double value);
// A JSON string (with its quotes): '"', '\\' and the control characters escaped the usual way
// (\b \f \n \r \t, others as \u00XX), invalid UTF-8 replaced by U+FFFD as `invalid` says, all else
// as is.
void append_json_string(std::string& out, std::string_view text,
                        Utf8Replacement invalid = Utf8Replacement::MaximalSubpart);
// Compact text of a tree: object keys in the tree's (sorted) order, floats as append_f64, strings as
// append_json_string. Never throws.
void append_json_value(std::string& out, const Json& value);
std::string dump_json(const Json& value);

// ---- typed values ----------------------------------------------------------------------------------

// JsonCodec<T>: static std::expected<T, JsonError> read(const Json&) and
// static void write(std::string& out, const T&). Specialised below for the plain types, lists and
// optionals; enumerations (domain/enums.hpp) and records (domain/farm_objects.hpp) add their own.
// A codec of a scalar type may also have static std::optional<T> read_scalar(const JsonScalar&):
// the value exactly when read() of the same value as a tree succeeds, nothing otherwise (the
// caller then reads the tree, which words the error).
template <class T>
struct JsonCodec;

template <class T>
concept JsonReadable = requires(const Json& v) {
  { JsonCodec<T>::read(v) } -> std::same_as<std::expected<T, JsonError>>;
};

template <class Codec>
concept JsonScalarCodec = requires(const JsonScalar& s) {
  Codec::read_scalar(s);
};
template <class T>
concept JsonWritable = requires(std::string& out, const T& v) {
  JsonCodec<T>::write(out, v);
};

template <JsonReadable T>
std::expected<T, JsonError> read_json(const Json& value) {
  return JsonCodec<T>::read(value);
}

// parse_json then Codec::read: the whole text must be one value that the codec reads. A codec with
// read_scalar reads a scalar text without building a tree; the tree path gives every error.
template <class Codec>
auto from_json_text_with(std::string_view text) -> decltype(Codec::read(std::declval<const Json&>())) {
  if constexpr (JsonScalarCodec<Codec>) {
    JsonScalar scalar;
    if (read_json_scalar(text, scalar)) {
      if (auto value = Codec::read_scalar(scalar)) return std::move(*value);
    }
  }
  auto tree = parse_json(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return Codec::read(*tree);
}

// The whole text must be one value of type T.
template <JsonReadable T>
std::expected<T, JsonError> from_json_text(std::string_view text) {
  return from_json_text_with<JsonCodec<T>>(text);
}

template <JsonWritable T>
void append_json(std::string& out, const T& value) {
  JsonCodec<T>::write(out, value);
}

template <JsonWritable T>
std::string to_json_text(const T& value) {
  std::string out;
  JsonCodec<T>::write(out, value);
  return out;
}

namespace json_detail {
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    switch (sizeof(I)) {
      case 1:
        return "i8";
      case 2:
        return "i16";
      case 4:
        return "i32";
      default:
        return "i64";
    }
  } else {
    switch (sizeof(I)) {
      case 1:
        return "u8";
      case 2:
        return "u16";
      case 4:
        return "u32";
      default:
        return "u64";
    }
  }
}
float narrow_to_f32(double value) noexcept;
}  // namespace json_detail

template <>
struct JsonCodec<bool> {
  static std::expected<bool, JsonError> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(json_errors::invalid_type(v, "a boolean"));
    return v.get_ref<const Json::boolean_t&>();
  }
  static std::optional<bool> read_scalar(const JsonScalar& s) {
    if (s.kind() == JsonScalar::Kind::Boolean) return s.boolean();
    return std::nullopt;
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

// Integers: a JSON integer within the type's range. A float such as 3.5 or 3.0 is refused.
template <std::integral I>
requires(!std::same_as<I, bool>) struct JsonCodec<I> {
  static std::expected<I, JsonError> read(const Json& v) {
    constexpr std::string_view name = json_detail::integer_name<I>();
    if (v.is_number_unsigned()) {
      const auto x = v.get_ref<const Json::number_unsigned_t&>();
      if (std::in_range<I>(x)) return static_cast<I>(x);
      return std::unexpected(json_errors::invalid_value(fmt::format("integer `{}`", x), name));
    }
    if (v.is_number_integer()) {
      const auto x = v.get_ref<const Json::number_integer_t&>();
      if (std::in_range<I>(x)) return static_cast<I>(x);
      return std::unexpected(json_errors::invalid_value(fmt::format("integer `{}`", x), name));
    }
    return std::unexpected(json_errors::invalid_type(v, name));
  }
  static std::optional<I> read_scalar(const JsonScalar& s) {
    if (s.kind() == JsonScalar::Kind::Unsigned && std::in_range<I>(s.unsigned_value())) {
      return static_cast<I>(s.unsigned_value());
    }
    if (s.kind() == JsonScalar::Kind::Integer && std::in_range<I>(s.integer_value())) {
      return static_cast<I>(s.integer_value());
    }
    return std::nullopt;
  }
  static void write(std::string& out, I v) { fmt::format_to(std::back_inserter(out), "{}", v); }
};

// f32: any JSON number, rounded to the nearest f32 (beyond the f32 range: an infinity). Null is
// refused here; parameter values that may hold null use their own codec (parameter_store).
template <>
struct JsonCodec<float> {
  static std::expected<float, JsonError> read(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<float>(v.get_ref<const Json::number_unsigned_t&>());
    if (v.is_number_integer()) return static_cast<float>(v.get_ref<const Json::number_integer_t&>());
    if (v.is_number_float()) return json_detail::narrow_to_f32(v.get_ref<const Json::number_float_t&>());
    return std::unexpected(json_errors::invalid_type(v, "f32"));
  }
  static std::optional<float> read_scalar(const JsonScalar& s) {
    switch (s.kind()) {
      case JsonScalar::Kind::Unsigned:
        return static_cast<float>(s.unsigned_value());
      case JsonScalar::Kind::Integer:
        return static_cast<float>(s.integer_value());
      case JsonScalar::Kind::Float:
        return json_detail::narrow_to_f32(s.float_value());
      default:
        return std::nullopt;
    }
  }
  static void write(std::string& out, float v) { append_f32(out, v); }
};

template <>
struct JsonCodec<double> {
  static std::expected<double, JsonError> read(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get_ref<const Json::number_unsigned_t&>());
    if (v.is_number_integer()) return static_cast<double>(v.get_ref<const Json::number_integer_t&>());
    if (v.is_number_float()) return v.get_ref<const Json::number_float_t&>();
    return std::unexpected(json_errors::invalid_type(v, "f64"));
  }
  static std::optional<double> read_scalar(const JsonScalar& s) {
    switch (s.kind()) {
      case JsonScalar::Kind::Unsigned:
        return static_cast<double>(s.unsigned_value());
      case JsonScalar::Kind::Integer:
        return static_cast<double>(s.integer_value());
      case JsonScalar::Kind::Float:
        return s.float_value();
      default:
        return std::nullopt;
    }
  }
  static void write(std::string& out, double v) { append_f64(out, v); }
};

template <>
struct JsonCodec<std::string> {
  static std::expected<std::string, JsonError> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(json_errors::invalid_type(v, "a string"));
    return v.get_ref<const Json::string_t&>();
  }
  static std::optional<std::string> read_scalar(const JsonScalar& s) {
    if (s.kind() == JsonScalar::Kind::String) return std::string(s.string());
    return std::nullopt;
  }
  static void write(std::string& out, const std::string& v) { append_json_string(out, v); }
};

// Any JSON value, kept as it is.
template <>
struct JsonCodec<Json> {
  static std::expected<Json, JsonError> read(const Json& v) { return v; }
  static void write(std::string& out, const Json& v) { append_json_value(out, v); }
};

// Lists: a JSON array; an element's error names its index.
template <class T>
struct JsonCodec<std::vector<T>> {
  static std::expected<std::vector<T>, JsonError> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(json_errors::invalid_type(v, "a sequence"));
    std::vector<T> result;
    result.reserve(v.size());
    std::size_t index = 0;
    for (const auto& element : v) {
      auto item = JsonCodec<T>::read(element);
      if (!item) return std::unexpected(std::move(item.error()).at_index(index));
      result.push_back(std::move(*item));
      ++index;
    }
    return result;
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ',';
      JsonCodec<T>::write(out, v[i]);
    }
    out += ']';
  }
};

// Optional values: null is "no value".
template <class T>
struct JsonCodec<std::optional<T>> {
  static std::expected<std::optional<T>, JsonError> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto item = JsonCodec<T>::read(v);
    if (!item) return std::unexpected(std::move(item.error()));
    return std::optional<T>{std::move(*item)};
  }
  // Present only where T reads scalars: null or T's scalar.
  static std::optional<std::optional<T>> read_scalar(const JsonScalar& s) requires JsonScalarCodec<JsonCodec<T>> {
    if (s.kind() == JsonScalar::Kind::Null) return std::optional<T>{};
    auto item = JsonCodec<T>::read_scalar(s);
    if (!item) return std::nullopt;
    return std::optional<T>{std::move(*item)};
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      JsonCodec<T>::write(out, *v);
    } else {
      out += "null";
    }
  }
};

// ---- records ---------------------------------------------------------------------------------------

// Reads a record from a JSON object (keys by name, unknown keys skipped unless
// reject_unknown_fields is called) or from a JSON array holding the field values in declaration
// order. Fields must be read in declaration order: the n-th call reads the n-th array element.
// The first error is kept and every later call does nothing, so a decoder reads all of its fields
// and asks finish() once:
//
//   RecordReader r(value, "Crop", 6);
//   Crop c;
//   r.optional("id", c.id);
//   r.required("name", c.name);
//   ...
//   return r.finish(std::move(c));
class RecordReader {
 public:
  RecordReader(const Json& value, std::string_view record_name, std::size_t field_count);

  // The key must be present (and, in array form, its element exist); the value must read as T.
  // An f32 also reads null, as NaN: the writers write a NaN or an infinity as null, and a record
  // that was written must read back.
  template <JsonReadable T>
  void required(std::string_view key, T& out) {
    const Json* v = next(key);
    if (v == nullptr) {
      if (!error_ && !array_form_) error_ = json_errors::missing_field(key);
      return;
    }
    if constexpr (std::is_same_v<T, float>) {
      if (v->is_null()) {
        out = std::numeric_limits<float>::quiet_NaN();
        return;
      }
    }
    store(key, JsonCodec<T>::read(*v), out);
  }

  // Absent or null: no value. Otherwise the value must read as T.
  template <JsonReadable T>
  void optional(std::string_view key, std::optional<T>& out) {
    const Json* v = next(key);
    if (v == nullptr || v->is_null()) {
      out.reset();
      return;
    }
    store(key, JsonCodec<T>::read(*v), out);
  }

  // The key must be present; null gives no value.
  template <JsonReadable T>
  void nullable(std::string_view key, std::optional<T>& out) {
    const Json* v = next(key);
    if (v == nullptr) {
      if (!error_ && !array_form_) error_ = json_errors::missing_field(key);
      return;
    }
    if (v->is_null()) {
      out.reset();
      return;
    }
    store(key, JsonCodec<T>::read(*v), out);
  }

  // The raw value of the next field, for decoders of their own; nullptr when the key is absent or
  // the reader has already failed.
  const Json* raw(std::string_view key) { return next(key); }

  // Object form: fails on any key not read so far ("unknown field `x`").
  void reject_unknown_fields();

  bool failed() const noexcept { return error_.has_value(); }

  template <class T>
  std::expected<T, JsonError> finish(T&& record) {
    if (error_) return std::unexpected(std::move(*error_));
    return std::forward<T>(record);
  }

 private:
  const Json* next(std::string_view key);

  template <class T, class Out>
  void store(std::string_view key, std::expected<T, JsonError>&& result, Out& out) {
    if (result) {
      out = std::move(*result);
    } else if (!error_) {
      error_ = std::move(result.error()).in_field(key);
    }
  }

  const Json& value_;
  bool array_form_ = false;
  std::size_t index_ = 0;
  std::vector<std::string_view> read_keys_;
  std::optional<JsonError> error_;
};

// Writes a JSON object, members in call order: ObjectWriter w(out); w.field("id", id); w.finish();
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  template <JsonWritable T>
  void field(std::string_view key, const T& value) {
    key_(key);
    JsonCodec<T>::write(out_, value);
  }
  // A member whose value is already JSON text.
  void raw_field(std::string_view key, std::string_view json_text) {
    key_(key);
    out_ += json_text;
  }
  void finish() { out_ += '}'; }

 private:
  void key_(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_string(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace vardel::utils

template <>
struct fmt::formatter<vardel::utils::JsonError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vardel::utils::JsonError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
