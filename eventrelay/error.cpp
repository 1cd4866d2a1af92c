#include "eventrelay/error.hpp"

#include <array>

#include "utils/utf8.hpp"

namespace vardel::eventrelay {

namespace {

template <class T>
std::string display_of(const T& inner) {
  if constexpr (requires { inner.display(); }) {
    return std::string(inner.display());
  } else if constexpr (requires { inner.to_string(); }) {
    return inner.to_string();  // JsonError: the message with where it happened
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

#define VARDEL_EVENTRELAY_NAME_(name, type) std::string_view(#name),
constexpr std::array kNames{VARDEL_EVENTRELAY_ERRORS(VARDEL_EVENTRELAY_NAME_)};
#undef VARDEL_EVENTRELAY_NAME_

}  // namespace

std::string FileWatchFailure::debug() const { return utils::debug_quote(message); }

std::string_view EventrelayError::variant_name() const noexcept { return kNames.at(value_.index()); }

std::string EventrelayError::display() const {
  return std::visit([this](const auto& inner) { return fmt::format("{}: {}", variant_name(), display_of(inner)); },
                    value_);
}

std::string EventrelayError::debug() const {
  return std::visit([this](const auto& inner) { return fmt::format("{}({})", variant_name(), debug_of(inner)); },
                    value_);
}

}  // namespace vardel::eventrelay
