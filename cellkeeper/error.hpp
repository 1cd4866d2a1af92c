#pragma once

// CellkeeperError: the modem power keeper's error, one variant per source of failure, each holding
// the failing component's error as its display and debug texts.
//   display  "ModemError: UnknownError: Error in modem shutdown"
//   debug    "ModemError(UnknownError(\"Error in modem shutdown\"))"
// The keeper itself produces ConfigurationError and ModemError only.

#include <cstdint>
#include <string>
#include <string_view>

#include "modem_control/modem_error.hpp"
#include "shell/config.hpp"

namespace vardel::cellkeeper {

class CellkeeperError {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t {
    ModemError,
    JsonError,
    ConfigurationError,
    JoinError,
    FileWatchError,
    IoError,
    HttpClientError,
  };

  static CellkeeperError configuration_error(const shell::ConfigError& error) {
    return {Kind::ConfigurationError, error.message(), error.debug()};
  }
  static CellkeeperError modem(const modem_control::ModemError& error) {
    return {Kind::ModemError, error.display(), error.debug()};
  }

  Kind kind() const noexcept { return kind_; }
  static std::string_view kind_name(Kind kind) noexcept;

  std::string display() const;
  std::string debug() const;

  bool operator==(const CellkeeperError&) const = default;

 private:
  CellkeeperError(Kind kind, std::string inner_display, std::string inner_debug)
      : kind_(kind), inner_display_(std::move(inner_display)), inner_debug_(std::move(inner_debug)) {}

  Kind kind_;
  std::string inner_display_;
  std::string inner_debug_;
};

}  // namespace vardel::cellkeeper
