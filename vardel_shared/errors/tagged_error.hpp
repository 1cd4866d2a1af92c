#pragma once

// The texts of a program's tagged error (one variant per source of failure, each wrapping that
// source's error): display "<Variant>: <inner display>", debug (standard error at exit)
// "<Variant>(<inner debug>)".
//
//   std::string MyError::display() const { return utils::tagged_display(variant_name(), value_); }
//   std::string MyError::debug() const { return utils::tagged_debug(variant_name(), value_); }

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace vardel::utils {

// A wrapped error's display text: its display(), else its to_string() (JsonError: the message with
// where it happened), else its message().
template <class T>
std::string inner_display(const T& inner) {
  if constexpr (requires { inner.display(); }) {
    return std::string(inner.display());
  } else if constexpr (requires { inner.to_string(); }) {
    return inner.to_string();
  } else {
    return std::string(inner.message());
  }
}

// A wrapped error's debug text: its debug(), else its display text quoted.
template <class T>
std::string inner_debug(const T& inner) {
  if constexpr (requires { inner.debug(); }) {
    return std::string(inner.debug());
  } else {
    return debug_quote(inner_display(inner));
  }
}

inline std::string tagged_display(std::string_view name, std::string_view inner) {
  return fmt::format("{}: {}", name, inner);
}
inline std::string tagged_debug(std::string_view name, std::string_view inner) {
  return fmt::format("{}({})", name, inner);
}

template <class... T>
std::string tagged_display(std::string_view name, const std::variant<T...>& value) {
  return std::visit([name](const auto& inner) { return tagged_display(name, inner_display(inner)); }, value);
}
template <class... T>
std::string tagged_debug(std::string_view name, const std::variant<T...>& value) {
  return std::visit([name](const auto& inner) { return tagged_debug(name, inner_debug(inner)); }, value);
}

}  // namespace vardel::utils
