/*
 * Turns a MainError into its display text, its debug text and an HTTP answer. The name and form
 * lookups are switches expanded from HOSTWARDEN_MAIN_ERRORS, so a row added to that table reaches
 * both without an edit here. The display and debug texts build on those lookups, and
 * error_response logs one and may answer with the other.
 */
#include "hostwarden/util.hpp"

#include <fmt/format.h>

#include "reloadable_log/log.hpp"
#include "text/utf8.hpp"

namespace vardel::hostwarden {

namespace {

enum class Form : std::uint8_t { Named, Bare };

Form form_of(MainError::Kind kind) noexcept {
  switch (kind) {
#define HOSTWARDEN_ERROR_FORM_(name, form) \
  case MainError::Kind::name:              \
    return Form::form;
    HOSTWARDEN_MAIN_ERRORS(HOSTWARDEN_ERROR_FORM_)
#undef HOSTWARDEN_ERROR_FORM_
  }
  // Reached only by a value outside the enum, since the table expands to a case for every Kind.
  return Form::Named;
}

}  // namespace

std::string_view kind_name(MainError::Kind kind) noexcept {
  switch (kind) {
#define HOSTWARDEN_ERROR_NAME_(name, form) \
  case MainError::Kind::name:              \
    return #name;
    HOSTWARDEN_MAIN_ERRORS(HOSTWARDEN_ERROR_NAME_)
#undef HOSTWARDEN_ERROR_NAME_
  }
  return "MainError";
}

MainError MainError::configuration_error(shell::ConfigError error) {
  // The message is taken before the move below, which may leave `error` without it.
  MainError result(Kind::ConfigurationError, error.message());
  result.config_ = std::move(error);
  return result;
}

MainError MainError::io_error(utils::IoError error) {
  MainError result(Kind::IoError, error.display());
  result.io_ = std::move(error);
  return result;
}

std::string MainError::display() const {
  if (form_of(kind_) == Form::Bare) return std::string(kind_name(kind_));
  return fmt::format("{}: {}", kind_name(kind_), text_);
}

std::string MainError::debug() const {
  std::string inner;
  // The held error is tested before the kind: an IoError built from a plain text has no io_ and
  // falls through to the quoted text.
  if (config_) {
    inner = config_->debug();
  } else if (io_) {
    inner = io_->debug();
  } else if (kind_ == Kind::Elapsed) {
    inner = "()";
  } else {
    inner = utils::debug_quote(text_);
  }
  return fmt::format("{}({})", kind_name(kind_), inner);
}

Response error_response(const MainError& error) {
  // Each error answered is written as it comes; a front end polling a route that keeps failing, or
  // a client sending the same bad request again within seconds, repeats one error: that is counted.
  LOG_ERROR("hostwarden::util", "{}", error.debug());
  switch (error.kind()) {
    case MainError::Kind::ValidationError:
      return text_response(422, error.text());
    case MainError::Kind::ConflictError:
      return text_response(409, error.text());
    default:
      // A Bare kind loses its text here: a JsonError answers just "JsonError", and its detail is
      // only in the log.
      return text_response(500, error.display());
  }
}

}  // namespace vardel::hostwarden
