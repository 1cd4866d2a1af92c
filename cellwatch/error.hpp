#pragma once

// CellwatchError: the modem status program's error, one variant per source of failure, each holding
// the failing component's error as its display and debug texts.
//   display  "ParameterStoreError: RedisError: Connection refused (os error 111)"
//   debug    "ParameterStoreError(RedisError(...))"

#include <cstdint>
#include <string>
#include <string_view>

#include "modem_control/modem_error.hpp"
#include "parameter_store/store_error.hpp"
#include "shell/config.hpp"
#include "errors/io_error.hpp"
#include "text/uuid.hpp"

namespace vardel::cellwatch {

class CellwatchError {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t {
    ConfigurationError,
    GeoJsonError,
    GeometryError,
    IoError,
    ModemError,
    FileWatchError,
    ParameterStoreError,
    JsonError,
    UuidError,
    CodecError,
  };

  static CellwatchError configuration_error(const shell::ConfigError& error) {
    return {Kind::ConfigurationError, error.message(), error.debug()};
  }
  static CellwatchError parameter_store(const parameter_store::ParameterStoreError& error) {
    return {Kind::ParameterStoreError, error.display(), error.debug()};
  }
  static CellwatchError modem(const modem_control::ModemError& error) {
    return {Kind::ModemError, error.display(), error.debug()};
  }
  static CellwatchError uuid(const utils::UuidError& error) {
    return {Kind::UuidError, error.display(), error.debug()};
  }
  static CellwatchError io(const utils::IoError& error) { return {Kind::IoError, error.display(), error.debug()}; }

  Kind kind() const noexcept { return kind_; }
  static std::string_view kind_name(Kind kind) noexcept;

  std::string display() const;
  std::string debug() const;

  bool operator==(const CellwatchError&) const = default;

 private:
  CellwatchError(Kind kind, std::string inner_display, std::string inner_debug)
      : kind_(kind), inner_display_(std::move(inner_display)), inner_debug_(std::move(inner_debug)) {}

  Kind kind_;
  std::string inner_display_;
  std::string inner_debug_;
};

}  // namespace vardel::cellwatch
