#pragma once

// Our RESP3 client over Boost.Asio: one connection, HELLO 3, pipelined requests answered in FIFO
// order, push frames kept apart from replies (client-tracking invalidations go to a bounded stream
// whose overflow shows up as a lag, never as a silent loss).
//
// The connection never reconnects: client tracking belongs to one connection, so after a lost
// connection every request fails and the invalidation stream closes; the program ends through its
// heartbeat (see parameter_store.hpp) and the service manager starts it again.

#include <chrono>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/broadcast.hpp"
#include "parameter_store/redis_url.hpp"
#include "parameter_store/resp3_parser.hpp"

namespace vardel::parameter_store::resp3 {

inline constexpr std::size_t kReadChunk = 64u << 10;  // bytes asked of one read
// Unparsed bytes the connection may hold: one largest token (a blob at the parser's limit) and a read.
inline constexpr std::size_t kMaxReadBuffer = kMaxBulkLength + kMaxLineLength + kReadChunk;
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{5000};
// A reply that takes longer than this means the server is stuck; the connection is then failed
// (with pipelining a late reply cannot be skipped, so a time-out always ends the connection).
inline constexpr std::chrono::milliseconds kDefaultResponseTimeout{5000};
inline constexpr std::size_t kDefaultPushCapacity = 512;

class ClientError {
 public:
  enum class Kind : std::uint8_t {
    InvalidUrl,  // the URL does not read
    Io,          // connect, read or write failed; connection lost
    Protocol,    // the server sent something that is not RESP3, or past our limits
    Response,    // the server answered with an error reply
    Type,        // a reply of another type than the caller needs (e.g. nil where text is needed)
    Timeout,     // connect or reply took too long
    Closed,      // the connection is closed (by us, or after a failure)
    Cancelled,   // the operation was given up
    Client,      // refused on our side before anything was sent
  };

  ClientError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // Display: server error replies and our own refusals as their text; the rest as "<kind>: <detail>".
  std::string to_string() const;
  static std::string_view kind_name(Kind kind) noexcept;

  bool operator==(const ClientError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

struct ClientOptions {
  Limits parser_limits{};
  std::size_t max_read_buffer = kMaxReadBuffer;
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  std::chrono::milliseconds response_timeout = kDefaultResponseTimeout;
  std::size_t push_capacity = kDefaultPushCapacity;
};

// One client-tracking invalidation: the keys, or none when the server dropped every key (a flush).
struct Invalidation {
  std::vector<std::string> keys;
  bool operator==(const Invalidation&) const = default;
};

class Connection;

// The invalidation stream: a broadcast of the pushes, keeping kDefaultPushCapacity of them for a
// slow receiver; one that falls further behind gets a Lagged result (and then the oldest kept),
// so a lost invalidation is always noticed. Closed when the connection ends.
using InvalidationReceiver = async::BroadcastReceiver<Invalidation>;

// A cheap handle; copies share the one connection, which closes when the last copy goes.
class Client {
 public:
  using Replies = std::vector<Value>;

  // Connects (TCP or Unix socket), then HELLO 3 (with AUTH when the URL has a password) or, for
  // RESP2, AUTH alone; SELECT when the URL names a database. Completes once the connection is ready.
  static boost::asio::awaitable<std::expected<Client, ClientError>> connect(RedisUrl url, ClientOptions options = {});
  static boost::asio::awaitable<std::expected<Client, ClientError>> connect(std::string url,
                                                                            ClientOptions options = {});

  // Sends `payload` (one or more encoded commands) and completes with exactly `replies` replies, in
  // order; error replies are values. Requests go out in the order they are started.
  boost::asio::awaitable<std::expected<Replies, ClientError>> execute(std::string payload, std::size_t replies) const;
  // One command, already encoded; an error reply becomes a Response error.
  boost::asio::awaitable<std::expected<Value, ClientError>> command_encoded(std::string payload) const;
  // One command from its words: client.command("GET", key). (Variadic rather than a braced list:
  // g++ 12 cannot keep an initializer_list's array alive across co_await.)
  template <typename... Args>
  boost::asio::awaitable<std::expected<Value, ClientError>> command(const Args&... args) const {
    const std::string_view words[] = {std::string_view(args)...};
    return command_encoded(encode_command(std::span<const std::string_view>(words)));
  }

  // A new receiver of client-tracking invalidations, starting after the newest one already sent.
  InvalidationReceiver subscribe() const;

  RespProtocol protocol() const noexcept;
  // The address without credentials, for logs ("redis://localhost:6379").
  const std::string& name() const noexcept;
  bool is_open() const noexcept;
  // Closes the connection: pending requests fail, the invalidation stream closes.
  void close() const;
  boost::asio::any_io_executor get_executor() const;

 private:
  struct Owner;
  explicit Client(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

}  // namespace vardel::parameter_store::resp3
