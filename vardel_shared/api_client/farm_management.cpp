/*
 * Sends farm notifications and fetches field lists from one service, without a bearer token.
 * Notifications share post_json, which marks the answer as preview only; the two sync queries do
 * the same over GET with a time limit of their own. Field lists take the other path, fetch_fields,
 * which needs the whole body and parses it into typed values.
 */
#include "api_client/farm_management.hpp"

namespace vardel::api_client {

namespace asio = boost::asio;
using detail::add_json_headers;
using detail::make_request;
using detail::send_raw;

namespace {

std::vector<Header> json_headers() {
  std::vector<Header> headers;
  add_json_headers(headers);
  return headers;
}

// A request whose answer its callers drop unread or at most quote.
HttpRequest dropped_answer(HttpRequest request) {
  // Changes the copy it was given and returns it, so it can wrap make_request inside a single
  // expression.
  request.preview_only = true;
  return request;
}

// url arrives finished and by value, so nothing in the coroutine refers back to the
// FarmManagementClient or to the caller's arguments.
asio::awaitable<std::expected<std::vector<utils::Field>, ApiError>> fetch_fields(HttpClient http, std::string url) {
  auto request = make_request("GET", std::move(url));
  // Set because this body is parsed: a preview cut short would not be valid JSON.
  request.max_body_bytes = kFieldsAnswerBytes;
  auto text = co_await detail::send_checked_text(std::move(http), std::move(request));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto fields = utils::from_json_text<std::vector<utils::Field>>(*text);
  if (!fields) co_return std::unexpected(ApiError(std::move(fields.error())));
  // Moves the vector out of the expected instead of copying every field.
  co_return std::move(*fields);
}

}  // namespace

// path is appended to the base URL as it stands, so it has to bring its own leading slash. The
// body must already be serialised JSON, since only the headers are added here.
ApiResult FarmManagementClient::post_json(std::string_view path, std::string body, CallLimit limit) const {
  return send_raw(http(), dropped_answer(make_request("POST", base_url() + std::string(path), json_headers(),
                                                      std::move(body), limit)));
}

// Hands limit through, so the caller decides how long this notification may take; the two
// motherbin calls and the truck alarm work the same way.
ApiResult FarmManagementClient::log_unload(UnloadPacket packet, CallLimit limit) const {
  return post_json("/api/transactions/unload/log-detection", packet.to_json(), limit);
}

ApiResult FarmManagementClient::motherbin_notify_unload_start(UnloadPacket packet, CallLimit limit) const {
  return post_json("/api/farm-management/motherbin/unload-start", packet.to_json(), limit);
}

ApiResult FarmManagementClient::motherbin_notify_unload_end(UnloadPacket packet, CallLimit limit) const {
  return post_json("/api/farm-management/motherbin/unload-end", packet.to_json(), limit);
}

ApiResult FarmManagementClient::frontend_raise_truck_alarm(std::string message, CallLimit limit) const {
  return post_json("/api/farm-management/truck/alarm/raise", AlarmPacket{std::move(message)}.to_json(), limit);
}

// Takes no limit, unlike the truck alarm, so post_json's default applies; the notifications below
// that also omit it behave alike.
ApiResult FarmManagementClient::notify_auto_gate_close_for_speed(std::string message) const {
  return post_json("/api/farm-management/auto-gate/speed/raise", AlarmPacket{std::move(message)}.to_json());
}

// The text is fixed here, so changing the wording means changing this line and not a caller.
ApiResult FarmManagementClient::notify_auger_unfolded() const {
  return post_json("/api/farm-management/auger/alarm/raise", AlarmPacket{"Auger unfolded while moving"}.to_json());
}

ApiResult FarmManagementClient::notify_auto_fold_failed() const {
  return post_json("/api/farm-management/auto-fold/alarm/raise", AlarmPacket{"Auto Movement Failed"}.to_json());
}

ApiResult FarmManagementClient::notify_virtual_controls_disconnected() const {
  return post_json("/api/farm-management/gate/alarm/raise",
                   AlarmPacket{"Virtual controls disconnected while operating. Shutting Gates"}.to_json());
}

asio::awaitable<std::expected<std::vector<utils::Field>, ApiError>> FarmManagementClient::get_all_fields() const {
  return fetch_fields(http(), base_url() + "/api/farm-management/fields");
}

// Not a coroutine: the path is built from ids before fetch_fields is called, so ids need not
// outlive this call.
asio::awaitable<std::expected<std::vector<utils::Field>, ApiError>> FarmManagementClient::get_fields_by_ids(
    std::vector<Uuid> ids) const {
  return fetch_fields(http(), base_url() + fields_by_ids_path(ids));
}

ApiResult FarmManagementClient::frontend_raise_geofence_detected(Uuid field_id) const {
  return post_json("/api/farm-management/geofence/detected", GeofenceDetectedPacket{field_id}.to_json());
}

ApiResult FarmManagementClient::trigger_sync(bool force) const {
  // The inner parentheses are required, since + binds tighter than ?:. With force set, the path
  // ends in "/api/cloud/sync?force=true". The empty braces stand for the absent body, needed to
  // reach the time limit argument.
  return send_raw(http(),
                  dropped_answer(make_request("GET", base_url() + "/api/cloud/sync?force=" + (force ? "true" : "false"),
                                              json_headers(), {}, http().settings().sync_timeout)));
}

ApiResult FarmManagementClient::request_sync_status() const {
  // Bounded by sync_timeout as well, although it only asks for the status.
  return send_raw(http(), dropped_answer(make_request("GET", base_url() + "/api/cloud/sync-status", json_headers(), {},
                                                      http().settings().sync_timeout)));
}

ApiResult FarmManagementClient::notify_sync_status_updated(std::string status, std::string detail) const {
  // Both strings go to sync_status_updated_json, which yields the finished body; no packet type is
  // involved as in the other posts.
  return post_json("/api/cloud/sync-status/updated", sync_status_updated_json(status, detail));
}

}  // namespace vardel::api_client
