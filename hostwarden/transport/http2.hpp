#pragma once

// HTTP/2 over cleartext with prior knowledge (the client starts with the connection preface; no
// upgrade from HTTP/1.1), on libnghttp2's sans-I/O session: the bytes move through the loop's
// socket, and each stream is one Request to the same application as HTTP/1.1.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hostwarden/http.hpp"
#include "hostwarden/transport/server.hpp"

namespace vardel::hostwarden {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Streams a client may open at once on one connection; also the most handlers of one connection
// that run at once. A stream the client resets cancels its handler, which may take a few turns (or
// a child's end) to finish: while the connection's open streams and such ending handlers make the
// bound, a new stream is refused (the client may try it again). A handler whose answer went whole
// counts no more, so a client keeping the advertised number of streams in flight is never refused.
inline constexpr std::uint32_t kHttp2MaxStreams = 100;
// A stream's handler takes one place among its client's running handlers (ServerLimits::handlers)
// for each kHeadPlaceBytes its head began (its decoded size as SETTINGS_MAX_HEADER_LIST_SIZE counts
// it): a handler keeps its head while it runs, so the shares bound the heads too. A browser's head
// (a kilobyte or two) takes one place; one at the bound of kMaxHeadBytes (16 KiB) five, so that a
// full house of handlers holds at most total / 5 such heads (13 MiB with the default total).
inline constexpr std::size_t kHeadPlaceBytes = 4096;
constexpr std::uint64_t handler_places(std::size_t head_bytes) noexcept { return 1 + head_bytes / kHeadPlaceBytes; }
// Flow control: what a client may send ahead of the handlers, per stream and per connection. The
// windows open again only as handlers take the body, so the body queued for a connection's
// handlers never exceeds kHttp2ConnectionWindow. The windows bound one connection, not a client
// with many: queued bytes are taken from the client's share of buffered bodies as they arrive
// (ServerLimits::body_bytes; past it the stream's body is dropped and its handler answers 503),
// and move into the hold of a handler that collects its body whole as it takes them, so that
// each byte counts once. A route that reads no body queues none: its DATA is dropped as it comes.
inline constexpr std::int32_t kHttp2StreamWindow = 64 * 1024;
inline constexpr std::int32_t kHttp2ConnectionWindow = 256 * 1024;

// What the session shares with its connection. Each pointer shares the ownership of the object it
// points into (the connection, the server): the session's writer and its handlers may end turns
// after the connection's task (a cancellation at the drain bound ends that task at once), and must
// never reach a connection that is gone.
struct Http2Connection {
  std::shared_ptr<boost::asio::ip::tcp::socket> socket;
  // No stream open (the server closes idle connections at shutdown, and the longest idle ones when
  // connections run short).
  std::shared_ptr<bool> idle;
  std::shared_ptr<std::chrono::steady_clock::time_point> idle_since;
  std::shared_ptr<const bool> stopping;    // the server is shutting down: no new streams, end once idle
  std::shared_ptr<ClientAccount> account;  // what this client holds
  // The session puts here what the server calls when it starts shutting down.
  std::shared_ptr<std::function<void()>> on_stopping;
};

// Serves the connection until the client or the server ends it. `initial` holds the bytes read
// before (the preface and what followed it).
boost::asio::awaitable<void> serve_http2(
    Http2Connection connection, std::string initial, std::shared_ptr<const Handler> app,
    std::shared_ptr<const std::function<std::uint64_t(const RequestHead&)>> body_limit, ServerLimits limits);

}  // namespace vardel::hostwarden
