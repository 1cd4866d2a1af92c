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
#include "hostwarden/server.hpp"

namespace vardel::hostwarden {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Streams a client may open at once on one connection; also the most requests of one connection
// whose handlers run at once (a stream the client resets cancels its handler, and until that has
// ended, a new stream past the bound is refused).
inline constexpr std::uint32_t kHttp2MaxStreams = 100;
// Flow control: what a client may send ahead of the handlers, per stream and per connection. The
// windows open again only as handlers take the body, so a connection never holds more request
// body than kHttp2ConnectionWindow, however many streams it has.
inline constexpr std::int32_t kHttp2StreamWindow = 64 * 1024;
inline constexpr std::int32_t kHttp2ConnectionWindow = 256 * 1024;

// Streams of one connection whose answers hold a file open at once; the others wait for one of
// them to end. With the global bound on open files (static_files.hpp) this keeps what streams hold
// inside the descriptor budget of the connection cap: 100 streams of a connection that never lets
// an answer through would otherwise hold 100 descriptors.
inline constexpr std::size_t kHttp2FileStreams = 8;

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
  std::shared_ptr<const bool> stopping;  // the server is shutting down: no new streams, end once idle
};

// Serves the connection until the client or the server ends it. `initial` holds the bytes read
// before (the preface and what followed it).
boost::asio::awaitable<void> serve_http2(
    Http2Connection connection, std::string initial, std::shared_ptr<const Handler> app,
    std::shared_ptr<const std::function<std::uint64_t(const RequestHead&)>> body_limit, ServerLimits limits);

}  // namespace vardel::hostwarden
