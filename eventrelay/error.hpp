#pragma once

// EventrelayError: the error of the eventrelay program, one variant per source of failure, each
// wrapping that source's error. Display: "<Variant>: <inner display>"; debug (standard error):
// "<Variant>(<inner debug>)". The variants come from one table below; FileWatchError, IoError and
// HttpError are raised by no step of the program today but belong to the declared type.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "api_client/api_error.hpp"
#include "api_client/http_core.hpp"
#include "parameter_store/store_error.hpp"
#include "pusher_client/error.hpp"
#include "shell/config.hpp"
#include "errors/io_error.hpp"
#include "formats/json.hpp"

namespace vardel::eventrelay {

// A failure of the file-system change notifier, as text.
struct FileWatchFailure {
  std::string message;
  std::string display() const { return message; }
  std::string debug() const;
};

// (variant name, wrapped type), in declaration order.
#define VARDEL_EVENTRELAY_ERRORS(X)                            \
  X(ParameterStoreError, parameter_store::ParameterStoreError) \
  X(PusherError, pusher_client::Error)                         \
  X(ApiError, api_client::ApiError)                            \
  X(JsonError, utils::JsonError)                               \
  X(ConfigurationError, shell::ConfigError)                    \
  X(JoinError, pusher_client::JoinError)                       \
  X(FileWatchError, FileWatchFailure)                          \
  X(IoError, utils::IoError)                                   \
  X(HttpError, api_client::RequestError)

class EventrelayError {
 public:
#define VARDEL_EVENTRELAY_KIND_(name, type) name,
  enum class Kind { VARDEL_EVENTRELAY_ERRORS(VARDEL_EVENTRELAY_KIND_) };
#undef VARDEL_EVENTRELAY_KIND_

  // EventrelayError::make<Kind::ApiError>(api_error)
  template <Kind K, class T>
  static EventrelayError make(T&& inner) {
    return EventrelayError(Value(std::in_place_index<static_cast<std::size_t>(K)>, std::forward<T>(inner)));
  }
  // What Report::debug_form needs.
  static EventrelayError configuration_error(shell::ConfigError error) {
    return make<Kind::ConfigurationError>(std::move(error));
  }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // "ParameterStoreError", "PusherError", ...
  std::string_view variant_name() const noexcept;
  std::string display() const;
  std::string debug() const;

  // The wrapped error when this is variant K; otherwise null.
  template <Kind K>
  const auto* get() const noexcept {
    return std::get_if<static_cast<std::size_t>(K)>(&value_);
  }

 private:
  struct ListStart;
  template <class... T>
  struct TypeList;
  template <class L>
  struct ToVariant;
  template <class... T>
  struct ToVariant<TypeList<ListStart, T...>> {
    using type = std::variant<T...>;
  };
#define VARDEL_EVENTRELAY_TYPE_(name, type) , type
  using Value = typename ToVariant<TypeList<ListStart VARDEL_EVENTRELAY_ERRORS(VARDEL_EVENTRELAY_TYPE_)>>::type;
#undef VARDEL_EVENTRELAY_TYPE_
  explicit EventrelayError(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace vardel::eventrelay

template <>
struct fmt::formatter<vardel::eventrelay::EventrelayError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vardel::eventrelay::EventrelayError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
