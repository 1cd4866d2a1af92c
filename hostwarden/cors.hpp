#pragma once

// The CORS decisions (pure): which origins are allowed, the preflight answer, the headers added to
// every answer, and the refusal of foreign POSTs.

#include <optional>
#include <string>
#include <string_view>

#include "hostwarden/http.hpp"

namespace vardel::hostwarden {

// The parts of a URI that the origin check uses.
struct Uri {
  std::optional<std::string> scheme;
  std::optional<std::string> host;  // without brackets' contents changed ("[::1]" stays "[::1]")
  std::optional<std::string> port;
  std::string rest;  // path and query, when given
};

// A header value read as a URI: the value must be visible ASCII and a valid URI (absolute
// "http://host:port/path", authority "host:port", origin-form "/path" or "*"); otherwise none.
std::optional<Uri> uri_from_header(std::optional<std::string_view> value);

// The CORS predicate: Origin and the request's authority (Host, or HTTP/2's :authority) both read
// as URIs and name the same host as texts (scheme and port ignored; two URIs without host count as
// equal). A missing or invalid one refuses.
bool allowed_origins(std::string_view origin, const RequestHead& head);

inline constexpr std::string_view kCorsAllowMethods = "GET,POST";
inline constexpr std::string_view kCorsAllowHeaders = "content-type,connection-id,x-requested-with";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

// OPTIONS with Access-Control-Request-Method.
bool is_preflight(const RequestHead& head);

// The answer to a preflight, made by the CORS layer itself.
Response preflight_response(const RequestHead& head);

// Adds Access-Control-Allow-Origin (for an allowed origin) and Vary to an answer.
void add_cors_headers(const RequestHead& head, Response& response);
// The same from what allowed_origin() gave: the Origin to name when it is allowed.
std::optional<std::string> allowed_origin(const RequestHead& head);
void add_cors_headers(std::optional<std::string> allowed, Response& response);

// A POST whose Origin is refused: a foreign page must not trigger actions, so it never reaches a
// handler (CORS alone only hides the answer from the page). Requests without Origin, or without
// an authority to compare it with, pass.
bool is_foreign_post(const RequestHead& head);

}  // namespace vardel::hostwarden
