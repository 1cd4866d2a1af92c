#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace vardel::mcu_comm {

// The error of the SPI link.
class McuError {
 public:
  enum class Kind : std::uint8_t { RecvError, IoError, FmtError, BootSyncError };

  static McuError recv_error(std::string text) { return McuError(Kind::RecvError, std::move(text), {}); }
  static McuError io_error(std::error_code code) { return McuError(Kind::IoError, {}, code); }
  static McuError fmt_error(std::string text) { return McuError(Kind::FmtError, std::move(text), {}); }
  static McuError boot_sync_error() { return McuError(Kind::BootSyncError, {}, {}); }

  Kind kind() const noexcept { return kind_; }
  // The I/O error of IoError (empty otherwise).
  std::error_code io_code() const noexcept { return io_; }

  // "RecvError: {}", "IoError: {}", "FmtError: {}", "BootSyncError".
  std::string to_string() const;
  // The variant name with its payload in parentheses ("BootSyncError" alone).
  std::string debug() const;

  bool operator==(const McuError&) const = default;

 private:
  McuError(Kind kind, std::string text, std::error_code io) : kind_(kind), text_(std::move(text)), io_(io) {}
  Kind kind_;
  std::string text_;
  std::error_code io_;
};

}  // namespace vardel::mcu_comm
