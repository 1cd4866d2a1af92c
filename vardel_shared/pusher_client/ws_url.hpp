#pragma once

// The parts of a ws:// or wss:// URL that opening a websocket needs. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardel::pusher_client {

struct WsUrl {
  bool tls = false;  // wss
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string host_header;  // host, or host:port when the port is not the scheme's default
  std::string target;       // path and query, at least "/"

  bool operator==(const WsUrl&) const = default;
};

// nullopt for another scheme, an empty host, a bad port, user information, a fragment or a
// character that cannot go into a request line (controls, blanks).
std::optional<WsUrl> parse_ws_url(std::string_view url);

}  // namespace vardel::pusher_client
