/*
 * Prepares requests for the service clients and turns the outcome of an exchange into an answer or
 * an ApiError. Both senders bound the request's time, await HttpClient::send once without
 * retrying, and wrap its RequestError; send_checked_text also passes the answer through
 * status_error before decoding it.
 */
#include "api_client/service_client.hpp"

#include <fmt/format.h>

namespace vardel::api_client::detail {

namespace asio = boost::asio;

// Appends without looking for existing entries, so calling it twice sends both headers twice.
void add_json_headers(std::vector<Header>& headers) {
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Accept", "application/json");
}

Header bearer(std::string_view token) { return {"Authorization", fmt::format("Bearer {}", token)}; }

HttpRequest make_request(std::string method, std::string url, std::vector<Header> headers, RequestBody body,
                         std::optional<std::chrono::milliseconds> timeout) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.timeout = timeout;
  return r;
}

std::optional<RequestError> status_error(const HttpResponse& response) {
  // Statuses below 400 pass, so a redirect that was not followed is no error here.
  if (response.status < 400) return std::nullopt;
  const char* side = response.status < 500 ? "client error" : "server error";
  // Gives "client error (404 Not Found)", or "client error (404)" when the status line had no
  // reason.
  std::string detail = response.reason.empty() ? fmt::format("{} ({})", side, response.status)
                                               : fmt::format("{} ({} {})", side, response.status, response.reason);
  return RequestError(RequestErrorKind::Status, response.url, std::move(detail), response.status);
}

HttpRequest bounded(const HttpClient& http, HttpRequest request) {
  // Fills in only a missing limit, so a longer one set for a restart or an upload survives.
  if (!request.timeout) request.timeout = http.settings().call_timeout;
  return request;
}

// Taking both parameters by value keeps them in the coroutine's frame while it is suspended, even
// if the caller's client is gone.
ApiResult send_raw(HttpClient http, HttpRequest request) {
  request = bounded(http, std::move(request));
  auto answer = co_await http.send(std::move(request));
  if (!answer) co_return std::unexpected(ApiError(std::move(answer.error())));
  co_return std::move(*answer);
}

asio::awaitable<std::expected<std::string, ApiError>> send_checked_text(HttpClient http, HttpRequest request) {
  request = bounded(http, std::move(request));
  auto answer = co_await http.send(std::move(request));
  if (!answer) co_return std::unexpected(ApiError(std::move(answer.error())));
  if (auto bad = status_error(*answer)) co_return std::unexpected(ApiError(std::move(*bad)));
  co_return answer->text();
}

}  // namespace vardel::api_client::detail
