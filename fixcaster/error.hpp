#pragma once

// FixcasterError: the program's error, one variant per source of failure, each wrapping that
// source's error. Display: "<Variant>: <inner display>"; debug (standard error): "<Variant>(<inner
// debug>)". Only ParameterStoreError and ConfigurationError are raised: the sends handle their own
// failures. The other three belong to the declared type.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "api_client/api_error.hpp"
#include "api_client/http_core.hpp"
#include "parameter_store/store_error.hpp"
#include "shell/config.hpp"
#include "formats/json.hpp"

namespace vardel::fixcaster {

class FixcasterError {
 public:
  // In declaration order; the index of each wrapped type in Value.
  enum class Kind { ParameterStoreError, ApiError, JsonError, ConfigurationError, HttpError };
  using Value = std::variant<parameter_store::ParameterStoreError, api_client::ApiError, utils::JsonError,
                             shell::ConfigError, api_client::RequestError>;

  template <Kind K, class T>
  static FixcasterError make(T&& inner) {
    return FixcasterError(Value(std::in_place_index<static_cast<std::size_t>(K)>, std::forward<T>(inner)));
  }
  static FixcasterError configuration_error(shell::ConfigError e) {
    return make<Kind::ConfigurationError>(std::move(e));
  }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  std::string_view variant_name() const noexcept;
  std::string display() const;
  std::string debug() const;

 private:
  explicit FixcasterError(Value value) : value_(std::move(value)) {}
  Value value_;
};

}  // namespace vardel::fixcaster

template <>
struct fmt::formatter<vardel::fixcaster::FixcasterError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vardel::fixcaster::FixcasterError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
