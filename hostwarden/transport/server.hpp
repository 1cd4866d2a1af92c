#pragma once

// The HTTP/1.1 server on the loop (Boost.Beast): accepts connections, reads each request's head,
// hands the request with a streamed body to the application, writes the answer, and shuts down
// gracefully: stop accepting, close idle keep-alive connections at once, let busy ones finish their
// request, and close what is still open after the drain bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "errors/io_error.hpp"
#include "hostwarden/http.hpp"
#include "hostwarden/transport/body_progress.hpp"
#include "hostwarden/transport/client_account.hpp"
#include "hostwarden/transport/http1_reader.hpp"

namespace vardel::hostwarden {

// Connections from one client address; past it, that address's longest idle one is closed.
inline constexpr std::size_t kMaxConnectionsPerAddress = 128;

struct ServerLimits {
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};      // the whole head of a request
  std::chrono::milliseconds progress_timeout{kSilenceBound};             // each body read and write
  std::chrono::milliseconds drain_bound{std::chrono::seconds(30)};       // open connections after shutdown
  std::chrono::milliseconds accept_pause{std::chrono::seconds(1)};       // after an accept failure
  // Connections taken from the listen queue in one loop turn beyond the first: a whole burst gets
  // into the account at once, while connections already open still have their turns between.
  std::size_t accepts_per_turn = 64;
  // How slowly a request body may come (see BodyProgress): each body_window of waiting for it must
  // bring body_window_bytes.
  std::chrono::milliseconds body_window{kBodyWindow};
  std::uint64_t body_window_bytes = kBodyWindowBytes;
  // How slowly a client may take an answer (AnswerPace, over both protocols): each answer_window
  // that a piece of it waits for the client must see answer_window_bytes go, else the answer ends
  // (HTTP/2: its stream is reset; HTTP/1.1: its connection is closed), and the file or handler it
  // held goes back to the client's account. A wait also ends at progress_timeout without progress.
  std::chrono::milliseconds answer_window{kBodyWindow};
  std::uint64_t answer_window_bytes = kBodyWindowBytes;
  // How long an HTTP/2 stream the server ended (a stream that gave way, or too slow for its pace)
  // may wait for its reset to be written. A reset that cannot be written is no end: past the bound
  // the connection's writer counts as stuck, and the connection ends with all it holds. What the
  // stream held (its file, its handler, its piece of answer) goes when it is ended; this bounds
  // what is left (the stream in the session, the connection).
  std::chrono::milliseconds reset_bound{std::chrono::seconds(2)};
  // What one client may hold (client_account.hpp). When a total is full, the address holding the
  // most gives way to a newcomer that would hold less (its oldest idle connection is closed, its
  // oldest answer's stream reset or connection closed, its newest command request refused): a
  // newcomer may claim up to its fair share, the total over the addresses holding some and at least
  // `minimum`, from the address holding the most while that one holds more than the newcomer will.
  // `minimum` bounds what a newcomer may claim, not what a holder keeps: past total / minimum
  // addresses, holders keep less.
  // Connections: a total of 0 is the connection cap; one address keeps at most
  // kMaxConnectionsPerAddress (past it, its own longest idle one is closed); a front end's parallel
  // connections always fit.
  Share connections{.per_connection = 1, .per_address = kMaxConnectionsPerAddress, .total = 0, .minimum = 8};
  // Open files: a connection's requests wait for one of its per_connection slots (HTTP/2 runs many
  // at once: 100 streams that never let an answer through would otherwise hold 100 descriptors);
  // past its address's share the request is answered 503 at once. A total of 0 is the connection
  // cap (one descriptor per connection beside its socket), an address's share of 0 a quarter of
  // the total; an address may claim up to 8 (a browser loading a page) from whichever address
  // holds more.
  Share files{.per_connection = 8, .per_address = 0, .total = 0, .minimum = 8};
  // Request bodies that handlers collect whole (JSON and text, up to 2 MiB each) and body bytes
  // queued for them, charged as they arrive: past a share the request is answered 503. When the
  // total is full, the address holding the most gives way with the body that has been coming
  // longest, else with its oldest whole one (its handler ends with it); a newcomer may claim up to
  // one body at its limit (the minimum) from whichever address holds more than it will. The total
  // is what bodies alone may make the service grow by; the connections, streams and handlers of a
  // full house hold some 20 MiB beside it, and the two together stay under 64 MiB however many
  // addresses share them.
  Share body_bytes{.per_connection = 4 * 1024 * 1024,
                   .per_address = 8 * 1024 * 1024,
                   .total = 32 * 1024 * 1024,
                   .minimum = 2 * 1024 * 1024};
  // Handlers running (each keeps its request head, up to 16 KiB, and its stream): past a share the
  // request is answered 503, or over HTTP/2 its stream refused. An address may keep ten connections
  // at the advertised 100 streams each; a handler counts until its answer has gone (HTTP/2: until
  // its stream closes; a reset stream's handler still ending counts until it has ended).
  Share handlers{.per_connection = kUnbounded, .per_address = 1024, .total = 4096, .minimum = 16};
  // Places in the command queue (systemctl, docker and findmnt; at most kMaxConcurrentCommands run
  // at once, and the slots go round the addresses that wait): past a share the request is answered
  // 503. An address alone in the queue may wait with as many commands as its handlers allow.
  Share commands{.per_connection = kUnbounded, .per_address = 64, .total = 2048, .minimum = 4, .lend_when_alone = true};
};

// The shares with their defaults resolved (the connection cap of this process).
ClientLedger::Shares resolved_shares(const ServerLimits& limits);

// Descriptors kept free of connections, for what requests open (files, the pipes of commands, the
// blocking pool's work, log files).
inline constexpr std::size_t kReservedDescriptors = 128;
// Most connections at once, whatever the descriptor limit.
inline constexpr std::size_t kMaxConnections = 1024;
// The cap on connections: half of what the descriptor limit leaves beside the reserve (each
// connection may hold a second descriptor, a file it serves), at most kMaxConnections.
std::size_t connection_cap();

// Send buffer of a socket that carries an event stream: a client that stops reading fills it in
// seconds, so the write deadline applies instead of the kernel absorbing megabytes for hours.
inline constexpr int kStreamSendBufferBytes = 16 * 1024;
void bound_send_buffer(int socket_fd);
bool is_event_stream(const Response& response);

// Bytes of an unread request body read and dropped before a connection closes, so that the client
// sees the answer rather than a reset.
inline constexpr std::uint64_t kLingerBytes = 8 * 1024 * 1024;

class HttpServer {
 public:
  using BodyLimit = std::function<std::uint64_t(const RequestHead&)>;

  // Binds and listens; a failure (the port in use) is the operating system's error. `memory_check`
  // replaces the check of free heap that follows a release (MemoryTrim; tests count the checks).
  static std::expected<std::unique_ptr<HttpServer>, utils::IoError> bind(boost::asio::any_io_executor executor,
                                                                         const std::string& address, std::uint16_t port,
                                                                         ServerLimits limits = {},
                                                                         std::function<void()> memory_check = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Serves until a graceful shutdown has drained every connection.
  boost::asio::awaitable<std::expected<void, utils::IoError>> serve(Handler app, BodyLimit body_limit);

  // Starts the graceful shutdown (on the loop thread).
  void begin_shutdown();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the connection tasks, which may end a few turns later
};

}  // namespace vardel::hostwarden
