/*
 * Turns a MainFrpError into text by pairing the held error with its variant's name.
 */
#include "tunnelplan/error.hpp"

#include <array>

#include "errors/tagged_error.hpp"

namespace vardel::tunnelplan {

std::string_view MainFrpError::variant_name() const noexcept {
  // Indexed by the variant's position, so the order must be that of Value: index 2 gives
  // "ParameterStoreError".
  static constexpr std::array<std::string_view, 5> kNames{"ConfigurationError", "IoError", "ParameterStoreError",
                                                          "ApiError", "JsonError"};
  return kNames.at(value_.index());
}

std::string MainFrpError::display() const { return utils::tagged_display(variant_name(), value_); }

std::string MainFrpError::debug() const { return utils::tagged_debug(variant_name(), value_); }

}  // namespace vardel::tunnelplan
