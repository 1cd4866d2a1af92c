/*
 * Turns protocol messages into JSON text and back, and shortens text for log lines. Incoming text
 * goes through parse_event to read_event, which checks the outer object and leaves the payload
 * undecoded. Payloads have their own decoders: parse_connection takes a text that itself holds
 * JSON, read_pusher_error a value already parsed. Decoding failures are returned as the error side
 * of std::expected. The functions share no state, so they can be called in any order.
 */
#include "pusher_client/events.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace vardel::pusher_client {

using utils::Json;
using utils::JsonError;
namespace json_errors = utils::json_errors;

// Appending piece by piece fixes the key order; a Json object would sort "data" ahead of "event".
std::string PusherEvent::to_json() const {
  std::string out;
  out += "{\"event\":";
  utils::append_json_string(out, event);
  out += ",\"data\":";
  utils::append_json_value(out, data);
  out += '}';
  return out;
}

std::string PusherEvent::debug() const {
  return fmt::format("PusherEvent {{ event: {:?}, data: {} }}", event, utils::dump_json(data));
}

std::expected<PusherEvent, JsonError> read_event(const Json& value) {
  if (!value.is_object()) return std::unexpected(json_errors::invalid_type(value, "struct PusherEvent"));
  const auto event = value.find("event");
  if (event == value.end()) return std::unexpected(json_errors::missing_field("event"));
  auto name = utils::read_json<std::string>(*event);
  if (!name) return std::unexpected(std::move(name.error()).in_field("event"));
  PusherEvent result{std::move(*name), nullptr};
  // Without a "data" key the null from the initialiser above stays, so absent and explicit null
  // look the same to callers.
  if (const auto data = value.find("data"); data != value.end()) result.data = *data;
  // Only told apart, never refused: a channel event is handled the same whatever its channel.
  if (const auto channel = value.find("channel"); channel != value.end() && channel->is_string()) {
    result.channel = channel->get_ref<const Json::string_t&>();
  }
  return result;
}

std::expected<PusherEvent, JsonError> parse_event(std::string_view text) {
  auto tree = utils::parse_json(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // The tree ends with this call; read_event copies what it keeps, so the result does not refer to
  // it.
  return read_event(*tree);
}

std::expected<PusherConnection, JsonError> parse_connection(std::string_view data_text) {
  auto tree = utils::parse_json(data_text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (!tree->is_object()) return std::unexpected(json_errors::invalid_type(*tree, "struct PusherConnection"));
  utils::RecordReader reader(*tree, "PusherConnection", 2);
  PusherConnection connection;
  reader.required("socket_id", connection.socket_id);
  reader.required("activity_timeout", connection.activity_timeout);
  return reader.finish(std::move(connection));
}

std::expected<PusherError, JsonError> read_pusher_error(const Json& data) {
  if (!data.is_object()) return std::unexpected(json_errors::invalid_type(data, "struct PusherError"));
  utils::RecordReader reader(data, "PusherError", 2);
  PusherError error;
  reader.required("code", error.code);
  reader.required("message", error.message);
  return reader.finish(std::move(error));
}

PusherEvent subscribe_event(std::string auth, std::string channel) {
  // A JSON object keeps its keys sorted: "auth" goes out before "channel".
  Json data = Json::object();
  data["auth"] = std::move(auth);
  data["channel"] = std::move(channel);
  return PusherEvent{std::string(kSubscribe), std::move(data)};
}

PusherEvent ping_event() { return PusherEvent{std::string(kPing), nullptr}; }

std::string connection_url(std::string_view base_url) {
  // The query starts here, so base_url must not bring a "?" of its own.
  return fmt::format("{}?protocol={}&client={}&version={}", base_url, kProtocol, kClientName, kClientVersion);
}

namespace {

// Where a text longer than `limit` is cut: back to the start of a character (a run of continuation
// bytes longer than any character is cut where it is).
std::size_t preview_cut(std::string_view text, std::size_t limit) {
  // Reading text[cut] needs limit < text.size(); both callers return early for shorter or equal
  // texts.
  std::size_t cut = limit;
  // With limit 120 and a three-byte character starting at byte 119, text[120] is a continuation
  // byte, so the cut steps back to 119 and drops the whole character.
  for (std::size_t back = 0; back < 4 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back)
    --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = limit;
  return cut;
}

}  // namespace

std::string quoted_preview(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return utils::debug_quote(text);
  // The cut comes before the quoting, so no escape sequence is split, but the quoted part can
  // exceed `limit`. The number given is the full size of the text, not what was kept.
  return fmt::format("{}... ({} bytes)", utils::debug_quote(text.substr(0, preview_cut(text, limit))), text.size());
}

std::string cut_preview(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return fmt::format("{}... ({} bytes)", text.substr(0, preview_cut(text, limit)), text.size());
}

std::string json_preview(const utils::Json& value, std::size_t limit) {
  // The whole value is serialised first; `limit` bounds the result, not the work.
  return cut_preview(utils::dump_json(value), limit);
}

}  // namespace vardel::pusher_client
