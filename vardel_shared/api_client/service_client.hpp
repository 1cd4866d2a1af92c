#pragma once

// What every service client shares: the base URL (the service's root, paths appended to it as
// text) and the HTTP client (copies share the loop's connection pool). Operations are plain
// functions returning an awaitable that runs on copies of both, so a client may be a temporary.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_client/api_error.hpp"
#include "api_client/http_core.hpp"

namespace vardel::api_client {

using ApiResult = boost::asio::awaitable<std::expected<HttpResponse, ApiError>>;

class ServiceClient {
 public:
  explicit ServiceClient(std::string base_url, HttpSettings settings = {})
      : base_url_(std::move(base_url)), http_(std::move(settings)) {}

  const std::string& base_url() const noexcept { return base_url_; }
  const HttpClient& http() const noexcept { return http_; }

 private:
  std::string base_url_;
  HttpClient http_;
};

namespace detail {

// Content-Type then Accept, both "application/json".
void add_json_headers(std::vector<Header>& headers);
// Authorization "Bearer " + token.
Header bearer(std::string_view token);

// The request with the client's call_timeout as its whole-exchange limit when it has none of its own.
HttpRequest bounded(const HttpClient& http, HttpRequest request);

// One exchange (bounded); the answer whatever its status.
ApiResult send_raw(HttpClient http, HttpRequest request);
// One exchange (bounded) whose answer must have a status below 400; the body is then decoded as text.
boost::asio::awaitable<std::expected<std::string, ApiError>> send_checked_text(HttpClient http, HttpRequest request);

// A status of 400 or above as the RequestError of kind Status.
std::optional<RequestError> status_error(const HttpResponse& response);

HttpRequest make_request(std::string method, std::string url, std::vector<Header> headers = {}, RequestBody body = {},
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace detail

}  // namespace vardel::api_client
