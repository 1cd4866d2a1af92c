#include "hostwarden/transport/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <list>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "hostwarden/transport/http2.hpp"
#include "hostwarden/transport/memory_trim.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "text/ascii.hpp"

namespace vardel::hostwarden {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kServerTarget = "hostwarden";
constexpr std::size_t kBodyPieceBytes = 65536;
constexpr auto kLingerTime = std::chrono::seconds(2);
// A connection refused at accept: when its client may try again, and how much of what it already
// sent is read and dropped before the close (without waiting for more).
constexpr auto kRefusedRetryAfter = std::chrono::seconds(2);
constexpr std::size_t kRefusalDrainBytes = 64 * 1024;
// A client that vanishes without a word (a phone out of the hotspot's range: no FIN, no reset)
// is let go within kSilenceBound (body_progress.hpp), with all its connection held, instead of the
// quarter of an hour TCP retransmits for; one whose link comes back within a minute, wherever in
// a wait the outage began, is kept. A connection with nothing in flight is probed after
// kKeepAliveIdle of silence, then every kKeepAliveInterval; what a connection leaves
// unacknowledged is given up at kSilenceBound too (TCP_USER_TIMEOUT). Once a probe is out the
// kernel ends the connection at the first probe that finds its last byte kSilenceBound old,
// whatever the probes' count: the bound must let the first probe after an outage of a minute that
// began just before the first probe still go, and outlast the retransmission that follows such an
// outage with data in flight (an event stream writes at least every 15 s).
constexpr std::chrono::seconds kKeepAliveIdle{30};
constexpr std::chrono::seconds kKeepAliveInterval{10};
constexpr std::chrono::seconds kLongestShortOutage{60};
constexpr int kKeepAliveProbes = static_cast<int>((kSilenceBound - kKeepAliveIdle) / kKeepAliveInterval);
static_assert(kSilenceBound > kKeepAliveIdle + kLongestShortOutage + kKeepAliveInterval,
              "the first probe after an outage that began just before the first probe must go");
static_assert(kSilenceBound > 2 * kLongestShortOutage + std::chrono::seconds(1),
              "the retransmission that follows an outage with data in flight must go");

constexpr auto server_tuple = asio::as_tuple(asio::use_awaitable);

struct Connection {
  Connection(tcp::socket socket, asio::ip::address from, std::shared_ptr<ClientAccount> held)
      : stream(std::move(socket)), peer(std::move(from)), account(std::move(held)) {}

  beast::tcp_stream stream;
  Http1Reader reader;
  // Shared with the spawn's completion, which uses the slot after the connection's task (and
  // perhaps the connection with it) is gone.
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
  asio::ip::address peer;
  std::shared_ptr<ClientAccount> account;  // what this client holds (client_account.hpp)
  // Set by an HTTP/2 session: tells it that the server is shutting down (it sends GOAWAY at once).
  std::function<void()> on_stopping;
  bool idle = true;  // no request in progress: the first to go when the connections run short
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  bool continue_pending = false;
  bool closed = false;
  std::optional<ReaderRefusal> refused;  // the body's framing was refused while the handler read it
  const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  Hold place;  // its place among the connections, in its address's account

  void close() {
    closed = true;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  // Ends the connection from the server's side with all that it holds: the socket closed, and its
  // task (with the handler running in it) cancelled. A closed socket alone goes unnoticed by a
  // handler that waits (for a command's turn), which then kept its body, its handler and its place
  // in the queue, and even ran its command, for a client that was gone.
  void end() {
    close();
    cancel->emit(asio::cancellation_type::terminal);
  }
};

// Reads what the socket has into the connection's reader.
asio::awaitable<beast::error_code> read_more(std::shared_ptr<Connection> conn) {
  std::span<char> space = conn->reader.prepare();
  auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(space.data(), space.size()), server_tuple);
  conn->reader.commit(n);
  co_return ec;
}

// Waits until the socket has bytes (or its end) before `deadline`, holding no read buffer: a
// connection waiting for its next request costs its socket and little more. False when the wait
// failed or the deadline passed.
asio::awaitable<bool> await_readable(std::shared_ptr<Connection> conn, std::chrono::steady_clock::time_point deadline) {
  conn->reader.shrink();
  asio::steady_timer timer(conn->stream.get_executor());
  timer.expires_at(deadline);
  timer.async_wait([conn](const beast::error_code& ec) {
    beast::error_code ignored;
    if (!ec) conn->stream.socket().cancel(ignored);
  });
  auto [ec] = co_await conn->stream.socket().async_wait(tcp::socket::wait_read, server_tuple);
  timer.cancel();
  co_return !ec;
}

// What the kernel knows of the client's end, asked without reading, so that bytes waiting in the
// socket (a pipelined next request) stay there for the next read.
enum class PeerEnd : std::uint8_t {
  None,
  // Its side ended: a half close (it still reads the answer, as HTTP/1.1 allows after a whole
  // request) or a full close; a read cannot tell the two apart.
  Ended,
  Gone,  // a reset, or the connection failed
};

PeerEnd peer_end(int fd) {
  pollfd end{.fd = fd, .events = POLLRDHUP, .revents = 0};
  if (::poll(&end, 1, 0) <= 0) return PeerEnd::None;
  if ((end.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return PeerEnd::Gone;
  return (end.revents & POLLRDHUP) != 0 ? PeerEnd::Ended : PeerEnd::None;
}

// The interim answer that asks a client whose side has ended whether it is still there: a client
// that closed answers it with a reset, one that half closed takes it and goes on waiting. (Every
// HTTP/1.1 client must take a 1xx it did not ask for; "100 Continue" is the one that even clients
// knowing no other skip.)
constexpr std::string_view kProbeAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// Nothing of the connection's answers waits in the kernel to be sent.
bool send_queue_empty(int fd) {
  int queued = 0;
  return ::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued == 0;
}

// Watches an HTTP/1.1 connection for its client's end while its handler runs, and ends the
// connection with its handler when the client goes, as a reset ends an HTTP/2 stream's: a handler
// waiting for a command's turn, a pool job or a sleep reads nothing meanwhile, and without the
// watch the close was seen only when the answer was written, after all the work a client that
// had gone asked for (a restart that ran long after, a socket left in CLOSE-WAIT meanwhile).
// The end of the client's side is no such end by itself: a client that half closes after its
// request (a script, a gateway, `nc -N`) still reads the answer. So an HTTP/1.1 client whose side
// ended while its handler still runs kProbeDelay later is asked with an interim answer, which a
// closed client answers with a reset; from then on only a reset or a failure ends the handler. A
// handler that answers within the delay (most do at once) is never asked about: its answer's
// write tells, and the client reads the answer it expects first. (HTTP/1.0 has no interim
// answers: its handler runs to its answer, whose write tells.) Each wake-up asks the kernel once;
// the wait holds no buffer.
class ClientEndWatch {
 public:
  ClientEndWatch(const std::shared_ptr<Connection>& conn, bool may_probe)
      : state_(std::make_shared<State>(conn->stream.get_executor())) {
    state_->may_probe = may_probe;
    look(state_, conn);
  }
  ~ClientEndWatch() {
    state_->over = true;
    state_->stop.emit(asio::cancellation_type::all);
    state_->probe_timer.cancel();
  }
  ClientEndWatch(const ClientEndWatch&) = delete;
  ClientEndWatch& operator=(const ClientEndWatch&) = delete;

 private:
  static constexpr auto kProbeDelay = std::chrono::seconds(1);

  struct State {
    explicit State(const asio::any_io_executor& executor) : probe_timer(executor) {}
    asio::cancellation_signal stop;
    asio::steady_timer probe_timer;
    bool over = false;
    bool may_probe = false;
    bool side_ended = false;  // seen (and, past the delay, asked) once
  };

  // The question, kProbeDelay after the client's side ended, if the handler still runs.
  static void ask_later(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& conn) {
    state->probe_timer.expires_after(kProbeDelay);
    state->probe_timer.async_wait([state, conn](const beast::error_code& ec) {
      tcp::socket& socket = conn->stream.socket();
      if (ec || state->over || conn->closed || !socket.is_open()) return;
      // (Nothing else writes while the handler runs but the body's "100 Continue", written whole
      // when it is started: one more interim answer before or after it is no harm.) The question
      // goes only into an empty send queue, where it cannot be cut short: a part of it sent behind
      // an earlier answer the client has not read would break the answer that follows. Without it
      // the write of the answer tells.
      if (send_queue_empty(socket.native_handle()) &&
          ::send(socket.native_handle(), kProbeAnswer.data(), kProbeAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        state->over = true;
        conn->end();
      }
    });
  }

  static void look(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& conn) {
    tcp::socket& socket = conn->stream.socket();
    if (state->over || conn->closed || !socket.is_open()) return;
    const PeerEnd end = peer_end(socket.native_handle());
    if (end == PeerEnd::Ended && !state->side_ended) {
      state->side_ended = true;
      if (state->may_probe) ask_later(state, conn);
    }
    if (end == PeerEnd::Gone) {
      state->over = true;
      conn->end();
      return;
    }
    // (A wait cancelled by another of the socket's waits, or by a deadline, looks again.) Once the
    // client's side has ended the socket stays readable: only an error or a hang-up is news then.
    const auto wait = state->side_ended ? tcp::socket::wait_error : tcp::socket::wait_read;
    socket.async_wait(wait, asio::bind_cancellation_slot(state->stop.slot(), [state, conn](const beast::error_code&) {
                        if (!state->over) look(state, conn);
                      }));
  }

  std::shared_ptr<State> state_;
};

// Errors of one connection that do not stop the listener.
bool is_connection_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::timed_out || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable || ec == asio::error::no_protocol_option;
}

// The request body straight from the connection, with the route's limit.
class ConnectionBody final : public BodyReader {
 public:
  ConnectionBody(std::shared_ptr<Connection> conn, ServerLimits limits, std::uint64_t limit,
                 std::optional<std::uint64_t> content_length)
      : conn_(std::move(conn)),
        limits_(limits),
        limit_(limit),
        content_length_(content_length),
        progress_(limits.body_window, limits.body_window_bytes) {}

  // After the answer the connection goes on with the next request: the body is over for good.
  void detach() { conn_.reset(); }

  asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next() override {
    if (conn_ && conn_->refused) co_return std::unexpected(BodyError::Failed);
    if (!conn_ || conn_->reader.done()) co_return std::optional<std::string>{};
    if (content_length_ && *content_length_ > limit_) co_return std::unexpected(BodyError::TooLarge);
    std::shared_ptr<Connection> conn = conn_;
    if (conn->continue_pending) {
      conn->continue_pending = false;
      http::response<http::empty_body> proceed{http::status::continue_, 11};
      conn->stream.expires_after(limits_.progress_timeout);
      auto [ec, n] = co_await http::async_write(conn->stream, proceed, server_tuple);
      if (ec) co_return std::unexpected(BodyError::Failed);
    }
    std::string piece(kBodyPieceBytes, '\0');
    for (;;) {
      std::size_t got = 0;
      switch (conn->reader.read_body(piece, got)) {
        case Http1Reader::Step::Ready:
          read_ += got;
          if (read_ > limit_) co_return std::unexpected(BodyError::TooLarge);
          piece.resize(got);
          co_return std::optional<std::string>(std::move(piece));
        case Http1Reader::Step::Done:
          co_return std::optional<std::string>{};
        case Http1Reader::Step::Refused:
          conn->refused = conn->reader.refusal();
          co_return std::unexpected(BodyError::Failed);
        case Http1Reader::Step::NeedMore:
          break;
      }
      // A client too slow for the body's bound meets the deadline here: the stream closes the socket.
      if (progress_.allowance() == std::chrono::steady_clock::duration::zero()) {
        conn->close();
        co_return std::unexpected(BodyError::Failed);
      }
      const auto started = std::chrono::steady_clock::now();
      const std::size_t before = conn->reader.buffered();
      conn->stream.expires_after(
          std::min<std::chrono::steady_clock::duration>(limits_.progress_timeout, progress_.allowance()));
      auto reading = read_more(conn);
      if (co_await std::move(reading)) co_return std::unexpected(BodyError::Failed);
      progress_.record(std::chrono::steady_clock::now() - started, conn->reader.buffered() - before);
    }
  }

 private:
  std::shared_ptr<Connection> conn_;
  ServerLimits limits_;
  std::uint64_t limit_;
  std::optional<std::uint64_t> content_length_;
  std::uint64_t read_ = 0;
  BodyProgress progress_;
};

bool has_no_body(int status) { return status < 200 || status == 204 || status == 304; }

// Writes `buffers` whole at the pace the client must keep (AnswerPace); false when the write
// failed or the client was too slow for it (the stream's deadline has then closed the socket).
template <class Buffers>
asio::awaitable<bool> paced_write(beast::tcp_stream& stream, const Buffers& buffers, AnswerPace& pace) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    const auto wait = pace.next_wait();
    if (wait == AnswerPace::Duration::zero()) co_return false;
    stream.expires_after(wait);
    const auto since = std::chrono::steady_clock::now();
    auto [ec, n] = co_await stream.async_write_some(rest, server_tuple);
    if (ec) co_return false;
    rest.consume(n);
    if (!pace.record(std::chrono::steady_clock::now() - since, n)) co_return false;
  }
  pace.caught_up();
  co_return true;
}

// The same for what a serializer makes, until `done(sr)` (the head, or the whole message).
template <class Serializer, class Done>
asio::awaitable<bool> paced_serialize(beast::tcp_stream& stream, Serializer& sr, AnswerPace& pace, Done done) {
  while (!done(sr)) {
    const auto wait = pace.next_wait();
    if (wait == AnswerPace::Duration::zero()) co_return false;
    stream.expires_after(wait);
    const auto since = std::chrono::steady_clock::now();
    auto [ec, n] = co_await http::async_write_some(stream, sr, server_tuple);
    if (ec) co_return false;
    if (!pace.record(std::chrono::steady_clock::now() - since, n)) co_return false;
  }
  pace.caught_up();
  co_return true;
}

constexpr auto whole_message = [](auto& sr) { return sr.is_done(); };

// Waits, under the answer's pace, until the socket takes bytes again, before the next piece of a
// streamed answer is fetched: a client that stops reading then holds no piece of its answer (64 KiB
// of a file) in memory, only what the kernel holds for it. True at once while the socket has room.
asio::awaitable<bool> await_writable(std::shared_ptr<Connection> conn, AnswerPace& pace) {
  for (;;) {
    pollfd room{.fd = conn->stream.socket().native_handle(), .events = POLLOUT, .revents = 0};
    if (::poll(&room, 1, 0) != 0) co_return true;  // room, or an error the write will report
    const auto wait = pace.next_wait();
    if (wait == AnswerPace::Duration::zero()) co_return false;
    const auto since = std::chrono::steady_clock::now();
    asio::steady_timer timer(conn->stream.get_executor());
    timer.expires_after(wait);
    timer.async_wait([conn](const beast::error_code& ec) {
      beast::error_code ignored;
      if (!ec) conn->stream.socket().cancel(ignored);
    });
    auto [ec] = co_await conn->stream.socket().async_wait(tcp::socket::wait_write, server_tuple);
    timer.cancel();
    if (ec) co_return false;
    if (!pace.record(std::chrono::steady_clock::now() - since, 0)) co_return false;
  }
}

// Writes the answer; false when the connection must close (a write failed, the client took it
// slower than the answer's pace, or a streamed body did not match its length).
asio::awaitable<bool> write_response(std::shared_ptr<Connection> conn, Response& response, unsigned version,
                                     bool head_only, bool keep_alive, ServerLimits limits) {
  // Over HTTP/1.1 the answer's end is the connection's: a client that takes the answer too slowly
  // loses the connection, and with it the file or the stream the answer held.
  AnswerPace pace(limits.progress_timeout, limits.answer_window, limits.answer_window_bytes);
  const auto status = static_cast<http::status>(response.status);
  if (head_only || has_no_body(response.status)) {
    http::response<http::empty_body> res{status, version};
    for (const auto& field : response.headers.fields()) res.insert(field.name, field.value);
    if (!has_no_body(response.status)) {
      std::uint64_t length = response.chunks ? response.content_length.value_or(0) : response.body.size();
      if (response.chunks == nullptr || response.content_length) {
        res.set(http::field::content_length, std::to_string(length));
      }
    }
    res.keep_alive(keep_alive);
    http::serializer<false, http::empty_body> sr{res};
    auto writing = paced_serialize(conn->stream, sr, pace, whole_message);
    co_return co_await std::move(writing);
  }

  if (!response.chunks) {
    http::response<http::buffer_body> res{status, version};
    for (const auto& field : response.headers.fields()) res.insert(field.name, field.value);
    res.keep_alive(keep_alive);
    res.content_length(response.body.size());
    res.body().data = response.body.data();
    res.body().size = response.body.size();
    res.body().more = false;
    http::serializer<false, http::buffer_body> sr{res};
    auto writing = paced_serialize(conn->stream, sr, pace, whole_message);
    co_return co_await std::move(writing);
  }

  // A streamed body: the head, then each piece written straight to the socket as it comes (one
  // write per piece, so that an event stream is back waiting for the next text one loop turn after
  // its write went out). The head says chunked, or the known length, or (HTTP/1.0) that the
  // connection's end ends the body.
  http::response<http::empty_body> res{status, version};
  for (const auto& field : response.headers.fields()) res.insert(field.name, field.value);
  res.keep_alive(keep_alive);
  if (is_event_stream(response)) bound_send_buffer(conn->stream.socket().native_handle());
  bool close_after = false;
  bool chunked = false;
  if (response.content_length) {
    res.content_length(*response.content_length);
  } else if (version >= 11) {
    res.chunked(true);
    chunked = true;
  } else {
    close_after = true;
    res.keep_alive(false);
  }
  {
    http::serializer<false, http::empty_body> sr{res};
    sr.split(true);
    auto writing = paced_serialize(conn->stream, sr, pace, [](auto& s) { return s.is_header_done(); });
    if (!co_await std::move(writing)) co_return false;
  }
  std::uint64_t sent = 0;
  for (;;) {
    {
      auto ready = await_writable(conn, pace);
      if (!co_await std::move(ready)) co_return false;
    }
    std::optional<std::string> piece = co_await response.chunks();
    if (!piece) break;
    if (piece->empty()) continue;
    sent += piece->size();
    if (response.content_length && sent > *response.content_length) co_return false;
    if (chunked) {
      const auto chunk = http::make_chunk(asio::buffer(*piece));
      auto writing = paced_write(conn->stream, chunk, pace);
      if (!co_await std::move(writing)) co_return false;
    } else {
      const auto bytes = asio::buffer(*piece);
      auto writing = paced_write(conn->stream, bytes, pace);
      if (!co_await std::move(writing)) co_return false;
    }
  }
  if (response.content_length && sent != *response.content_length) co_return false;
  if (chunked) {
    const auto last = http::make_chunk_last();
    auto writing = paced_write(conn->stream, last, pace);
    if (!co_await std::move(writing)) co_return false;
  }
  co_return !close_after;
}

// Before closing a connection whose request body was not read: stop sending, then read and drop a
// bounded amount for a short time, so that the client reads the answer instead of a reset.
asio::awaitable<void> linger(std::shared_ptr<Connection> conn) {
  beast::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->stream.expires_after(kLingerTime);
  std::string sink(kBodyPieceBytes, '\0');
  std::uint64_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(sink), server_tuple);
    if (ec) break;
    dropped += n;
  }
}

}  // namespace

ClientLedger::Shares resolved_shares(const ServerLimits& limits) {
  ClientLedger::Shares shares{.files = limits.files,
                              .body_bytes = limits.body_bytes,
                              .handlers = limits.handlers,
                              .commands = limits.commands,
                              .connections = limits.connections};
  if (shares.connections.total == 0) shares.connections.total = connection_cap();
  if (shares.files.total == 0) shares.files.total = connection_cap();
  if (shares.files.per_address == 0) shares.files.per_address = std::max<std::uint64_t>(1, shares.files.total / 4);
  return shares;
}

std::size_t connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  if (descriptors <= kReservedDescriptors + 16) return 8;
  return std::min(kMaxConnections, (descriptors - kReservedDescriptors) / 2);
}

void bound_send_buffer(int socket_fd) {
  const int bytes = kStreamSendBufferBytes;
  (void)::setsockopt(socket_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

bool is_event_stream(const Response& response) {
  auto type = response.headers.get("content-type");
  return type && utils::ascii_iequals(type->substr(0, type->find(';')), "text/event-stream");
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::any_io_executor ex, ServerLimits l, std::function<void()> memory_check)
      : executor(ex),
        acceptor(ex),
        limits(l),
        pause(ex),
        drained(ex),
        bound(ex),
        trim(std::make_shared<MemoryTrim>(ex, kTrimDelay, std::move(memory_check))) {
    take_reserve();
    // Bodies and handlers given back may leave much free heap while their connections stay open:
    // check soon, whatever else goes on.
    ledger->on_release([weak = std::weak_ptr<MemoryTrim>(trim)] {
      if (auto held = weak.lock()) held->after_release();
    });
  }
  ~Impl() { release_reserve(); }

  // Two descriptors held back for the moment the process runs out of them (an accept failing with
  // "too many open files"): released before the failure is reported, so that what the report and
  // the pause need (a pipe, a file, a child's pipes) still finds descriptors; taken back later.
  // (The sanitizer build probes memory through a pipe at its first check of a type, and reports a
  // false error without one.)
  void take_reserve() {
    if (reserve[0] < 0 && ::pipe2(reserve, O_CLOEXEC) != 0) reserve[0] = reserve[1] = -1;
  }
  void release_reserve() {
    for (int& fd : reserve) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  ServerLimits limits;
  asio::steady_timer pause;    // the wait after an accept failure
  asio::steady_timer drained;  // cancelled when the last connection has gone
  asio::steady_timer bound;    // the drain bound
  std::list<std::shared_ptr<Connection>> connections;
  bool stopping = false;
  bool forced = false;
  // The cap's log line follows the repeat rule: one condition whatever its figures, its count
  // written at the end of the window and when the server goes.
  log::RepeatedLine cap_line;
  int reserve[2] = {-1, -1};
  // Shared with the ledger's release hook, which accounts outliving the server may still call.
  std::shared_ptr<MemoryTrim> trim;
  std::shared_ptr<ClientLedger> ledger = std::make_shared<ClientLedger>(resolved_shares(limits));

  void forget(const std::shared_ptr<Connection>& conn) {
    connections.remove(conn);
    trim->after_release();
    if (stopping && connections.empty()) drained.cancel();
  }

  // A connection's place in its address's account for its life. When the connections are all
  // taken it gives way to a newcomer from an address holding fewer (or, idle, to one from its own
  // address past its share): the idle one first (between requests, or HTTP/2 without a stream),
  // the longest idle of them, else the oldest busy one (an event stream nobody reads holds its
  // place as long as a live one).
  GiveWay gives_way(const std::shared_ptr<Connection>& conn) {
    std::weak_ptr<Connection> weak = conn;
    return GiveWay{
        .order = [weak]() -> std::optional<GiveWayOrder> {
          auto held = weak.lock();
          if (!held || held->closed) return std::nullopt;
          if (held->idle) return GiveWayOrder{0, held->idle_since.time_since_epoch().count()};
          return GiveWayOrder{1, held->accepted.time_since_epoch().count()};
        },
        .go =
            [weak] {
              // Its task ends, gives the place back and leaves the list.
              if (auto held = weak.lock()) held->end();
            },
    };
  }

  // Takes the connection's place; false when its address may not have one now (it is closed then).
  bool take_place(const std::shared_ptr<Connection>& conn) {
    const std::uint64_t gone_before = ledger->given_way(Held::Connections);
    conn->place = Hold::take(conn->account, Held::Connections, 1, gives_way(conn));
    if (conn->place && ledger->given_way(Held::Connections) == gone_before) return true;
    LOG_WARN_REPEAT_KEY(cap_line, "cap", "", kServerTarget,
                        "Connection limit reached ({} in all, {} from {}): the address holding the most gives way",
                        ledger->total(Held::Connections),
                        ledger->held_by_address(conn->account->address(), Held::Connections), conn->account->address());
    return static_cast<bool>(conn->place);
  }

  void begin_shutdown() {
    if (stopping) return;
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    pause.cancel();
    for (auto& conn : connections) {
      // An HTTP/2 session says GOAWAY first, so that its client knows which streams were taken,
      // and ends once its streams are done.
      if (conn->on_stopping) {
        conn->on_stopping();
      } else if (conn->idle) {
        conn->close();
      }
    }
    if (connections.empty()) {
      drained.cancel();
      return;
    }
    asio::co_spawn(executor, enforce_drain_bound(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> enforce_drain_bound(std::shared_ptr<Impl> self) {
    self->bound.expires_after(self->limits.drain_bound);
    auto [ec] = co_await self->bound.async_wait(server_tuple);
    if (ec || self->connections.empty()) co_return;
    LOG_WARN(kServerTarget, "Closing {} connections still open after the drain bound ({} ms)", self->connections.size(),
             self->limits.drain_bound.count());
    auto open = self->connections;
    for (auto& conn : open) {
      conn->close();
      conn->cancel->emit(asio::cancellation_type::terminal);
    }
    self->forced = true;
    self->drained.cancel();
  }
};

namespace {

// Serves one connection: HTTP/2 when it starts with the preface, HTTP/1.1 requests otherwise.
asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer::Impl> server, std::shared_ptr<Connection> conn,
                                       std::shared_ptr<const Handler> app,
                                       std::shared_ptr<const HttpServer::BodyLimit> body_limit) {
  const ServerLimits limits = server->limits;
  // HTTP/2 with prior knowledge starts with its preface; anything else is HTTP/1.
  const auto first_deadline = std::chrono::steady_clock::now() + limits.head_timeout;
  {
    auto waiting = await_readable(conn, first_deadline);
    if (!co_await std::move(waiting)) co_return;
  }
  conn->stream.expires_at(first_deadline);
  bool http2 = false;
  for (;;) {
    auto reading = read_more(conn);
    if (co_await std::move(reading)) co_return;
    std::string_view got = conn->reader.pending();
    std::size_t compared = std::min(got.size(), kHttp2Preface.size());
    if (got.substr(0, compared) != kHttp2Preface.substr(0, compared)) break;
    if (got.size() >= kHttp2Preface.size()) {
      http2 = true;
      break;
    }
  }
  if (http2) {
    conn->stream.expires_never();
    std::string initial(conn->reader.pending());
    conn->reader.discard_pending();
    conn->reader.shrink();  // the session reads on its own from here
    // The session shares the connection and the server it points into: its writer and handlers
    // may outlive this task (a cancellation at the drain bound ends it at once).
    Http2Connection shared{std::shared_ptr<tcp::socket>(conn, &conn->stream.socket()),
                           std::shared_ptr<bool>(conn, &conn->idle),
                           std::shared_ptr<std::chrono::steady_clock::time_point>(conn, &conn->idle_since),
                           std::shared_ptr<const bool>(server, &server->stopping),
                           conn->account,
                           std::shared_ptr<std::function<void()>>(conn, &conn->on_stopping)};
    auto serving = serve_http2(std::move(shared), std::move(initial), app, body_limit, limits);
    co_await std::move(serving);
    co_return;
  }
  for (;;) {
    conn->idle = true;
    conn->idle_since = std::chrono::steady_clock::now();
    if (server->stopping) co_return;
    conn->reader.begin();
    // One deadline for the whole head, however it is split.
    const auto head_deadline = std::chrono::steady_clock::now() + limits.head_timeout;
    Http1Reader::Step step = conn->reader.read_head();
    if (step == Http1Reader::Step::NeedMore && conn->reader.buffered() == 0) {
      auto waiting = await_readable(conn, head_deadline);
      if (!co_await std::move(waiting)) co_return;
    }
    conn->stream.expires_at(head_deadline);
    while (step == Http1Reader::Step::NeedMore) {
      auto reading = read_more(conn);
      if (co_await std::move(reading)) co_return;  // gone, or no head in time: nothing to answer
      step = conn->reader.read_head();
    }
    conn->idle = false;
    if (step == Http1Reader::Step::Refused) {
      const ReaderRefusal refusal = conn->reader.refusal();
      Response bad = text_response(refusal.status, std::string(refusal.text));
      auto writing = write_response(conn, bad, 11, false, false, limits);
      co_await std::move(writing);
      co_return;
    }
    RequestHead head = conn->reader.head();
    const unsigned version = head.version == HttpVersion::Http10 ? 10 : 11;
    const bool head_only = head.method == "HEAD";
    const bool wants_keep_alive = conn->reader.keep_alive();
    conn->continue_pending = conn->reader.expects_continue();
    conn->refused.reset();
    auto body = std::make_shared<ConnectionBody>(conn, limits, (*body_limit)(head), head.content_length);
    Response response;
    // A request that must give way (its address holds the most of something full) ends with its
    // connection: HTTP/1.1 has nothing smaller to end.
    std::function<void()> give_way = [weak = std::weak_ptr<Connection>(conn)] {
      if (auto held = weak.lock()) held->end();
    };
    const auto received = std::chrono::steady_clock::now();
    if (Hold running = Hold::take(conn->account, Held::Handlers, 1, oldest_first(received, give_way))) {
      Request request{std::move(head), body, received, nullptr, conn->account};
      request.give_way = give_way;
      // The handler ends with its client, whatever it waits for.
      ClientEndWatch watch(conn, version >= 11);
      // (Tasks are made before the co_await: g++ 12 mishandles temporaries inside co_await expressions.)
      auto task = (*app)(std::move(request));
      response = co_await std::move(task);
    } else {
      response = past_client_share("requests in progress");
    }
    body->detach();
    if (conn->refused) {
      // The body's framing broke the bounds (a chunk line or trailers too long): that is the answer,
      // whatever the handler made of the short body.
      response = text_response(conn->refused->status, std::string(conn->refused->text));
    }
    const bool body_done = conn->reader.done();
    // A streamed answer (an event stream, a file to a slow client) may take hours; the read buffer
    // waits empty meanwhile unless it is let go (the next request takes a new one).
    if (response.chunks && body_done) conn->reader.shrink();
    bool keep = wants_keep_alive && body_done && !server->stopping && !conn->refused;
    auto writing = write_response(conn, response, version, head_only, keep, limits);
    bool written = co_await std::move(writing);
    if (!written || !keep || server->stopping) {
      if (written && !body_done) {
        auto lingering = linger(conn);
        co_await std::move(lingering);
      }
      co_return;
    }
  }
}

asio::awaitable<void> run_connection(std::shared_ptr<HttpServer::Impl> server, std::shared_ptr<Connection> conn,
                                     std::shared_ptr<const Handler> app,
                                     std::shared_ptr<const HttpServer::BodyLimit> body_limit) {
  try {
    auto serving = serve_connection(server, conn, app, body_limit);
    co_await std::move(serving);
  } catch (const boost::system::system_error&) {
    // Cancelled by the drain bound, or a failure of this connection alone.
  } catch (const std::exception& e) {
    // Whatever a request or a handler throws ends its connection, never the service.
    LOG_ERROR(kServerTarget, "Connection ended by an exception: {}", e.what());
  } catch (...) {
    LOG_ERROR(kServerTarget, "Connection ended by an exception");
  }
  conn->close();
  conn->place.release();
  server->forget(conn);
}

// The answer to a connection refused its place (its address holds its share of the connections,
// or every address as few as it would): a browser shows why, and when to try again, rather than an
// empty reply.
const std::string& refusal_answer() {
  static const std::string answer = [] {
    constexpr std::string_view text = "Service unavailable: no connection free for this client";
    return fmt::format(
        "HTTP/1.1 503 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nRetry-After: {}\r\n"
        "Connection: close\r\n\r\n{}",
        reason_phrase(503), kTextPlain, text.size(), kRefusedRetryAfter.count(), text);
  }();
  return answer;
}

// Tells a connection refused at accept so, then closes it, holding nothing for it meanwhile: one
// send that never waits (a new socket's send buffer is empty, and the answer is far smaller), and
// what the client already sent read and dropped without waiting, so that the close sends the
// answer and its end rather than a reset. A client that began with HTTP/2's preface gets no
// HTTP/1.1 text.
void refuse(tcp::socket& socket) {
  const int fd = socket.native_handle();
  std::array<char, 4096> got{};
  ssize_t n = ::recv(fd, got.data(), kHttp2Preface.size(), MSG_PEEK | MSG_DONTWAIT);
  const std::string_view peeked(got.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  // ("PRI" is no HTTP/1.1 method; a single "P" may still be a POST.)
  const bool http2 = peeked.size() >= 3 && kHttp2Preface.starts_with(peeked);
  if (!http2) {
    const std::string& answer = refusal_answer();
    (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  for (std::size_t dropped = 0; dropped < kRefusalDrainBytes; dropped += static_cast<std::size_t>(n)) {
    n = ::recv(fd, got.data(), got.size(), MSG_DONTWAIT);
    if (n <= 0) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void let_go_when_vanished(int fd) {
  const int on = 1;
  const auto unacknowledged = static_cast<unsigned>(kSilenceBound.count());
  const auto idle = static_cast<int>(kKeepAliveIdle.count());
  const auto interval = static_cast<int>(kKeepAliveInterval.count());
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged);
}

// Gives an accepted socket its place and its task; false when its address may have none now.
void admit(const std::shared_ptr<HttpServer::Impl>& server, tcp::socket socket,
           const std::shared_ptr<const Handler>& app, const std::shared_ptr<const HttpServer::BodyLimit>& limit) {
  beast::error_code ignored;
  auto peer = socket.remote_endpoint(ignored).address();
  auto conn = std::make_shared<Connection>(std::move(socket), peer, server->ledger->open(peer.to_string()));
  if (!server->take_place(conn)) {
    refuse(conn->stream.socket());
    conn->closed = true;
    return;
  }
  conn->stream.socket().set_option(tcp::no_delay(true), ignored);
  let_go_when_vanished(conn->stream.socket().native_handle());
  server->connections.push_back(conn);
  asio::co_spawn(server->executor, run_connection(server, conn, app, limit),
                 asio::bind_cancellation_slot(conn->cancel->slot(), [signal = conn->cancel](std::exception_ptr) {}));
}

asio::awaitable<std::expected<void, utils::IoError>> accept_loop(std::shared_ptr<HttpServer::Impl> server,
                                                                 std::shared_ptr<const Handler> app,
                                                                 std::shared_ptr<const HttpServer::BodyLimit> limit) {
  while (!server->stopping) {
    auto [ec, socket] = co_await server->acceptor.async_accept(server_tuple);
    if (server->stopping) break;
    if (ec) {
      if (is_connection_error(ec)) continue;
      server->release_reserve();
      LOG_ERROR_CONDITION(kServerTarget, "accept error: {}", utils::IoError::from_os(ec).display());
      server->pause.expires_after(server->limits.accept_pause);
      co_await server->pause.async_wait(server_tuple);
      server->take_reserve();
      continue;
    }
    admit(server, std::move(socket), app, limit);
    // Everything else already waiting is taken in the same turn. One accept a turn paces the
    // listener by the loop: under a flood of busy connections a turn is long, the kernel's queue
    // fills with the flood's own connections, and a newcomer behind them waited there for tens of
    // seconds before the account could even see it. The batch is bounded so that the connections
    // already served keep their turns; an error other than a lost connection is left to the
    // accept above, which pauses.
    for (std::size_t n = 0; n < server->limits.accepts_per_turn && !server->stopping; ++n) {
      tcp::socket next(server->executor);
      beast::error_code batch_ec;
      server->acceptor.accept(next, batch_ec);
      if (batch_ec && is_connection_error(batch_ec)) continue;
      if (batch_ec) break;
      admit(server, std::move(next), app, limit);
    }
  }
  while (!server->connections.empty() && !server->forced) {
    server->drained.expires_at(asio::steady_timer::time_point::max());
    co_await server->drained.async_wait(server_tuple);
  }
  server->bound.cancel();
  co_return std::expected<void, utils::IoError>{};
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, utils::IoError> HttpServer::bind(asio::any_io_executor executor,
                                                                            const std::string& address,
                                                                            std::uint16_t port, ServerLimits limits,
                                                                            std::function<void()> memory_check) {
  auto impl = std::make_shared<Impl>(executor, limits, std::move(memory_check));
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(utils::IoError::from_os(ec));
  tcp::endpoint endpoint(ip, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Not inherited by what the service starts (Asio opens sockets without close-on-exec).
  if (!ec && ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
    ec.assign(errno, beast::system_category());
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->acceptor.non_blocking(true, ec);  // the batch after each accept must not wait
  if (ec) return std::unexpected(utils::IoError::from_os(ec));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

asio::awaitable<std::expected<void, utils::IoError>> HttpServer::serve(Handler app, BodyLimit body_limit) {
  auto task = accept_loop(impl_, std::make_shared<const Handler>(std::move(app)),
                          std::make_shared<const BodyLimit>(std::move(body_limit)));
  co_return co_await std::move(task);
}

void HttpServer::begin_shutdown() { impl_->begin_shutdown(); }

}  // namespace vardel::hostwarden
