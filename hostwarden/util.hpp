#pragma once

// MainError: the service's error, one tagged variant per source of failure, and how it becomes an
// HTTP answer. The variants come from one table (HOSTWARDEN_MAIN_ERRORS), in declaration order:
// FORM is Named ("Name: inner") or Bare ("Name" alone) for the display text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hostwarden/http.hpp"
#include "shell/config.hpp"
#include "errors/io_error.hpp"

#define HOSTWARDEN_MAIN_ERRORS(X) \
  X(ConfigurationError, Named)    \
  X(IoError, Named)               \
  X(MultipartError, Named)        \
  X(CustomError, Named)           \
  X(StripPrefixError, Named)      \
  X(Elapsed, Bare)                \
  X(JoinError, Named)             \
  X(FromUtf8Error, Named)         \
  X(ParseIntError, Bare)          \
  X(ParseFloatError, Bare)        \
  X(InvalidHeaderName, Bare)      \
  X(JsonError, Bare)              \
  X(HttpClientError, Named)       \
  X(ValidationError, Named)       \
  X(ConflictError, Named)

namespace vardel::hostwarden {

class MainError {
 public:
  enum class Kind : std::uint8_t {
#define HOSTWARDEN_ERROR_KIND_(name, form) name,
    HOSTWARDEN_MAIN_ERRORS(HOSTWARDEN_ERROR_KIND_)
#undef HOSTWARDEN_ERROR_KIND_
  };

  // A variant that holds a text (the inner error's display text, or a text for the caller). For
  // the Bare variants the text only shows in the debug form.
  MainError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static MainError configuration_error(shell::ConfigError error);
  static MainError io_error(utils::IoError error);
  static MainError validation(std::string text) { return {Kind::ValidationError, std::move(text)}; }
  static MainError conflict(std::string text) { return {Kind::ConflictError, std::move(text)}; }
  static MainError custom(std::string text) { return {Kind::CustomError, std::move(text)}; }
  static MainError elapsed() { return {Kind::Elapsed, std::string()}; }

  Kind kind() const noexcept { return kind_; }
  // The held text ("SSID can't be empty" for ValidationError).
  const std::string& text() const noexcept { return text_; }
  // The operating system's error of an IoError made from one; nullptr otherwise.
  const utils::IoError* io() const noexcept { return io_ ? &*io_ : nullptr; }

  // "IoError: Address already in use (os error 98)"; "Elapsed".
  std::string display() const;
  // The variant's name and the held value's debug form in parentheses:
  // ValidationError("SSID can't be empty"), IoError(Os { code: 98, ... }), Elapsed(()).
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
  std::optional<shell::ConfigError> config_;
  std::optional<utils::IoError> io_;
};

std::string_view kind_name(MainError::Kind kind) noexcept;

// The error answer: logs the debug form at ERROR (target "hostwarden::util"), then 422 with the
// bare text for ValidationError, 409 with the bare text for ConflictError, 500 with the display
// text for every other variant; all text answers.
Response error_response(const MainError& error);

}  // namespace vardel::hostwarden
