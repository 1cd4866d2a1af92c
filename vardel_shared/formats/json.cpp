/*
 * Writes JSON text, words the errors of JSON reading, and walks a JSON value as a record of known
 * fields. The writers append to a string the caller owns, and append_json_value() recurses through
 * arrays and objects, handing strings and floats to the same helpers that describe() uses for
 * error messages. RecordReader keeps its first error instead of throwing: its constructor checks
 * the shape, next() hands out fields in order, and reject_unknown_fields() belongs after the last
 * next().
 */
#include "formats/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>

namespace vardel::utils {

// ---- errors ----------------------------------------------------------------------------------------

std::string JsonError::to_string() const {
  if (path_.empty()) return message_;
  return fmt::format("{} at {}", message_, path_);
}

// The path grows from the inside out, as callers on the way up each put their part in front. An
// error in element 2 of "rows" within "log" becomes "[2]", then "rows[2]", then "log.rows[2]". The
// object is moved from, so only the returned error may be used afterwards.
JsonError JsonError::in_field(std::string_view key) && {
  if (path_.empty()) {
    path_ = std::string(key);
  } else if (path_.front() == '[') {
    path_ = fmt::format("{}{}", key, path_);
  } else {
    path_ = fmt::format("{}.{}", key, path_);
  }
  return std::move(*this);
}

JsonError JsonError::at_index(std::size_t index) && {
  // No dot goes between two indexes, giving "[1][2]", but a field name needs one, as in
  // "[2].weight".
  if (path_.empty() || path_.front() == '[') {
    path_ = fmt::format("[{}]{}", index, path_);
  } else {
    path_ = fmt::format("[{}].{}", index, path_);
  }
  return std::move(*this);
}

namespace json_errors {

// get_ref must name the type actually stored, otherwise it throws, so signed and unsigned integers
// have separate cases despite their equal wording.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get_ref<const Json::boolean_t&>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get_ref<const Json::number_integer_t&>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::number_float: {
      std::string text;
      // Uses the JSON writer so that a whole number such as 5.0 keeps its ".0" and cannot be
      // mistaken for an integer in the message.
      append_f64(text, value.get_ref<const Json::number_float_t&>());
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string: {
      std::string text = "string ";
      append_json_string(text, value.get_ref<const Json::string_t&>());
      return text;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return "unexpected value";
}

JsonError invalid_type(const Json& got, std::string_view expected) {
  return JsonError(fmt::format("invalid type: {}, expected {}", describe(got), expected));
}

JsonError invalid_value(std::string_view got, std::string_view expected) {
  return JsonError(fmt::format("invalid value: {}, expected {}", got, expected));
}

JsonError missing_field(std::string_view key) { return JsonError(fmt::format("missing field `{}`", key)); }

JsonError duplicate_field(std::string_view key) { return JsonError(fmt::format("duplicate field `{}`", key)); }

JsonError unknown_field(std::string_view key) { return JsonError(fmt::format("unknown field `{}`", key)); }

JsonError invalid_length(std::size_t got, std::string_view record, std::size_t expected) {
  return JsonError(fmt::format("invalid length {}, expected struct {} with {} element{}", got, record, expected,
                               expected == 1 ? "" : "s"));
}

}  // namespace json_errors

// ---- writers ---------------------------------------------------------------------------------------

namespace {

template <class F>
void append_shortest(std::string& out, F value) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 64> buffer{};
  // Without a format or precision, to_chars gives the shortest text that reads back to the same
  // value of type F. The type therefore matters: 0.1f gives 0.1 as a float but 0.10000000149011612
  // once widened to double.
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;  // 64 bytes hold every shortest float or double
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  out += text;
  // Keeps the number recognisable as floating point: 5 becomes "5.0", while "1e+20" already shows
  // it by its exponent.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

namespace json_detail {

float narrow_to_f32(double value) noexcept {
  constexpr double max = std::numeric_limits<float>::max();
  // Half an ulp above FLT_MAX (2^128 - 2^103): below it the value rounds to FLT_MAX, at or above it
  // to infinity. Converting an out-of-range double would be undefined, so those cases are explicit.
  constexpr double overflow = 0x1.ffffffp+127;
  // NaN fails both range tests below and would otherwise come out as infinity.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(value) <= max) return static_cast<float>(value);
  const float sign = value < 0 ? -1.0F : 1.0F;
  // This narrow band matters for FLT_MAX itself. Its shortest text, 3.4028235e+38, reads as a
  // double slightly above FLT_MAX and must come back as FLT_MAX, whereas 1e39 goes on to infinity.
  if (std::fabs(value) < overflow) return sign * std::numeric_limits<float>::max();
  return sign * std::numeric_limits<float>::infinity();
}

}  // namespace json_detail

void append_f32(std::string& out, float value) { append_shortest(out, value); }

std::string f32_to_json(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

// Widening first makes the text carry the digits of the equivalent double, so the output differs
// from append_f32() for values such as 0.1f.
void append_f32_widened(std::string& out, float value) { append_shortest(out, static_cast<double>(value)); }

std::string f32_widened_to_json(float value) {
  std::string out;
  append_f32_widened(out, value);
  return out;
}

void append_f64(std::string& out, double value) { append_shortest(out, value); }

void append_json_string(std::string& out, std::string_view text, Utf8Replacement invalid) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // char may be signed; without the cast, bytes from 0x80 up could be negative, miss the test
    // below and index kHex wrongly.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // The helper gets all the remaining text because a sequence may span several bytes, and its
      // return value is how far to advance.
      i += append_utf8_sequence(out, text.substr(i), invalid);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Output has no spaces or line breaks. Object members come in the container's own iteration order,
// and recursion goes as deep as the value is nested.
void append_json_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:  // never built by our readers; written as nothing rather than thrown on
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get_ref<const Json::boolean_t&>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::number_float:
      append_f64(out, value.get_ref<const Json::number_float_t&>());
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json_value(out, element);
      }
      out += '}';
      return;
    }
  }
}

std::string dump_json(const Json& value) {
  std::string out;
  append_json_value(out, value);
  return out;
}

// ---- records ---------------------------------------------------------------------------------------

RecordReader::RecordReader(const Json& value, std::string_view record_name, std::size_t field_count) : value_(value) {
  // A record may come as an object with named fields or as an array with the fields in order. An
  // array must have exactly field_count elements, neither fewer nor more.
  if (value.is_array()) {
    array_form_ = true;
    if (value.size() != field_count) error_ = json_errors::invalid_length(value.size(), record_name, field_count);
  } else if (!value.is_object()) {
    error_ = json_errors::invalid_type(value, fmt::format("struct {}", record_name));
  }
}

const Json* RecordReader::next(std::string_view key) {
  // In array form only this counter selects the element and the key is ignored, so callers must
  // ask for fields in their declared order.
  const std::size_t index = index_++;
  // A null pointer means an earlier error or an absent field, so error_ tells them apart. A field
  // present with the value null still gives a valid pointer.
  if (error_) return nullptr;
  if (array_form_) {
    const auto& array = value_.get_ref<const Json::array_t&>();
    return index < array.size() ? &array[index] : nullptr;
  }
  // Noted even when the key turns out to be absent; reject_unknown_fields() compares the object's
  // keys with this list.
  read_keys_.push_back(key);
  const auto& object = value_.get_ref<const Json::object_t&>();
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

void RecordReader::reject_unknown_fields() {
  // Array form has no names to check, and its length was settled in the constructor. For an
  // object, calling this before every field was asked for would report a known field as unknown.
  if (error_ || array_form_) return;
  for (const auto& [key, element] : value_.get_ref<const Json::object_t&>()) {
    if (std::find(read_keys_.begin(), read_keys_.end(), key) == read_keys_.end()) {
      error_ = json_errors::unknown_field(key);
      return;
    }
  }
}

}  // namespace vardel::utils
