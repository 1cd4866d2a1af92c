#pragma once

// LogferryError: the log shipper's error, one variant per source of failure, each holding the
// failing component's error as its display and debug texts.
//   display  "FileWatchError: No such file or directory (os error 2): \"/var/log/ostrand/tarn_spi\""
//   debug    "FileWatchError(Os { code: 2, ... })"

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api_client/http_core.hpp"
#include "parameter_store/store_error.hpp"
#include "shell/config.hpp"
#include "errors/io_error.hpp"

namespace vardel::logferry {

// (variant), in declaration order.
#define VARDEL_LOGFERRY_ERRORS(X) \
  X(ParameterStoreError)          \
  X(ConfigurationError)           \
  X(FileWatchError)               \
  X(IoError)                      \
  X(HttpError)

class LogferryError {
 public:
#define VARDEL_LOGFERRY_KIND_(name) name,
  enum class Kind : std::uint8_t { VARDEL_LOGFERRY_ERRORS(VARDEL_LOGFERRY_KIND_) };
#undef VARDEL_LOGFERRY_KIND_

  static LogferryError parameter_store(const parameter_store::ParameterStoreError& e) {
    return {Kind::ParameterStoreError, e.display(), e.debug()};
  }
  static LogferryError configuration_error(const shell::ConfigError& e) {
    return {Kind::ConfigurationError, e.message(), e.debug()};
  }
  // A watch that could not be made or a folder that could not be added to it.
  static LogferryError file_watch(const utils::IoError& e, std::string_view about);
  // A folder that could not be listed.
  static LogferryError io(const utils::IoError& e, std::string_view about);
  static LogferryError http(const api_client::RequestError& e) { return {Kind::HttpError, e.display(), e.debug()}; }

  Kind kind() const noexcept { return kind_; }
  // "ParameterStoreError", "ConfigurationError", ...
  static std::string_view kind_name(Kind kind) noexcept;

  // "<Variant>: <inner display>"
  std::string display() const;
  // "<Variant>(<inner debug>)"
  std::string debug() const;

  bool operator==(const LogferryError&) const = default;

 private:
  LogferryError(Kind kind, std::string inner_display, std::string inner_debug)
      : kind_(kind), inner_display_(std::move(inner_display)), inner_debug_(std::move(inner_debug)) {}

  Kind kind_;
  std::string inner_display_;
  std::string inner_debug_;
};

}  // namespace vardel::logferry

template <>
struct fmt::formatter<vardel::logferry::LogferryError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vardel::logferry::LogferryError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
