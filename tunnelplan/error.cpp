#include "tunnelplan/error.hpp"

#include <array>

#include "utils/utf8.hpp"

namespace vardel::tunnelplan {

namespace {

template <class T>
std::string display_of(const T& inner) {
  if constexpr (requires { inner.display(); }) {
    return std::string(inner.display());
  } else if constexpr (requires { inner.to_string(); }) {
    return inner.to_string();
  } else {
    return std::string(inner.message());
  }
}

template <class T>
std::string debug_of(const T& inner) {
  if constexpr (requires { inner.debug(); }) {
    return std::string(inner.debug());
  } else {
    return utils::debug_quote(display_of(inner));
  }
}

}  // namespace

std::string_view MainFrpError::variant_name() const noexcept {
  static constexpr std::array<std::string_view, 5> kNames{"ConfigurationError", "IoError", "ParameterStoreError",
                                                          "ApiError", "JsonError"};
  return kNames.at(value_.index());
}

std::string MainFrpError::display() const {
  return std::visit([this](const auto& inner) { return fmt::format("{}: {}", variant_name(), display_of(inner)); },
                    value_);
}

std::string MainFrpError::debug() const {
  return std::visit([this](const auto& inner) { return fmt::format("{}({})", variant_name(), debug_of(inner)); },
                    value_);
}

}  // namespace vardel::tunnelplan
