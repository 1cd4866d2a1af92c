#pragma once

// The input/output error of the shared library's file and child-process helpers: either an error
// the operating system reported (kept with its code) or one of our own with a message.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace vardel::utils {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  TimedOut,
  Interrupted,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;  // "NotFound", "Other", ...

class IoError {
 public:
  // An error reported by the operating system (errno or an error_code of a library call).
  static IoError from_os(std::error_code code);
  static IoError from_errno(int err);
  // An error of our own, e.g. kind Other with "Command returned exit status: 2 with output: ...".
  static IoError custom(IoErrorKind kind, std::string message);

  IoErrorKind kind() const noexcept { return kind_; }
  // The operating system's code, or an empty code for our own errors.
  std::error_code os_code() const noexcept { return os_code_; }
  // "No such file or directory (os error 2)" for an OS error; the message for our own.
  std::string display() const;
  // "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }" or
  // "Custom { kind: Other, error: \"...\" }".
  std::string debug() const;

  bool operator==(const IoError&) const = default;

 private:
  IoError(IoErrorKind kind, std::error_code code, std::string message)
      : kind_(kind), os_code_(code), message_(std::move(message)) {}
  IoErrorKind kind_;
  std::error_code os_code_;
  std::string message_;
};

}  // namespace vardel::utils
