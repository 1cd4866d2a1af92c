#pragma once

// Our RESP3 client over Boost.Asio: one connection, HELLO 3, pipelined requests answered in FIFO
// order, push frames kept apart from replies (client-tracking invalidations go to a bounded stream
// whose overflow shows up as a lag, never as a silent loss).
//
// The connection never reconnects: client tracking belongs to one connection, so after a lost
// connection every request fails and the invalidation stream closes; the program ends through its
// heartbeat (see parameter_store.hpp) and the service manager starts it again.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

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

using Replies = std::vector<Value>;
using ExecuteResult = std::expected<Replies, ClientError>;
using CommandResult = std::expected<Value, ClientError>;
using SinkResult = std::expected<void, ClientError>;
using ExecuteHandler = boost::asio::any_completion_handler<void(ExecuteResult)>;
using CommandHandler = boost::asio::any_completion_handler<void(CommandResult)>;
using SinkHandler = boost::asio::any_completion_handler<void(SinkResult)>;

// One or more encoded commands. Kept inline when short, as almost every command of this system is,
// so that sending one costs no allocation of its own.
class Request {
 public:
  static constexpr std::size_t kInline = 112;

  Request() = default;
  // An encoded payload (encode_command, append_command).
  explicit Request(std::string payload) : size_(payload.size()), heap_(std::move(payload)) {}
  // One command from its words.
  explicit Request(std::span<const std::string_view> words) : size_(encoded_size(words)) {
    if (size_ > kInline) heap_.resize(size_);
    encode_command_into(size_ > kInline ? heap_.data() : inline_.data(), words);
  }
  template <std::size_t N>
  explicit Request(const std::array<std::string_view, N>& words)
      : Request(std::span<const std::string_view>(words.data(), N)) {}

  Request(const Request& other) : size_(other.size_), heap_(other.heap_) { copy_inline(other); }
  Request(Request&& other) noexcept : size_(other.size_), heap_(std::move(other.heap_)) {
    copy_inline(other);
    other.size_ = 0;
    other.heap_.clear();
  }
  Request& operator=(const Request& other) {
    if (this != &other) {
      size_ = other.size_;
      heap_ = other.heap_;
      copy_inline(other);
    }
    return *this;
  }
  Request& operator=(Request&& other) noexcept {
    if (this != &other) {
      size_ = other.size_;
      heap_ = std::move(other.heap_);
      copy_inline(other);
      other.size_ = 0;
      other.heap_.clear();
    }
    return *this;
  }
  ~Request() = default;

  std::string_view bytes() const noexcept {
    return heap_.empty() ? std::string_view(inline_.data(), size_) : std::string_view(heap_);
  }

 private:
  void copy_inline(const Request& other) noexcept {
    if (heap_.empty() && size_ > 0) std::memcpy(inline_.data(), other.inline_.data(), size_);
  }

  std::size_t size_ = 0;
  std::array<char, kInline> inline_;
  std::string heap_;  // the payload when it is not inline
};

// One reply as the connection read it, handed to a ReplySink: its type; the text of a string or an
// error (a view into the connection's read buffer, valid during the call only); the parsed tree when
// there is one (aggregates, and every reply that was not read in place), else null.
struct ReplyView {
  Type type = Type::Null;
  std::string_view text;
  const Value* value = nullptr;
};

// Takes the one reply of a request where it lies, so that a caller decoding it into its own type
// copies nothing. Called on the connection's executor before the request completes, never once the
// request was given up; it must not throw (catch, and keep the exception for the caller).
struct ReplySink {
  void (*read)(void* context, const ReplyView& reply) noexcept = nullptr;
  void* context = nullptr;
};

namespace detail {
// `direct`: the handler may be invoked straight from the connection's reader (it runs on the
// connection's executor), rather than posted.
void submit(const std::shared_ptr<Connection>& conn, const Request& request, std::size_t replies,
            ExecuteHandler handler, bool direct);
void submit(const std::shared_ptr<Connection>& conn, const Request& request, CommandHandler handler, bool direct);
void submit(const std::shared_ptr<Connection>& conn, const Request& request, ReplySink sink, SinkHandler handler,
            bool direct);
const boost::asio::any_io_executor& executor_of(const std::shared_ptr<Connection>& conn) noexcept;

template <typename Handler>
bool runs_on_connection(const Handler& handler, const std::shared_ptr<Connection>& conn) {
  const auto& ex = executor_of(conn);
  auto associated = boost::asio::get_associated_executor(handler, ex);
  if constexpr (std::is_same_v<decltype(associated), boost::asio::any_io_executor>) {
    return associated == ex;
  } else {
    return false;
  }
}

// Initiations of the request operations (they keep the connection alive until it answers).
class ExecuteInitiation {
 public:
  explicit ExecuteInitiation(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  template <typename Handler>
  void operator()(Handler&& handler, Request request, std::size_t replies) const {
    const bool direct = runs_on_connection(handler, conn_);
    submit(conn_, request, replies, ExecuteHandler(std::forward<Handler>(handler)), direct);
  }

 private:
  std::shared_ptr<Connection> conn_;
};

class CommandInitiation {
 public:
  explicit CommandInitiation(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  template <typename Handler>
  void operator()(Handler&& handler, Request request) const {
    const bool direct = runs_on_connection(handler, conn_);
    submit(conn_, request, CommandHandler(std::forward<Handler>(handler)), direct);
  }

 private:
  std::shared_ptr<Connection> conn_;
};

class SinkInitiation {
 public:
  explicit SinkInitiation(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  template <typename Handler>
  void operator()(Handler&& handler, Request request, ReplySink sink) const {
    const bool direct = runs_on_connection(handler, conn_);
    submit(conn_, request, sink, SinkHandler(std::forward<Handler>(handler)), direct);
  }

 private:
  std::shared_ptr<Connection> conn_;
};
}  // namespace detail

// A cheap handle; copies share the one connection, which closes when the last copy goes.
class Client {
 public:
  using Replies = resp3::Replies;

  // Connects (TCP or Unix socket), then HELLO 3 (with AUTH when the URL has a password) or, for
  // RESP2, AUTH alone; SELECT when the URL names a database. Completes once the connection is ready.
  static boost::asio::awaitable<std::expected<Client, ClientError>> connect(RedisUrl url, ClientOptions options = {});
  static boost::asio::awaitable<std::expected<Client, ClientError>> connect(std::string url,
                                                                            ClientOptions options = {});

  // Sends `payload` (one or more encoded commands) and completes with exactly `replies` replies, in
  // order; error replies are values. Requests go out in the order they are started; everything
  // started before the loop next runs goes out in one write.
  template <typename Token = boost::asio::use_awaitable_t<>>
  auto async_execute(std::string payload, std::size_t replies, Token&& token = {}) const {
    return boost::asio::async_initiate<Token, void(ExecuteResult)>(detail::ExecuteInitiation(connection()), token,
                                                                   Request(std::move(payload)), replies);
  }
  // One encoded command; an error reply becomes a Response error.
  template <typename Token = boost::asio::use_awaitable_t<>>
  auto async_command(std::string payload, Token&& token = {}) const {
    return async_command(Request(std::move(payload)), std::forward<Token>(token));
  }
  template <typename Token = boost::asio::use_awaitable_t<>>
  auto async_command(Request request, Token&& token = {}) const {
    return boost::asio::async_initiate<Token, void(CommandResult)>(detail::CommandInitiation(connection()), token,
                                                                   std::move(request));
  }
  // One command whose reply goes to `sink` (which decodes it where it lies); completes once the
  // sink has it, or with the error that kept the reply from coming (an error reply goes to the sink).
  template <typename Token = boost::asio::use_awaitable_t<>>
  auto async_command(Request request, ReplySink sink, Token&& token = {}) const {
    return boost::asio::async_initiate<Token, void(SinkResult)>(detail::SinkInitiation(connection()), token,
                                                                std::move(request), sink);
  }

  boost::asio::awaitable<ExecuteResult> execute(std::string payload, std::size_t replies) const {
    return async_execute(std::move(payload), replies);
  }
  boost::asio::awaitable<CommandResult> command_encoded(std::string payload) const {
    return async_command(std::move(payload));
  }
  // One command from its words: client.command("GET", key). The words are encoded at once, so they
  // need not outlive the call.
  template <typename... Args>
  boost::asio::awaitable<CommandResult> command(const Args&... args) const {
    return async_command(Request(std::array<std::string_view, sizeof...(Args)>{std::string_view(args)...}));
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
  const std::shared_ptr<Connection>& connection() const noexcept;
  std::shared_ptr<Owner> owner_;
};

}  // namespace vardel::parameter_store::resp3
