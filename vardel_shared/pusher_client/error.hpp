#pragma once

// pusher_client::Error: the failures of the real-time channel client, one variant per source, in
// this order: ConnectionError, WorkerError, ApiError, HttpError, WebsocketError, JsonError,
// SendError. Display: the variant name, ": " and the carried value's display text; debug: the
// variant name with the carried value's debug form in parentheses.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "api_client/api_error.hpp"
#include "pusher_client/events.hpp"
#include "formats/json.hpp"

namespace vardel::pusher_client {

// An error of the websocket layer: the step that failed ("resolve", "connect", "tls handshake",
// "websocket handshake", "read", "write") and the system or library error it gave.
struct WebsocketFailure {
  std::string stage;
  std::string category;  // the error category's name ("system", "asio.ssl", "boost.beast.websocket")
  int code = 0;
  std::string message;

  bool operator==(const WebsocketFailure&) const = default;

  // "connect: Connection refused"
  std::string display() const;
  // WebsocketFailure { stage: "connect", error: system:111, message: "Connection refused" }
  std::string debug() const;
};

// Why awaiting the worker gave no result: it was cancelled, or it ended by an exception.
struct JoinError {
  bool cancelled = true;
  std::string what;  // the exception's text when not cancelled

  bool operator==(const JoinError&) const = default;

  // "task was cancelled", "task failed: <what>"
  std::string display() const;
  std::string debug() const;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    ConnectionError,
    WorkerError,
    ApiError,
    HttpError,
    WebsocketError,
    JsonError,
    SendError
  };

  static Error connection(std::string text) { return Error(Value(std::in_place_index<0>, std::move(text))); }
  static Error worker(std::string text) { return Error(Value(std::in_place_index<1>, std::move(text))); }
  static Error api(api_client::ApiError e) { return Error(Value(std::in_place_index<2>, std::move(e))); }
  static Error http(api_client::RequestError e) { return Error(Value(std::in_place_index<3>, std::move(e))); }
  static Error websocket(WebsocketFailure e) { return Error(Value(std::in_place_index<4>, std::move(e))); }
  static Error json(utils::JsonError e) { return Error(Value(std::in_place_index<5>, std::move(e))); }
  static Error send(PusherEvent e) { return Error(Value(std::in_place_index<6>, std::move(e))); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // "ConnectionError", "WorkerError", ...
  std::string_view variant_name() const noexcept;
  std::string display() const;
  std::string debug() const;

  // The text of ConnectionError and WorkerError; null for the others.
  const std::string* text() const noexcept;
  const api_client::ApiError* api_error() const noexcept { return std::get_if<2>(&value_); }
  const api_client::RequestError* http_error() const noexcept { return std::get_if<3>(&value_); }
  const WebsocketFailure* websocket_error() const noexcept { return std::get_if<4>(&value_); }
  const utils::JsonError* json_error() const noexcept { return std::get_if<5>(&value_); }
  // The event that was not queued (SendError).
  const PusherEvent* unsent_event() const noexcept { return std::get_if<6>(&value_); }

 private:
  using Value = std::variant<std::string, std::string, api_client::ApiError, api_client::RequestError, WebsocketFailure,
                             utils::JsonError, PusherEvent>;
  explicit Error(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace vardel::pusher_client

template <>
struct fmt::formatter<vardel::pusher_client::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vardel::pusher_client::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
