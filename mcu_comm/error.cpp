/*
 * Turns an McuError into its two text forms, which differ only in how the payload is attached:
 * after a colon, or in parentheses.
 */
#include "mcu_comm/error.hpp"

#include <fmt/format.h>

namespace vardel::mcu_comm {

namespace {

// An IoError is built with a code and no text, so its payload comes from the code's message.
std::string payload_text(const McuError& error, const std::string& text) {
  return error.kind() == McuError::Kind::IoError ? error.io_code().message() : text;
}

}  // namespace

std::string McuError::to_string() const {
  switch (kind_) {
    case Kind::RecvError:
      return fmt::format("RecvError: {}", text_);
    case Kind::IoError:
      return fmt::format("IoError: {}", payload_text(*this, text_));
    case Kind::FmtError:
      return fmt::format("FmtError: {}", text_);
    case Kind::BootSyncError:
      return "BootSyncError";
  }
  // Reached only if kind_ holds none of the enumerators.
  return "BootSyncError";
}

std::string McuError::debug() const {
  switch (kind_) {
    case Kind::RecvError:
      return fmt::format("RecvError({})", text_);
    case Kind::IoError:
      return fmt::format("IoError({})", payload_text(*this, text_));
    case Kind::FmtError:
      return fmt::format("FmtError({})", text_);
    case Kind::BootSyncError:
      return "BootSyncError";
  }
  return "BootSyncError";
}

}  // namespace vardel::mcu_comm
