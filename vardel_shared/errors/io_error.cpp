/*
 * Builds input/output errors and renders them as text. The factories settle the kind once, from
 * the system code or from the caller, and display() and debug() later choose their wording by
 * whether a system code is held. System messages are looked up when the text is asked for, not
 * stored.
 */
#include "errors/io_error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace vardel::utils {

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Other:
      return "Other";
  }
  return "Other";
}

namespace {

// Comparing with std::errc tests portable conditions, not raw numbers, so a system errno matches
// through its category. InvalidData and UnexpectedEof are not produced here; they can only come
// from custom().
IoErrorKind kind_of(std::error_code code) {
  if (code == std::errc::no_such_file_or_directory) return IoErrorKind::NotFound;
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    return IoErrorKind::PermissionDenied;
  }
  if (code == std::errc::invalid_argument) return IoErrorKind::InvalidInput;
  if (code == std::errc::timed_out) return IoErrorKind::TimedOut;
  if (code == std::errc::interrupted) return IoErrorKind::Interrupted;
  return IoErrorKind::Other;
}

}  // namespace

IoError IoError::from_os(std::error_code code) { return IoError(kind_of(code), code, {}); }

IoError IoError::from_errno(int err) { return from_os(std::error_code(err, std::system_category())); }

IoError IoError::custom(IoErrorKind kind, std::string message) { return IoError(kind, {}, std::move(message)); }

std::string IoError::display() const {
  // An error_code is true when its value is nonzero, so an error built from code 0 takes the
  // message path with an empty message.
  if (os_code_) return fmt::format("{} (os error {})", os_code_.message(), os_code_.value());
  return message_;
}

std::string IoError::debug() const {
  if (os_code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code_.value(), io_error_kind_name(kind_),
                       debug_quote(os_code_.message()));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), debug_quote(message_));
}

}  // namespace vardel::utils
