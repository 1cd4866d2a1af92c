#include "pusher_client/ws_url.hpp"

#include <charconv>

#include "text/ascii.hpp"

namespace vardel::pusher_client {

std::optional<WsUrl> parse_ws_url(std::string_view url) {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // Refuses spaces, control characters and DEL: host and target go into the upgrade request,
    // where a line break would start a new header line.
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  WsUrl out;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, scheme_end);
  if (utils::ascii_iequals(scheme, "wss")) {
    out.tls = true;
  } else if (!utils::ascii_iequals(scheme, "ws")) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  const auto authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    // A bracket at index 1 means "[]", an empty host.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    // An IPv6 address without brackets fails: "fe80::1" leaves ":1" as the port, which is not a
    // number.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
  }
  const std::uint16_t default_port = out.tls ? 443 : 80;
  out.port = default_port;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The whole text must be digits, so "80a" fails, as do 0 and 65536.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  out.host_header = authority.front() == '[' ? "[" + out.host + "]" : out.host;
  // The port is named only when it is not the scheme's default: 443 is dropped for wss but kept
  // for ws.
  if (out.port != default_port) out.host_header += ":" + std::to_string(out.port);
  out.target = target.empty() ? "/" : std::string(target);
  // A query straight after the host needs a path before it: "?a=1" becomes "/?a=1".
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  return out;
}

}  // namespace vardel::pusher_client
