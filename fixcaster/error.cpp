/*
 * Forms an error's name and texts from the variant's active alternative, leaving the wording to
 * the shared tagged helpers.
 */
#include "fixcaster/error.hpp"

#include <array>

#include "errors/tagged_error.hpp"

namespace vardel::fixcaster {

namespace {

// Must keep the order of Value's alternatives: index 3 has to read ConfigurationError.
constexpr std::array<std::string_view, 5> kNames{"ParameterStoreError", "ApiError", "JsonError", "ConfigurationError",
                                                 "HttpError"};

}  // namespace

std::string_view FixcasterError::variant_name() const noexcept { return kNames.at(value_.index()); }

std::string FixcasterError::display() const { return utils::tagged_display(variant_name(), value_); }

std::string FixcasterError::debug() const { return utils::tagged_debug(variant_name(), value_); }

}  // namespace vardel::fixcaster
