#pragma once

// The messages of the real-time channel protocol (Pusher channels, protocol version 7) and their
// JSON forms. Pure: no Asio here, so the codec compiles in seconds and is tested byte by byte.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "formats/json.hpp"

namespace vardel::pusher_client {

// Put into the connection URL.
inline constexpr std::string_view kProtocol = "7";
inline constexpr std::string_view kClientName = "tarn";
inline constexpr std::string_view kClientVersion = "1.0";

// Event names the client handles itself.
inline constexpr std::string_view kConnectionEstablished = "pusher:connection_established";
inline constexpr std::string_view kPing = "pusher:ping";
inline constexpr std::string_view kPong = "pusher:pong";
inline constexpr std::string_view kSubscribe = "pusher:subscribe";
inline constexpr std::string_view kSubscriptionSucceeded = "pusher_internal:subscription_succeeded";
inline constexpr std::string_view kPusherError = "pusher:error";

// One protocol message, in either direction. `event` is compared exactly (case matters); `data` is
// the payload as received or to be sent (for most service events a JSON text that holds JSON).
// `channel` is the channel an incoming event was published on (empty when the service named none):
// the same message may reach a client on two of its channels, and only the channel tells a copy from
// a second message. It is not part of the wire form of what the client sends.
struct PusherEvent {
  std::string event;
  utils::Json data;
  std::string channel;

  bool operator==(const PusherEvent&) const = default;

  // Wire form: compact {"event":..,"data":..}, in this order.
  std::string to_json() const;
  // PusherEvent { event: "pusher:ping", data: null }
  std::string debug() const;
};

// An incoming text frame as a PusherEvent: a JSON object whose "event" is a text; a missing "data"
// is null; a "channel" that is a text is kept (any other is taken as none); other keys are ignored.
std::expected<PusherEvent, utils::JsonError> parse_event(std::string_view text);
// The same, from a parsed value.
std::expected<PusherEvent, utils::JsonError> read_event(const utils::Json& value);

// What the greeting carries.
struct PusherConnection {
  std::string socket_id;
  std::uint64_t activity_timeout = 0;  // seconds

  bool operator==(const PusherConnection&) const = default;
};

// The greeting's "data" text decoded: an object with "socket_id" (text) and "activity_timeout"
// (an unsigned integer).
std::expected<PusherConnection, utils::JsonError> parse_connection(std::string_view data_text);

// The payload of "pusher:error": an object whose "code" and "message" are texts (a numeric code is
// refused).
struct PusherError {
  std::string code;
  std::string message;

  bool operator==(const PusherError&) const = default;
};

std::expected<PusherError, utils::JsonError> read_pusher_error(const utils::Json& data);

// The event that subscribes a channel: data {"auth":..,"channel":..}.
PusherEvent subscribe_event(std::string auth, std::string channel);
// {"event":"pusher:ping","data":null}
PusherEvent ping_event();

// What a log line quotes of a text a peer sent: its debug form (in double quotes, escaped) when it
// is at most `limit` bytes long; otherwise that of its first `limit` bytes (cut at a character
// boundary) followed by "... (<n> bytes)".
inline constexpr std::size_t kPreviewBytes = 120;
std::string quoted_preview(std::string_view text, std::size_t limit = kPreviewBytes);
// The text itself, or its head and "... (<n> bytes)", as above but not quoted.
std::string cut_preview(std::string_view text, std::size_t limit = kPreviewBytes);
// The compact JSON of a value, cut the same way (not quoted).
std::string json_preview(const utils::Json& value, std::size_t limit = kPreviewBytes);

// "<base>?protocol=7&client=tarn&version=1.0"
std::string connection_url(std::string_view base_url);

}  // namespace vardel::pusher_client
