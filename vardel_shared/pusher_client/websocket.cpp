#include "pusher_client/websocket.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "pusher_client/ws_url.hpp"

namespace vardel::pusher_client::detail {

std::string hex_preview(std::string_view bytes, std::size_t limit) {
  std::string out;
  const std::size_t n = std::min(bytes.size(), limit);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  if (bytes.size() > limit) out += " ...";
  return out;
}

std::string WsFrame::debug() const {
  switch (kind) {
    case Kind::Text:
      return fmt::format("Text({:?})", payload);
    case Kind::Binary:
      return fmt::format("Binary({} bytes: [{}])", payload.size(), hex_preview(payload));
    case Kind::Closed:
      return "Closed";
    case Kind::Error:
      return error.debug();
  }
  return "Frame";
}

std::expected<std::shared_ptr<WsConnection>, WebsocketFailure> make_websocket(
    const boost::asio::any_io_executor& executor, std::string_view url, WsSettings settings) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return std::unexpected(WebsocketFailure{"url", "url", 0, "not a usable ws:// or wss:// URL"});
  if (parsed->tls) return make_tls_connection(executor, std::move(*parsed), std::move(settings));
  return make_plain_connection(executor, std::move(*parsed), std::move(settings));
}

}  // namespace vardel::pusher_client::detail
