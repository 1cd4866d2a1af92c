#pragma once

// FarmmirrorError: the program's error, one variant per source of failure, each wrapping that
// source's error. Display: "<Variant>: <inner display>"; debug (standard error): "<Variant>(<inner
// debug>)".

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "api_client/api_error.hpp"
#include "parameter_store/store_error.hpp"
#include "shell/config.hpp"

namespace vardel::farmmirror {

class FarmmirrorError {
 public:
  // In declaration order; the index of each wrapped type in Value.
  enum class Kind { ApiError, ParameterStoreError, ConfigurationError };
  using Value = std::variant<api_client::ApiError, parameter_store::ParameterStoreError, shell::ConfigError>;

  FarmmirrorError(api_client::ApiError e) : value_(std::move(e)) {}                  // NOLINT
  FarmmirrorError(parameter_store::ParameterStoreError e) : value_(std::move(e)) {}  // NOLINT
  static FarmmirrorError configuration_error(shell::ConfigError e) { return FarmmirrorError(Value(std::move(e))); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Value& value() const noexcept { return value_; }
  std::string_view variant_name() const noexcept;
  std::string display() const;
  std::string debug() const;

 private:
  explicit FarmmirrorError(Value value) : value_(std::move(value)) {}
  Value value_;
};

}  // namespace vardel::farmmirror

template <>
struct fmt::formatter<vardel::farmmirror::FarmmirrorError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vardel::farmmirror::FarmmirrorError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
