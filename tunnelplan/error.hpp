/*
 * Keeps one of five inner errors in a variant whose index alone says which one it is. The
 * factories set that index, and kind() and variant_name() read it back, so no separate tag can
 * disagree with the value.
 */
#pragma once

// MainFrpError: tunnelplan's error. Display "<Variant>: <inner display>", debug
// "<Variant>(<inner debug>)". ApiError is raised by no step (failed requests are retried).

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "api_client/api_error.hpp"
#include "parameter_store/store_error.hpp"
#include "shell/config.hpp"
#include "errors/io_error.hpp"
#include "formats/json.hpp"

namespace vardel::tunnelplan {

class MainFrpError {
 public:
  // The order is shared with Value and with kNames in the source file. A new kind goes to the same
  // position in all three: JsonError is 4 in each.
  enum class Kind { ConfigurationError, IoError, ParameterStoreError, ApiError, JsonError };

  static MainFrpError configuration_error(shell::ConfigError e) {
    return MainFrpError(Value(std::in_place_index<0>, std::move(e)));
  }
  static MainFrpError io(utils::IoError e) { return MainFrpError(Value(std::in_place_index<1>, std::move(e))); }
  static MainFrpError parameter_store(parameter_store::ParameterStoreError e) {
    return MainFrpError(Value(std::in_place_index<2>, std::move(e)));
  }
  static MainFrpError api(api_client::ApiError e) { return MainFrpError(Value(std::in_place_index<3>, std::move(e))); }
  static MainFrpError json(utils::JsonError e) { return MainFrpError(Value(std::in_place_index<4>, std::move(e))); }

  // The cast holds because the enumerators count from 0 in Value's order.
  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  std::string_view variant_name() const noexcept;
  std::string display() const;
  std::string debug() const;

 private:
  using Value = std::variant<shell::ConfigError, utils::IoError, parameter_store::ParameterStoreError,
                             api_client::ApiError, utils::JsonError>;
  // Private, so new errors are built through the named factories.
  explicit MainFrpError(Value value) : value_(std::move(value)) {}
  Value value_;
};

}  // namespace vardel::tunnelplan
