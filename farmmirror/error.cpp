#include "farmmirror/error.hpp"

#include <array>

namespace vardel::farmmirror {

namespace {

constexpr std::array<std::string_view, 3> kNames{"ApiError", "ParameterStoreError", "ConfigurationError"};

std::string display_of(const shell::ConfigError& e) { return std::string(e.message()); }
template <class T>
std::string display_of(const T& e) {
  return std::string(e.display());
}

}  // namespace

std::string_view FarmmirrorError::variant_name() const noexcept { return kNames.at(value_.index()); }

std::string FarmmirrorError::display() const {
  return std::visit([this](const auto& inner) { return fmt::format("{}: {}", variant_name(), display_of(inner)); },
                    value_);
}

std::string FarmmirrorError::debug() const {
  return std::visit([this](const auto& inner) { return fmt::format("{}({})", variant_name(), inner.debug()); }, value_);
}

}  // namespace vardel::farmmirror
