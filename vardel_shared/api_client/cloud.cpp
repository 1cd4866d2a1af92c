/*
 * Turns cloud operations into HTTP requests and hands them to the shared senders. Location,
 * channel authorisation and ping return the raw answer; request_port goes on through fetch_port,
 * which checks the status and parses the body. Answers that are only glanced at are marked
 * preview_only, while those needed whole get a byte limit instead.
 */
#include "api_client/cloud.hpp"

namespace vardel::api_client {

namespace asio = boost::asio;
using detail::bearer;
using detail::make_request;
using detail::send_raw;

namespace {

std::vector<Header> bearer_then_json(std::string_view token) {
  std::vector<Header> headers{bearer(token)};
  detail::add_json_headers(headers);
  return headers;
}

// Takes the client and request by value so the coroutine frame holds both; request_port is a plain
// function and returns before the answer arrives.
asio::awaitable<std::expected<HardwarePort, ApiError>> fetch_port(HttpClient http, HttpRequest request) {
  auto text = co_await detail::send_checked_text(std::move(http), std::move(request));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto port = utils::from_json_text<HardwarePort>(*text);
  // Reached when the call succeeded but its text is not a valid HardwarePort; transport and status
  // errors have already left above.
  if (!port) co_return std::unexpected(ApiError(std::move(port.error())));
  co_return *port;
}

}  // namespace

ApiResult CloudClient::broadcast_location(std::string token, LocationPacket packet) const {
  auto request =
      make_request("POST", base_url() + "/api/messaging/location", bearer_then_json(token), packet.to_json());
  request.preview_only = true;
  return send_raw(http(), std::move(request));
}

ApiResult CloudClient::authenticate_channel(std::string token, std::string channel_name, std::string socket_id) const {
  // Built by hand rather than with bearer_then_json, because the body is a form and not JSON.
  std::vector<Header> headers{
      bearer(token), {"x-request-with", "XMLHttpRequest"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  std::string form = form_urlencode({{"channel_name", std::move(channel_name)}, {"socket_id", std::move(socket_id)}});
  auto request = make_request("POST", base_url() + "/broadcasting/auth", std::move(headers), std::move(form));
  // The caller needs the full answer, so a cut preview would not do here.
  request.max_body_bytes = kChannelAuthAnswerBytes;
  return send_raw(http(), std::move(request));
}

asio::awaitable<std::expected<HardwarePort, ApiError>> CloudClient::request_port(std::string token,
                                                                                 PortRequestPacket packet) const {
  auto request = make_request("POST", base_url() + "/controller/frp/port", bearer_then_json(token), packet.to_json());
  request.max_body_bytes = kPortAnswerBytes;
  return fetch_port(http(), std::move(request));
}

ApiResult CloudClient::ping() const {
  auto request = make_request("GET", base_url());
  request.preview_only = true;
  return send_raw(http(), std::move(request));
}

}  // namespace vardel::api_client
