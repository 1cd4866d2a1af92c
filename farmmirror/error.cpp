/*
 * Names the wrapped error's variant and puts that name around the inner error's own display or
 * debug text.
 */
#include "farmmirror/error.hpp"

#include <array>

#include "errors/tagged_error.hpp"

namespace vardel::farmmirror {

namespace {

// In the order of Value's alternatives, because index() picks the name.
constexpr std::array<std::string_view, 3> kNames{"ApiError", "ParameterStoreError", "ConfigurationError"};

}  // namespace

std::string_view FarmmirrorError::variant_name() const noexcept { return kNames.at(value_.index()); }

std::string FarmmirrorError::display() const { return utils::tagged_display(variant_name(), value_); }

std::string FarmmirrorError::debug() const { return utils::tagged_debug(variant_name(), value_); }

}  // namespace vardel::farmmirror
