#pragma once

// ModemError: the modem library's error, one variant per source of failure (modem_error.def).
// Display "IoError: Command returned exit status: 1 with output: ...", debug "IoError(Custom {...})".

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "errors/io_error.hpp"
#include "formats/json.hpp"

namespace vardel::modem_control {

// A failure described by text only (a pattern error, or an error of our own).
struct TextError {
  std::string text;
  bool operator==(const TextError&) const = default;
};

// A decimal text that is no usable number ("invalid float literal", ...).
struct FloatParseError {
  std::string message;
  bool operator==(const FloatParseError&) const = default;
};

// A date/time text that is no valid instant ("input contains invalid characters", ...).
struct DateParseError {
  std::string message;
  bool operator==(const DateParseError&) const = default;
};

class ModemError {
 public:
  enum class Kind : std::uint8_t {
#define MODEM_ERROR(Variant, factory, Payload) Variant,
#include "modem_control/modem_error.def"
#undef MODEM_ERROR
  };

#define MODEM_ERROR(Variant, factory, Payload)                                                                  \
  static ModemError factory(Payload payload) {                                                                  \
    return ModemError(Value(std::in_place_index<static_cast<std::size_t>(Kind::Variant)>, std::move(payload))); \
  }
#include "modem_control/modem_error.def"
#undef MODEM_ERROR

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // "RegexError", "JsonError", ...
  std::string_view variant_name() const noexcept;

  // "Variant: inner display".
  std::string display() const;
  // "Variant(inner debug)".
  std::string debug() const;

  // The modem manager said the modem is gone: an IoError whose text holds "couldn't find modem".
  bool is_modem_not_found() const;

  const utils::IoError* io() const noexcept {
    return kind() == Kind::IoError ? &std::get<static_cast<std::size_t>(Kind::IoError)>(value_) : nullptr;
  }

  bool operator==(const ModemError&) const = default;

 private:
  using Value = std::variant<
#define MODEM_ERROR(Variant, factory, Payload) Payload,
#include "modem_control/modem_error.def"
#undef MODEM_ERROR
      std::monostate>;  // never held; only closes the list
  explicit ModemError(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace vardel::modem_control

template <>
struct fmt::formatter<vardel::modem_control::ModemError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vardel::modem_control::ModemError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
