#pragma once

// WeightError: the error of the weighing tasks (processor and detection), one variant per source,
// each displayed as "<variant>: <source text>" (the receive error as "AsyncTaskError: {}").

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "async/recv_error.hpp"
#include "parameter_store/store_error.hpp"

namespace vardel::weight {

// A text that names no variant of an enumeration.
struct EnumParseError {
  std::string text;  // what the parser said
  bool operator==(const EnumParseError&) const = default;
};

class WeightError {
 public:
  enum class Kind : std::uint8_t { ParameterStoreError, RecvError, ParseError };

  static WeightError store(parameter_store::ParameterStoreError e) { return WeightError(std::move(e)); }
  static WeightError recv(async::RecvError e) { return WeightError(e); }
  static WeightError parse(EnumParseError e) { return WeightError(std::move(e)); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // "ParameterStoreError: {}", "AsyncTaskError: {}", "ParseError: {}".
  std::string display() const;
  // "ParameterStoreError(RedisError(...))" and the like.
  std::string debug() const;

  // The carried error (the source).
  const parameter_store::ParameterStoreError* store_error() const noexcept {
    return std::get_if<parameter_store::ParameterStoreError>(&value_);
  }
  const async::RecvError* recv_error() const noexcept { return std::get_if<async::RecvError>(&value_); }
  const EnumParseError* parse_error() const noexcept { return std::get_if<EnumParseError>(&value_); }

  bool operator==(const WeightError&) const = default;

 private:
  using Value = std::variant<parameter_store::ParameterStoreError, async::RecvError, EnumParseError>;
  explicit WeightError(Value v) : value_(std::move(v)) {}
  Value value_;
};

}  // namespace vardel::weight

template <>
struct fmt::formatter<vardel::weight::WeightError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vardel::weight::WeightError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
