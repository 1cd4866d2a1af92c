/*
 * Decides from a request's headers whether its Origin may read the answer or send a POST.
 * uri_from_header splits Origin and the request's authority into parts, and allowed_origins
 * compares their hosts. The CORS headers, the preflight answer and the refusal of foreign POSTs
 * all rest on that one comparison, so a change to the parsing changes all of them.
 */
#include "hostwarden/cors.hpp"

#include <algorithm>

namespace vardel::hostwarden {

namespace {

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Characters of a host name or address (unreserved, sub-delims, '%' of percent-encoding).
bool is_host_char(char c) noexcept {
  return is_alpha(c) || is_digit(c) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme[0])) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// "user@host:port" -> host and port; false when malformed.
bool parse_authority(std::string_view authority, Uri& uri) {
  if (authority.empty()) return false;
  // Cut at the last '@', so a user part that itself contains '@' cannot end up in the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the host: "[::1]:80" gives host "[::1]" and port "80", while "[::1]x"
    // is refused because only a port may follow.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    std::string_view inside = host.substr(1, host.size() - 2);
    if (inside.empty() || !std::all_of(inside.begin(), inside.end(), [](char c) {
          return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        })) {
      return false;
    }
  } else {
    // The first colon splits, so "a:1:2" leaves "1:2" as the port, which fails the digit check
    // below.
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return false;
  }
  if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
  // The length test comes first so that std::stoul only sees up to five digits and cannot
  // overflow: "65535" passes, "65536" and "000080" do not.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return false;
  if (!host.empty()) uri.host = std::string(host);
  if (authority.find(':') != std::string_view::npos && !port.empty()) uri.port = std::string(port);
  return true;
}

}  // namespace

std::optional<Uri> uri_from_header(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  std::string_view text = *value;
  // Spaces, control characters and bytes from 0x7f up fail here, whether char is signed or not.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; })) return std::nullopt;
  Uri uri;
  if (text == "*") return uri;
  if (text.front() == '/') {
    uri.rest = std::string(text);
    return uri;
  }
  auto scheme_end = text.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view scheme = text.substr(0, scheme_end);
    if (!valid_scheme(scheme)) return std::nullopt;
    uri.scheme = std::string(scheme);
    std::string_view after = text.substr(scheme_end + 3);
    auto authority_end = after.find_first_of("/?#");
    std::string_view authority = after.substr(0, authority_end);
    if (!parse_authority(authority, uri)) return std::nullopt;
    if (authority_end != std::string_view::npos) uri.rest = std::string(after.substr(authority_end));
    return uri;
  }
  // Authority form: "host:port" and nothing after it.
  if (text.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  if (!parse_authority(text, uri)) return std::nullopt;
  return uri;
}

bool allowed_origins(std::string_view origin, const RequestHead& head) {
  auto origin_uri = uri_from_header(origin);
  auto host_uri = uri_from_header(request_authority(head));
  if (!origin_uri || !host_uri) return false;
  return origin_uri->host == host_uri->host;
}

bool is_preflight(const RequestHead& head) {
  return head.method == "OPTIONS" && head.headers.contains("access-control-request-method");
}

std::optional<std::string> allowed_origin(const RequestHead& head) {
  if (auto origin = head.headers.get("origin"); origin && allowed_origins(*origin, head)) return std::string(*origin);
  return std::nullopt;
}

void add_cors_headers(std::optional<std::string> allowed, Response& response) {
  if (allowed) response.headers.set("access-control-allow-origin", std::move(*allowed));
  // Vary is added for a refused origin too, since the answer's headers depend on Origin and a
  // cache must not reuse one origin's answer for another.
  response.headers.add("vary", std::string(kCorsVary));
}

void add_cors_headers(const RequestHead& head, Response& response) { add_cors_headers(allowed_origin(head), response); }

Response preflight_response(const RequestHead& head) {
  // The status is 200 even for a refused origin; the browser then blocks the request because
  // access-control-allow-origin is absent.
  Response response = empty_response(200);
  add_cors_headers(head, response);
  response.headers.set("access-control-allow-methods", std::string(kCorsAllowMethods));
  response.headers.set("access-control-allow-headers", std::string(kCorsAllowHeaders));
  return response;
}

bool is_foreign_post(const RequestHead& head) {
  if (head.method != "POST") return false;
  auto origin = head.headers.get("origin");
  // Without an authority there is nothing to compare with: not refused.
  if (!origin || !request_authority(head)) return false;
  // An Origin or authority that is present but does not parse counts as foreign, as
  // allowed_origins returns false for it.
  return !allowed_origins(*origin, head);
}

}  // namespace vardel::hostwarden
