#include "parameter_store/resp3_client.hpp"

#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "reloadable_log/log.hpp"

namespace vardel::parameter_store::resp3 {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {
constexpr std::string_view kTarget = "parameter_store::resp3";
using Result = std::expected<Client::Replies, ClientError>;
using Handler = asio::any_completion_handler<void(Result)>;
using Clock = std::chrono::steady_clock;

std::string io_text(const error_code& ec) { return ec.message(); }
}  // namespace

std::string_view ClientError::kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::InvalidUrl: return "Invalid URL";
    case Kind::Io: return "I/O error";
    case Kind::Protocol: return "Protocol error";
    case Kind::Response: return "Response error";
    case Kind::Type: return "Response type error";
    case Kind::Timeout: return "Timed out";
    case Kind::Closed: return "Connection closed";
    case Kind::Cancelled: return "Cancelled";
    case Kind::Client: return "Client error";
  }
  return "Error";
}

std::string ClientError::to_string() const {
  switch (kind_) {
    case Kind::Response:
    case Kind::Cancelled:
    case Kind::Client: return detail_;
    default: return fmt::format("{}: {}", kind_name(kind_), detail_);
  }
}

// The connection's state, shared by the client handles (through Client::Owner) and by its own I/O
// loop, which holds a reference so that it can never outlive what it works on.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, RedisUrl url, ClientOptions options)
      : ex_(ex),
        url_(std::move(url)),
        name_(url_.display()),
        options_(options),
        parser_(options.parser_limits),
        tcp_(ex),
        unix_(ex),
        wake_(ex),
        watchdog_(ex),
        invalidations_(async::make_broadcast<Invalidation>(options.push_capacity).first) {}

  asio::awaitable<std::expected<void, ClientError>> open();
  void start() { asio::co_spawn(ex_, run(shared_from_this()), asio::detached); }
  asio::awaitable<std::expected<void, ClientError>> handshake();

  void submit(std::string payload, std::size_t replies, Handler handler);
  void close(ClientError why);

  bool is_open() const noexcept { return !closed_; }
  const std::string& name() const noexcept { return name_; }
  RespProtocol protocol() const noexcept { return protocol_; }
  asio::any_io_executor executor() const { return ex_; }

  InvalidationReceiver subscribe() const { return invalidations_->subscribe(); }

 private:
  struct Pending {
    std::size_t remaining = 0;
    Client::Replies replies;
    std::optional<Handler> handler;  // empty once the caller gave up (the reply is then dropped)
    Clock::time_point sent;
    std::uint64_t id = 0;
  };

  static asio::awaitable<void> run(std::shared_ptr<Connection> self);
  asio::awaitable<ClientError> reader();
  asio::awaitable<ClientError> writer();
  asio::awaitable<ClientError> watchdog();
  std::optional<ClientError> dispatch(Value value);
  void finish(Pending& p, Result result);
  void route_push(Value&& value);
  void abandon(std::uint64_t id);

  template <typename Buffers>
  auto async_write_some_(const Buffers& b) {
    return url_.transport == RedisUrl::Transport::Unix
               ? asio::async_write(unix_, b, asio::as_tuple(asio::use_awaitable))
               : asio::async_write(tcp_, b, asio::as_tuple(asio::use_awaitable));
  }

  asio::any_io_executor ex_;
  RedisUrl url_;
  std::string name_;
  ClientOptions options_;
  Parser parser_;
  asio::ip::tcp::socket tcp_;
  asio::local::stream_protocol::socket unix_;
  asio::steady_timer wake_;      // the writer sleeps on it; cancel() wakes it
  asio::steady_timer watchdog_;  // reply time-out
  bool writer_idle_ = false;
  bool watchdog_idle_ = true;
  std::string wbuf_;
  std::deque<Pending> pending_;
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
  std::optional<ClientError> close_reason_;
  RespProtocol protocol_ = RespProtocol::Resp3;
  // Reset when the connection closes, which closes the stream for every receiver.
  std::optional<async::BroadcastSender<Invalidation>> invalidations_;
};

// The initiation of a request: hands it to the connection.
struct SubmitOp {
  Connection* conn;
  template <typename CompletionHandler>
  void operator()(CompletionHandler&& handler, std::string payload, std::size_t replies) const {
    conn->submit(std::move(payload), replies, Handler(std::forward<CompletionHandler>(handler)));
  }
};

asio::awaitable<std::expected<void, ClientError>> Connection::open() {
  auto timer = asio::steady_timer(ex_, options_.connect_timeout);
  auto timeout = [](asio::steady_timer& t) -> asio::awaitable<void> {
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  if (url_.transport == RedisUrl::Transport::Unix) {
    auto connect = [](asio::local::stream_protocol::socket& s, std::string path) -> asio::awaitable<error_code> {
      auto [ec] = co_await s.async_connect(asio::local::stream_protocol::endpoint(path),
                                           asio::as_tuple(asio::use_awaitable));
      co_return ec;
    };
    auto r = co_await (connect(unix_, url_.socket_path) || timeout(timer));
    if (r.index() == 1) co_return std::unexpected(ClientError(ClientError::Kind::Timeout, "connect to " + name_));
    if (auto ec = std::get<0>(r)) {
      co_return std::unexpected(ClientError(ClientError::Kind::Io, fmt::format("{}: {}", name_, io_text(ec))));
    }
    co_return std::expected<void, ClientError>{};
  }
  auto connect = [](asio::ip::tcp::socket& s, std::string host, std::uint16_t port) -> asio::awaitable<error_code> {
    asio::ip::tcp::resolver resolver(s.get_executor());
    auto [ec, endpoints] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    auto [ec2, ep] = co_await asio::async_connect(s, endpoints, asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return ec2;
    error_code ignored;
    s.set_option(asio::ip::tcp::no_delay(true), ignored);
    s.set_option(asio::socket_base::keep_alive(true), ignored);
    co_return error_code{};
  };
  auto r = co_await (connect(tcp_, url_.host, url_.port) || timeout(timer));
  if (r.index() == 1) co_return std::unexpected(ClientError(ClientError::Kind::Timeout, "connect to " + name_));
  if (auto ec = std::get<0>(r)) {
    co_return std::unexpected(ClientError(ClientError::Kind::Io, fmt::format("{}: {}", name_, io_text(ec))));
  }
  co_return std::expected<void, ClientError>{};
}

void Connection::submit(std::string payload, std::size_t replies, Handler handler) {
  if (closed_) {
    auto why = close_reason_.value_or(ClientError(ClientError::Kind::Closed, "connection closed"));
    asio::post(ex_, asio::append(std::move(handler), Result(std::unexpected(std::move(why)))));
    return;
  }
  if (replies == 0) {
    asio::post(ex_, asio::append(std::move(handler), Result(Client::Replies{})));
    return;
  }
  wbuf_ += payload;
  Pending& p = pending_.emplace_back();
  p.remaining = replies;
  if (replies > 1) p.replies.reserve(replies);
  p.sent = Clock::now();
  p.handler.emplace(std::move(handler));
  p.id = ++next_id_;
  // A caller that gives up (its task is cancelled) gets its answer at once; the reply still has
  // to be read off the wire in order, and is then dropped.
  auto slot = asio::get_associated_cancellation_slot(*p.handler);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id = p.id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->abandon(id);
    });
  }
  if (writer_idle_) {
    writer_idle_ = false;
    wake_.cancel();
  }
  if (watchdog_idle_) {
    watchdog_idle_ = false;
    watchdog_.cancel();
  }
}

void Connection::abandon(std::uint64_t id) {
  for (auto& p : pending_) {
    if (p.id != id) continue;
    if (!p.handler) return;
    // Not from inside the slot's own handler: the slot is left as it is and the next operation of
    // the cancelled coroutine replaces its handler.
    Handler h = std::move(*p.handler);
    p.handler.reset();
    p.replies.clear();
    asio::post(ex_, asio::append(std::move(h), Result(std::unexpected(
                                                 ClientError(ClientError::Kind::Cancelled, "request cancelled")))));
    return;
  }
}

void Connection::finish(Pending& p, Result result) {
  if (!p.handler) return;
  Handler h = std::move(*p.handler);
  p.handler.reset();
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.clear();
  asio::post(ex_, asio::append(std::move(h), std::move(result)));
}

void Connection::close(ClientError why) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = why;
  error_code ignored;
  if (url_.transport == RedisUrl::Transport::Unix) {
    unix_.shutdown(asio::socket_base::shutdown_both, ignored);
    unix_.close(ignored);
  } else {
    tcp_.shutdown(asio::socket_base::shutdown_both, ignored);
    tcp_.close(ignored);
  }
  wake_.cancel();
  watchdog_.cancel();
  while (!pending_.empty()) {
    finish(pending_.front(), std::unexpected(why));
    pending_.pop_front();
  }
  wbuf_.clear();
  invalidations_.reset();
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
  ClientError why(ClientError::Kind::Closed, "connection closed");
  try {
    auto r = co_await (self->reader() || self->writer() || self->watchdog());
    std::visit([&](ClientError& e) { why = std::move(e); }, r);
  } catch (const std::exception& e) {
    why = ClientError(ClientError::Kind::Closed, e.what());
  }
  if (self->is_open()) LOG_DEBUG(kTarget, "{}: connection ends: {}", self->name_, why.to_string());
  self->close(std::move(why));
}

void Connection::route_push(Value&& value) {
  // Client tracking: ["invalidate", [key, ...]] or ["invalidate", nil] after a flush.
  if (value.elements.size() == 2 && value.elements[0].is_text() && value.elements[0].text == "invalidate") {
    Invalidation inv;
    const Value& keys = value.elements[1];
    if (keys.is_aggregate()) {
      inv.keys.reserve(keys.elements.size());
      for (const auto& k : keys.elements) {
        if (k.is_text()) inv.keys.push_back(k.text);
      }
    }
    if (invalidations_) invalidations_->send(std::move(inv));
    return;
  }
  LOG_DEBUG(kTarget, "{}: push message ignored: {}", name_, describe(value));
}

std::optional<ClientError> Connection::dispatch(Value value) {
  if (value.type == Type::Push) {
    route_push(std::move(value));
    return std::nullopt;
  }
  if (pending_.empty()) {
    return ClientError(ClientError::Kind::Protocol, "reply without a request: " + describe(value));
  }
  Pending& p = pending_.front();
  if (p.handler) p.replies.push_back(std::move(value));
  if (--p.remaining == 0) {
    finish(p, std::move(p.replies));
    pending_.pop_front();
  }
  return std::nullopt;
}

asio::awaitable<ClientError> Connection::reader() {
  std::string buf;
  std::size_t start = 0;  // unparsed bytes are buf[start, size)
  for (;;) {
    // Drain every complete value.
    while (start < buf.size()) {
      std::size_t used = 0;
      auto r = parser_.parse(std::string_view(buf).substr(start), used);
      start += used;
      if (!r) co_return ClientError(ClientError::Kind::Protocol, r.error().message());
      if (!*r) break;
      if (auto err = dispatch(std::move(**r))) co_return *err;
    }
    if (start == buf.size()) {
      buf.clear();
      start = 0;
    } else if (start > 0 && start >= buf.size() / 2) {
      buf.erase(0, start);
      start = 0;
    }
    if (buf.size() - start > options_.max_read_buffer) {
      co_return ClientError(ClientError::Kind::Protocol, "read buffer limit exceeded");
    }
    const std::size_t old = buf.size();
    buf.resize(old + kReadChunk);
    auto target = asio::buffer(buf.data() + old, kReadChunk);
    auto [ec, n] = url_.transport == RedisUrl::Transport::Unix
                       ? co_await unix_.async_read_some(target, asio::as_tuple(asio::use_awaitable))
                       : co_await tcp_.async_read_some(target, asio::as_tuple(asio::use_awaitable));
    buf.resize(old + n);
    if (ec == asio::error::eof) co_return ClientError(ClientError::Kind::Io, "connection closed by the server");
    if (ec) co_return ClientError(ClientError::Kind::Io, io_text(ec));
  }
}

asio::awaitable<ClientError> Connection::writer() {
  std::string out;
  for (;;) {
    if (wbuf_.empty()) {
      writer_idle_ = true;
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      writer_idle_ = false;
      if (closed_) co_return ClientError(ClientError::Kind::Closed, "connection closed");
      continue;
    }
    out.clear();
    out.swap(wbuf_);  // everything queued so far goes out in one write
    auto [ec, n] = co_await async_write_some_(asio::buffer(out));
    if (ec) co_return ClientError(ClientError::Kind::Io, io_text(ec));
    if (out.capacity() > (1u << 20)) std::string().swap(out);
  }
}

asio::awaitable<ClientError> Connection::watchdog() {
  // Sleeps while nothing is pending; otherwise wakes when the oldest request would be overdue.
  for (;;) {
    if (pending_.empty()) {
      watchdog_idle_ = true;
      watchdog_.expires_at(asio::steady_timer::time_point::max());
    } else {
      watchdog_idle_ = false;
      const auto due = pending_.front().sent + options_.response_timeout;
      if (Clock::now() >= due) {
        co_return ClientError(ClientError::Kind::Timeout,
                              fmt::format("no reply within {} ms", options_.response_timeout.count()));
      }
      watchdog_.expires_at(due);
    }
    co_await watchdog_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return ClientError(ClientError::Kind::Closed, "connection closed");
  }
}

asio::awaitable<std::expected<void, ClientError>> Connection::handshake() {
  auto exec = [](Connection* c, std::string payload) -> asio::awaitable<Result> {
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
        SubmitOp{c}, asio::use_awaitable, std::move(payload), std::size_t{1});
    co_return result;
  };
  Connection* self = this;  // Client::connect holds the connection while this runs
  auto failed = [](const Result& r, std::string_view what) -> std::optional<ClientError> {
    if (!r) return r.error();
    if (r->front().is_error()) {
      return ClientError(ClientError::Kind::Response, fmt::format("{}: {}", what, r->front().text));
    }
    return std::nullopt;
  };
  protocol_ = url_.protocol;
  if (url_.protocol == RespProtocol::Resp3) {
    std::string payload;
    if (url_.password) {
      const std::string user = url_.username.value_or("default");
      payload = encode_command({"HELLO", "3", "AUTH", user, *url_.password});
    } else {
      payload = encode_command({"HELLO", "3"});
    }
    auto r = co_await exec(self, std::move(payload));
    if (auto e = failed(r, "HELLO")) co_return std::unexpected(*e);
    const Value& hello = r->front();
    const Value* proto = hello.find("proto");
    if (proto == nullptr || proto->type != Type::Integer || proto->integer != 3) {
      co_return std::unexpected(
          ClientError(ClientError::Kind::Protocol, "server did not switch to RESP3: " + describe(hello)));
    }
  } else if (url_.password) {
    std::string payload = url_.username ? encode_command({"AUTH", *url_.username, *url_.password})
                                        : encode_command({"AUTH", *url_.password});
    auto r = co_await exec(self, std::move(payload));
    if (auto e = failed(r, "AUTH")) co_return std::unexpected(*e);
  }
  if (url_.db != 0) {
    std::string payload = encode_command({"SELECT", std::to_string(url_.db)});
    auto r = co_await exec(self, std::move(payload));
    if (auto e = failed(r, "SELECT")) co_return std::unexpected(*e);
  }
  co_return std::expected<void, ClientError>{};
}

// ---------------------------------------------------------------------------------------------------

struct Client::Owner {
  std::shared_ptr<Connection> conn;
  ~Owner() { conn->close(ClientError(ClientError::Kind::Closed, "client dropped")); }
};

asio::awaitable<std::expected<Client, ClientError>> Client::connect(std::string url, ClientOptions options) {
  auto parsed = parse_redis_url(url);
  if (!parsed) co_return std::unexpected(ClientError(ClientError::Kind::InvalidUrl, parsed.error()));
  co_return co_await connect(std::move(*parsed), options);
}

asio::awaitable<std::expected<Client, ClientError>> Client::connect(RedisUrl url, ClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(ex, std::move(url), options);
  auto owner = std::make_shared<Owner>(conn);
  if (auto r = co_await conn->open(); !r) {
    conn->close(r.error());
    co_return std::unexpected(r.error());
  }
  conn->start();
  if (auto r = co_await conn->handshake(); !r) {
    conn->close(r.error());
    co_return std::unexpected(r.error());
  }
  co_return Client(std::move(owner));
}

asio::awaitable<std::expected<Client::Replies, ClientError>> Client::execute(std::string payload,
                                                                            std::size_t replies) const {
  // The frame keeps the connection alive; the operation itself only carries a plain pointer
  // (g++ 12 may destroy temporaries of a co_await expression twice, so they must own nothing).
  auto keep = owner_;
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      SubmitOp{keep->conn.get()}, asio::use_awaitable, std::move(payload), replies);
  co_return result;
}

asio::awaitable<std::expected<Value, ClientError>> Client::command_encoded(std::string payload) const {
  auto r = co_await execute(std::move(payload), 1);
  if (!r) co_return std::unexpected(std::move(r.error()));
  Value& v = r->front();
  if (v.is_error()) co_return std::unexpected(ClientError(ClientError::Kind::Response, std::move(v.text)));
  co_return std::move(v);
}

InvalidationReceiver Client::subscribe() const {
  // After close the stream is gone: a receiver of a fresh, already closed stream reports Closed.
  if (!owner_->conn->is_open()) {
    auto [tx, rx] = async::make_broadcast<Invalidation>(1);
    return std::move(rx);
  }
  return owner_->conn->subscribe();
}

RespProtocol Client::protocol() const noexcept { return owner_->conn->protocol(); }
const std::string& Client::name() const noexcept { return owner_->conn->name(); }
bool Client::is_open() const noexcept { return owner_->conn->is_open(); }
void Client::close() const { owner_->conn->close(ClientError(ClientError::Kind::Closed, "closed by the client")); }
asio::any_io_executor Client::get_executor() const { return owner_->conn->executor(); }

}  // namespace vardel::parameter_store::resp3
