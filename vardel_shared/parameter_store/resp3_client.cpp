#include "parameter_store/resp3_client.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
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

#include "reloadable_log/log.hpp"

namespace vardel::parameter_store::resp3 {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {
constexpr std::string_view kTarget = "parameter_store::resp3";
using Clock = std::chrono::steady_clock;

std::string io_text(const error_code& ec) { return ec.message(); }

// The bytes read and not yet parsed. Grows as a large reply needs it; never zero-fills.
class ReadBuffer {
 public:
  std::string_view unread() const noexcept { return {data_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) noexcept {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for at least `want` more bytes.
  asio::mutable_buffer prepare(std::size_t want) {
    if (capacity_ - end_ < want && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < want) {
      const std::size_t grown = std::max(capacity_ * 2, end_ + want);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (end_ > 0) std::memcpy(bigger.get(), data_.get(), end_);
      data_ = std::move(bigger);
      capacity_ = grown;
    }
    return asio::buffer(data_.get() + end_, capacity_ - end_);
  }
  void commit(std::size_t n) noexcept { end_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};
}  // namespace

std::string_view ClientError::kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::InvalidUrl:
      return "Invalid URL";
    case Kind::Io:
      return "I/O error";
    case Kind::Protocol:
      return "Protocol error";
    case Kind::Response:
      return "Response error";
    case Kind::Type:
      return "Response type error";
    case Kind::Timeout:
      return "Timed out";
    case Kind::Closed:
      return "Connection closed";
    case Kind::Cancelled:
      return "Cancelled";
    case Kind::Client:
      return "Client error";
  }
  return "Error";
}

std::string ClientError::to_string() const {
  switch (kind_) {
    case Kind::Response:
    case Kind::Cancelled:
    case Kind::Client:
      return detail_;
    default:
      return fmt::format("{}: {}", kind_name(kind_), detail_);
  }
}

// The requests awaiting replies, oldest first, in a ring that keeps its slots, so that a steady flow
// of requests allocates nothing. A slot is reset (T::reset) when its request leaves.
template <class T>
class Ring {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  T& front() noexcept { return slots_[head_]; }
  T& back() noexcept { return (*this)[size_ - 1]; }
  T& operator[](std::size_t i) noexcept { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  T& emplace_back() {
    if (size_ == slots_.size()) grow();
    ++size_;
    return back();
  }
  void pop_front() noexcept {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

 private:
  void grow() {
    std::vector<T> bigger(std::max<std::size_t>(16, slots_.size() * 2));  // a power of two
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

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
        watchdog_(ex),
        invalidations_(async::make_broadcast<Invalidation>(options.push_capacity).first) {}

  asio::awaitable<std::expected<void, ClientError>> open();
  void start() { asio::co_spawn(ex_, run(shared_from_this()), asio::detached); }
  asio::awaitable<std::expected<void, ClientError>> handshake();

  // A request of `replies` replies (ExecuteHandler), of one reply (CommandHandler), or of one reply
  // read by a sink (SinkHandler). `direct`: the handler runs on our executor.
  template <typename H>
  void submit(const Request& request, std::size_t replies, H handler, bool direct, ReplySink sink = {});
  void close(ClientError why);

  bool is_open() const noexcept { return !closed_; }
  const std::string& name() const noexcept { return name_; }
  RespProtocol protocol() const noexcept { return protocol_; }
  const asio::any_io_executor& executor() const noexcept { return ex_; }

  InvalidationReceiver subscribe() const { return invalidations_->subscribe(); }

 private:
  struct Pending {
    std::size_t remaining = 0;
    Replies replies;  // ExecuteHandler only
    // Empty once answered or given up (a late reply is then read and dropped).
    std::variant<std::monostate, ExecuteHandler, CommandHandler, SinkHandler> handler;
    ReplySink sink;            // SinkHandler only; cleared when given up
    Clock::time_point sent{};  // when it was handed to the socket; unset until then
    std::uint64_t id = 0;      // consecutive: the position in pending_ follows from it
    bool direct = false;       // the handler may run straight from the reader

    void reset() noexcept {
      remaining = 0;
      if (replies.capacity() > 0) replies = Replies{};  // a slot keeps no memory of its own
      handler.emplace<std::monostate>();
      sink = {};
      sent = {};
      id = 0;
      direct = false;
    }
  };

  static asio::awaitable<void> run(std::shared_ptr<Connection> self);
  asio::awaitable<ClientError> reader();
  std::optional<ClientError> drain(ReadBuffer& buf);
  std::optional<ClientError> deliver(const ReplyView& view, Value* value);
  void schedule_flush();
  void flush();
  void stamp_unsent();
  asio::awaitable<ClientError> watchdog();
  void finish_with_error(Pending& p, const ClientError& error);
  template <typename H, typename R>
  void complete(H handler, R result, bool from_reader);
  void route_push(Value&& value);
  void abandon(std::uint64_t id);

  asio::any_io_executor ex_;
  RedisUrl url_;
  std::string name_;
  ClientOptions options_;
  Parser parser_;
  asio::ip::tcp::socket tcp_;
  asio::local::stream_protocol::socket unix_;
  asio::steady_timer watchdog_;  // reply time-out
  bool flush_scheduled_ = false;
  bool writing_ = false;      // an asynchronous write of out_ is in flight
  bool dispatching_ = false;  // the reader is handing out replies, and writes what they bring after
  std::string out_;
  bool watchdog_idle_ = true;
  std::string wbuf_;
  Ring<Pending> pending_;
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
  std::optional<ClientError> close_reason_;
  RespProtocol protocol_ = RespProtocol::Resp3;
  // Reset when the connection closes, which closes the stream for every receiver.
  std::optional<async::BroadcastSender<Invalidation>> invalidations_;
};

asio::awaitable<std::expected<void, ClientError>> Connection::open() {
  auto timer = asio::steady_timer(ex_, options_.connect_timeout);
  auto timeout = [](asio::steady_timer& t) -> asio::awaitable<void> {
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  if (url_.transport == RedisUrl::Transport::Unix) {
    auto connect = [](asio::local::stream_protocol::socket& s, std::string path) -> asio::awaitable<error_code> {
      auto [ec] =
          co_await s.async_connect(asio::local::stream_protocol::endpoint(path), asio::as_tuple(asio::use_awaitable));
      co_return ec;
    };
    auto r = co_await (connect(unix_, url_.socket_path) || timeout(timer));
    if (r.index() == 1) co_return std::unexpected(ClientError(ClientError::Kind::Timeout, "connect to " + name_));
    if (auto ec = std::get<0>(r)) {
      co_return std::unexpected(ClientError(ClientError::Kind::Io, fmt::format("{}: {}", name_, io_text(ec))));
    }
    error_code ignored;
    unix_.non_blocking(true, ignored);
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
    s.non_blocking(true, ignored);
    co_return error_code{};
  };
  auto r = co_await (connect(tcp_, url_.host, url_.port) || timeout(timer));
  if (r.index() == 1) co_return std::unexpected(ClientError(ClientError::Kind::Timeout, "connect to " + name_));
  if (auto ec = std::get<0>(r)) {
    co_return std::unexpected(ClientError(ClientError::Kind::Io, fmt::format("{}: {}", name_, io_text(ec))));
  }
  co_return std::expected<void, ClientError>{};
}

template <typename H, typename R>
void Connection::complete(H handler, R result, bool from_reader) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  if (!from_reader) {
    asio::post(ex_, asio::append(std::move(handler), std::move(result)));
    return;
  }
  // The reader runs on the handler's executor: the waiting coroutine resumes here and now, without
  // another trip through the scheduler. What its completion throws still leaves the loop's run().
  try {
    std::move(handler)(std::move(result));
  } catch (...) {
    asio::post(ex_, [error = std::current_exception()] { std::rethrow_exception(error); });
  }
}

template <typename H>
void Connection::submit(const Request& request, std::size_t replies, H handler, bool direct, ReplySink sink) {
  using R = std::conditional_t<std::is_same_v<H, ExecuteHandler>, ExecuteResult,
                               std::conditional_t<std::is_same_v<H, CommandHandler>, CommandResult, SinkResult>>;
  if (closed_) {
    auto why = close_reason_.value_or(ClientError(ClientError::Kind::Closed, "connection closed"));
    asio::post(ex_, asio::append(std::move(handler), R(std::unexpected(std::move(why)))));
    return;
  }
  if constexpr (std::is_same_v<H, ExecuteHandler>) {
    if (replies == 0) {
      asio::post(ex_, asio::append(std::move(handler), R(Replies{})));
      return;
    }
  }
  wbuf_ += request.bytes();
  Pending& p = pending_.emplace_back();
  p.remaining = replies;
  if constexpr (std::is_same_v<H, ExecuteHandler>) {
    if (replies > 1) p.replies.reserve(replies);
  }
  p.id = ++next_id_;
  p.direct = direct;
  p.sink = sink;
  // A caller that gives up (its task is cancelled) gets its answer at once; the reply still has
  // to be read off the wire in order, and is then dropped.
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id = p.id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->abandon(id);
    });
  }
  p.handler.template emplace<H>(std::move(handler));
  // While the reader hands out replies it writes, after them, whatever their callers sent next.
  if (!dispatching_) schedule_flush();
  if (watchdog_idle_) {
    watchdog_idle_ = false;
    watchdog_.cancel();
  }
}

void Connection::abandon(std::uint64_t id) {
  if (pending_.empty() || id < pending_.front().id || id - pending_.front().id >= pending_.size()) return;
  Pending& p = pending_[id - pending_.front().id];
  if (p.id != id) return;
  // Not from inside the slot's own handler: the slot is left as it is and the next operation of
  // the cancelled coroutine replaces its handler.
  const ClientError cancelled(ClientError::Kind::Cancelled, "request cancelled");
  if (auto* h = std::get_if<ExecuteHandler>(&p.handler)) {
    asio::post(ex_, asio::append(std::move(*h), ExecuteResult(std::unexpected(cancelled))));
  } else if (auto* c = std::get_if<CommandHandler>(&p.handler)) {
    asio::post(ex_, asio::append(std::move(*c), CommandResult(std::unexpected(cancelled))));
  } else if (auto* k = std::get_if<SinkHandler>(&p.handler)) {
    asio::post(ex_, asio::append(std::move(*k), SinkResult(std::unexpected(cancelled))));
  }
  p.handler.emplace<std::monostate>();
  p.replies.clear();
  p.sink = {};  // what it pointed at goes with the caller
}

void Connection::finish_with_error(Pending& p, const ClientError& error) {
  if (auto* h = std::get_if<ExecuteHandler>(&p.handler)) {
    complete(std::move(*h), ExecuteResult(std::unexpected(error)), false);
  } else if (auto* c = std::get_if<CommandHandler>(&p.handler)) {
    complete(std::move(*c), CommandResult(std::unexpected(error)), false);
  } else if (auto* k = std::get_if<SinkHandler>(&p.handler)) {
    complete(std::move(*k), SinkResult(std::unexpected(error)), false);
  }
  p.handler.emplace<std::monostate>();
  p.sink = {};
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
  watchdog_.cancel();
  while (!pending_.empty()) {
    finish_with_error(pending_.front(), why);
    pending_.pop_front();
  }
  wbuf_.clear();
  invalidations_.reset();
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
  ClientError why(ClientError::Kind::Closed, "connection closed");
  try {
    auto r = co_await (self->reader() || self->watchdog());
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

namespace {
Value owned_value(const ReplyView& view) {
  Value v;
  v.type = view.type;
  v.text.assign(view.text);
  return v;
}
}  // namespace

std::optional<ClientError> Connection::deliver(const ReplyView& view, Value* value) {
  // A request sent by a caller resumed while this read is handed out cannot be answered by it.
  if (pending_.empty() || pending_.front().sent == Clock::time_point{}) {
    return ClientError(ClientError::Kind::Protocol,
                       "reply without a request: " + describe(value ? *value : owned_value(view)));
  }
  // The request leaves the queue before its caller resumes: that caller may send, cancel or close.
  Pending& p = pending_.front();
  const bool direct = p.direct;
  if (auto* c = std::get_if<CommandHandler>(&p.handler)) {
    CommandHandler handler = std::move(*c);
    pending_.pop_front();
    if (view.type == Type::SimpleError || view.type == Type::BlobError) {
      complete(std::move(handler),
               CommandResult(std::unexpected(
                   ClientError(ClientError::Kind::Response, value ? std::move(value->text) : std::string(view.text)))),
               direct);
    } else {
      complete(std::move(handler), CommandResult(value ? std::move(*value) : owned_value(view)), direct);
    }
    return std::nullopt;
  }
  if (auto* k = std::get_if<SinkHandler>(&p.handler)) {
    SinkHandler handler = std::move(*k);
    const ReplySink sink = p.sink;
    pending_.pop_front();
    sink.read(sink.context, view);
    complete(std::move(handler), SinkResult{}, direct);
    return std::nullopt;
  }
  const bool wanted = std::holds_alternative<ExecuteHandler>(p.handler);
  if (wanted) p.replies.push_back(value ? std::move(*value) : owned_value(view));
  if (--p.remaining == 0) {
    if (wanted) {
      ExecuteHandler handler = std::move(std::get<ExecuteHandler>(p.handler));
      Replies replies = std::move(p.replies);
      pending_.pop_front();
      complete(std::move(handler), ExecuteResult(std::move(replies)), direct);
    } else {
      pending_.pop_front();
    }
  }
  return std::nullopt;
}

std::optional<ClientError> Connection::drain(ReadBuffer& buf) {
  while (!buf.unread().empty() && !closed_) {
    // A reply for a sink is read where it lies when it is a plain string or nil.
    if (!pending_.empty() && std::holds_alternative<SinkHandler>(pending_.front().handler)) {
      if (auto blob = parser_.peek_blob(buf.unread())) {
        const ReplyView view{blob->null ? Type::Null : Type::BlobString, blob->payload, nullptr};
        auto failure = deliver(view, nullptr);
        buf.consume(blob->size);  // only now: the view pointed into the buffer
        if (failure) return failure;
        continue;
      }
    }
    std::size_t used = 0;
    auto r = parser_.parse(buf.unread(), used);
    buf.consume(used);
    if (!r) return ClientError(ClientError::Kind::Protocol, r.error().message());
    if (!*r) break;
    Value& value = **r;
    if (value.type == Type::Push) {
      route_push(std::move(value));
      continue;
    }
    if (auto failure = deliver(ReplyView{value.type, value.text, &value}, &value)) return failure;
  }
  return std::nullopt;
}

asio::awaitable<ClientError> Connection::reader() {
  ReadBuffer buf;
  for (;;) {
    // Hand out every complete reply; the callers resumed here send their next requests in one write.
    dispatching_ = true;
    auto failure = drain(buf);
    dispatching_ = false;
    if (failure) co_return std::move(*failure);
    if (closed_) co_return close_reason_.value_or(ClientError(ClientError::Kind::Closed, "connection closed"));
    flush();
    if (buf.unread().size() > options_.max_read_buffer) {
      co_return ClientError(ClientError::Kind::Protocol, "read buffer limit exceeded");
    }
    auto target = buf.prepare(kReadChunk);
    auto [ec, n] = url_.transport == RedisUrl::Transport::Unix
                       ? co_await unix_.async_read_some(target, asio::as_tuple(asio::use_awaitable))
                       : co_await tcp_.async_read_some(target, asio::as_tuple(asio::use_awaitable));
    buf.commit(n);
    if (ec == asio::error::eof) co_return ClientError(ClientError::Kind::Io, "connection closed by the server");
    if (ec) co_return ClientError(ClientError::Kind::Io, io_text(ec));
  }
}

void Connection::schedule_flush() {
  // Everything submitted until the posted flush runs goes out in one write (auto-pipelining).
  if (flush_scheduled_ || writing_) return;
  flush_scheduled_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

void Connection::stamp_unsent() {
  // The requests not yet written are the newest ones; one clock reading serves them all.
  if (pending_.empty() || pending_.back().sent != Clock::time_point{}) return;
  const auto now = Clock::now();
  for (std::size_t i = pending_.size(); i-- > 0 && pending_[i].sent == Clock::time_point{};) pending_[i].sent = now;
}

void Connection::flush() {
  if (closed_ || writing_ || wbuf_.empty()) return;
  stamp_unsent();
  // Most writes fit the socket buffer at once: try that first, without a trip through the reactor.
  error_code ec;
  const std::size_t n = url_.transport == RedisUrl::Transport::Unix ? unix_.write_some(asio::buffer(wbuf_), ec)
                                                                    : tcp_.write_some(asio::buffer(wbuf_), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    close(ClientError(ClientError::Kind::Io, io_text(ec)));
    return;
  }
  if (n == wbuf_.size()) {
    wbuf_.clear();
    return;
  }
  out_.assign(wbuf_, n);
  wbuf_.clear();
  writing_ = true;
  auto done = [self = shared_from_this()](error_code wec, std::size_t) {
    self->writing_ = false;
    self->out_.clear();
    if (wec) {
      self->close(ClientError(ClientError::Kind::Io, io_text(wec)));
      return;
    }
    self->flush();
  };
  if (url_.transport == RedisUrl::Transport::Unix) {
    asio::async_write(unix_, asio::buffer(out_), std::move(done));
  } else {
    asio::async_write(tcp_, asio::buffer(out_), std::move(done));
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
      // Not written yet (its write is about to go): its time has not begun.
      const Clock::time_point sent = pending_.front().sent;
      const auto due = (sent == Clock::time_point{} ? Clock::now() : sent) + options_.response_timeout;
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
  auto exec = [](std::shared_ptr<Connection> c, std::string payload) -> asio::awaitable<ExecuteResult> {
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(ExecuteResult)>(
        detail::ExecuteInitiation(std::move(c)), asio::use_awaitable, Request(std::move(payload)), std::size_t{1});
    co_return result;
  };
  auto self = shared_from_this();
  auto failed = [](const ExecuteResult& r, std::string_view what) -> std::optional<ClientError> {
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

const std::shared_ptr<Connection>& Client::connection() const noexcept { return owner_->conn; }

namespace detail {
void submit(const std::shared_ptr<Connection>& conn, const Request& request, std::size_t replies,
            ExecuteHandler handler, bool direct) {
  conn->submit(request, replies, std::move(handler), direct);
}
void submit(const std::shared_ptr<Connection>& conn, const Request& request, CommandHandler handler, bool direct) {
  conn->submit(request, 1, std::move(handler), direct);
}
void submit(const std::shared_ptr<Connection>& conn, const Request& request, ReplySink sink, SinkHandler handler,
            bool direct) {
  conn->submit(request, 1, std::move(handler), direct, sink);
}
const asio::any_io_executor& executor_of(const std::shared_ptr<Connection>& conn) noexcept { return conn->executor(); }
}  // namespace detail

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
