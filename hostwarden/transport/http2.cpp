#include "hostwarden/transport/http2.hpp"

#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/semaphore.hpp"
#include "hostwarden/transport/body_progress.hpp"
#include "hostwarden/transport/http1_reader.hpp"

namespace vardel::hostwarden {

namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBytes = 65536;
// What the writer gathers from the session before it writes: a socket that takes nothing keeps at
// most this much (and one frame) of the connection's answers waiting in front of it.
constexpr std::size_t kWriteBatchBytes = 16384;
// Queued body pieces smaller than this are joined (see on_data_chunk_recv).
constexpr std::size_t kSmallPieceBytes = 4096;
// The work one turn of the loop does for one connection: at most kTurnBytes of its input go to the
// session, in slices of kSliceBytes, and no further slice once kTurnStreams streams began; the rest
// waits for the connection's next turn, after the others'. (A 16 KiB head is one stream a turn; a
// slice of one-byte references to the dynamic table begins a hundred at most.) A connection whose
// input never ends therefore never keeps the loop from a newcomer's accept, head or answer. The
// bound is for fairness between connections, so it counts only the input that makes work: DATA
// for a stream whose handler takes it goes whole, uncounted (the stream's window, opened only as
// the handler takes the body, bounds it), and a connection alone on the server is not bounded by
// bytes: an upload over HTTP/2 reads as much in a turn as one over HTTP/1.1.
constexpr std::size_t kTurnBytes = 16384;
constexpr std::size_t kSliceBytes = 1024;
constexpr std::size_t kTurnStreams = 16;
// The client's connection preface ahead of its first frame, and a frame's header.
constexpr std::size_t kClientMagicBytes = 24;
constexpr std::size_t kFrameHeaderBytes = 9;
// Streams a connection may have refused (past its client's share, past the open streams' bound): a
// client may try a refused stream again, but one that goes on opening streams it may not costs the
// loop a head's decoding each time and gains nothing. A connection may have a burst of two full
// houses refused, its address (over all its connections) one of ten, the most connections at the
// advertised streams that an address's share of handlers fits; each then one every 100 ms on
// average. Past either, the connection whose stream was refused is told to calm down (GOAWAY,
// ENHANCE_YOUR_CALM) and ends, with what its streams held. The allowance bounds refusals only: a
// new connection from an address that spent its own is served within its share (in its turns, see
// below), and is told to calm down only at a refusal of its own (so the address's other clients,
// behind one NAT or the support tunnel, keep the front end; a flooder coming back is told at its
// first refused stream). While the address has less than a full house of refusals left, its new
// connections are offered kWaryStreams streams instead of kHttp2MaxStreams once they have the first
// SETTINGS (see offer_wary_streams): a client that opens no more than it is offered (a page's
// requests, curl's one) never meets a refusal, while a flooder that comes back has its first flight
// decoded before a refusal tells it to calm down, not a hundred streams each time. An address that
// was told to calm down has its new connections served in turns until a full house of refusals is
// back: kSpentTurns at once (a few phones behind one router, the support tunnel), then one each
// kCalmLinger; a connection that finds no turn within kCalmLinger is told to calm down without a
// byte of it read. A flooder that comes back as fast as it is let go thus has a head or a few
// decoded a second, not every few milliseconds.
constexpr double kConnectionRefusalBurst = 2.0 * kHttp2MaxStreams;
constexpr double kAddressRefusalBurst = 10.0 * kHttp2MaxStreams;
constexpr double kRefusalsPerSecond = 10.0;
constexpr std::uint32_t kWaryStreams = 16;
constexpr double kSpentTurns = 4.0;
// Addresses whose credit is kept (those refused lately); past it, the one with the most credit left
// is forgotten first.
constexpr std::size_t kRefusalAddresses = 4096;
// How long the GOAWAY of a connection told to calm down has to go before the connection closes.
// Nothing of it is read meanwhile: a client that goes on sending finds the socket full, and comes
// back a second later at the soonest, however fast it sends. (Closed with unread input, the socket
// sends a reset; a second after the GOAWAY, the client has had it.)
constexpr std::chrono::milliseconds kCalmLinger{1000};

// Wakes a waiting task; set() before wait() is not lost.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex) { timer_.expires_at(asio::steady_timer::time_point::max()); }
  void set() {
    set_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    while (!set_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(use_tuple);
    }
    set_ = false;
  }
  // As wait(), but gives up after `limit`: false when nothing came.
  asio::awaitable<bool> wait_for(std::chrono::milliseconds limit) {
    const auto deadline = asio::steady_timer::clock_type::now() + limit;
    while (!set_) {
      if (asio::steady_timer::clock_type::now() >= deadline) co_return false;
      timer_.expires_at(deadline);
      co_await timer_.async_wait(use_tuple);
    }
    set_ = false;
    co_return true;
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// Refusals (or turns) still allowed: up to a burst, refilled at `per_second`.
struct RefusalCredit {
  using Clock = std::chrono::steady_clock;
  double burst = 0;
  double left = 0;
  Clock::time_point at;
  double per_second = kRefusalsPerSecond;

  double refilled(Clock::time_point now) const {
    return std::min(burst, left + std::chrono::duration<double>(now - at).count() * per_second);
  }
  // When the next one is there (`now` when one is).
  Clock::time_point next(Clock::time_point now) const {
    const double short_of_one = 1.0 - refilled(now);
    if (short_of_one <= 0) return now;
    return now + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(short_of_one / per_second));
  }
  // One refusal: false when none was left.
  bool take(Clock::time_point now) {
    left = refilled(now);
    at = now;
    if (left < 1.0) return false;
    left -= 1.0;
    return true;
  }
};

// Each address's credit. Loop-thread only, like the accounts; an address whose credit is whole
// again is forgotten.
class RefusalCredits {
 public:
  using Clock = std::chrono::steady_clock;
  // One refusal of `address` (of the server whose accounts `ledger` keeps): false when its credit
  // was spent.
  bool take(const void* ledger, const std::string& address, Clock::time_point now) {
    auto it = credits_.find(Key{ledger, address});
    if (it == credits_.end()) {
      if (credits_.size() >= kRefusalAddresses) forget_one(now);
      it = credits_
               .emplace(Key{ledger, address},
                        Credit{.refusals = {.burst = kAddressRefusalBurst, .left = kAddressRefusalBurst, .at = now}})
               .first;
    }
    Credit& credit = it->second;
    if (credit.refusals.take(now)) return true;
    if (!credit.told) {
      credit.told = true;
      credit.turns = {.burst = kSpentTurns, .left = kSpentTurns, .at = now, .per_second = 1000.0 / kCalmLinger.count()};
    }
    return false;
  }
  // What is left of `address`'s credit.
  double left(const void* ledger, const std::string& address, Clock::time_point now) const {
    auto it = credits_.find(Key{ledger, address});
    return it == credits_.end() ? kAddressRefusalBurst : it->second.refusals.refilled(now);
  }
  // A turn for a new connection of `address`: always, unless the address was told to calm down and
  // has not a full house of refusals back.
  bool take_turn(const void* ledger, const std::string& address, Clock::time_point now) {
    Credit* credit = spent(ledger, address, now);
    return credit == nullptr || credit->turns.take(now);
  }
  // When `address` has its next turn.
  Clock::time_point next_turn(const void* ledger, const std::string& address, Clock::time_point now) {
    Credit* credit = spent(ledger, address, now);
    return credit == nullptr ? now : credit->turns.next(now);
  }

 private:
  using Key = std::pair<const void*, std::string>;
  struct Credit {
    RefusalCredit refusals;
    bool told = false;    // spent once: the address's connections take turns
    RefusalCredit turns;  // while told
  };
  // The credit of an address that was told to calm down and has not a full house back.
  Credit* spent(const void* ledger, const std::string& address, Clock::time_point now) {
    auto it = credits_.find(Key{ledger, address});
    if (it == credits_.end() || !it->second.told) return nullptr;
    if (it->second.refusals.refilled(now) < kHttp2MaxStreams) return &it->second;
    it->second.told = false;
    return nullptr;
  }
  // Forgets the addresses whose credit is whole again, else the one with the most left.
  void forget_one(Clock::time_point now) {
    std::erase_if(credits_,
                  [now](const auto& entry) { return entry.second.refusals.refilled(now) >= kAddressRefusalBurst; });
    if (credits_.size() < kRefusalAddresses) return;
    credits_.erase(std::ranges::max_element(credits_, {},
                                            [now](const auto& entry) { return entry.second.refusals.refilled(now); }));
  }
  std::map<Key, Credit> credits_;
};

RefusalCredits& refusal_credits() {
  thread_local RefusalCredits credits;
  return credits;
}

struct Session;

// The size of a decoded header list as SETTINGS_MAX_HEADER_LIST_SIZE counts it: each field's name
// and value and 32 bytes for the entry.
constexpr std::size_t kHeaderEntryOverhead = 32;

struct Stream {
  Stream(asio::any_io_executor ex, const ServerLimits& limits)
      : progress(limits.body_window, limits.body_window_bytes),
        body_signal(ex),
        answer_pace(limits.progress_timeout, limits.answer_window, limits.answer_window_bytes),
        drained(ex) {}
  std::int32_t id = 0;
  RequestHead head;
  // The decoded header list so far; past kMaxHeadBytes nothing more of it is kept and the request
  // is refused (HPACK lets a few bytes on the wire stand for kilobytes of fields).
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  // An answer the server gives itself, without the handler (the head was refused).
  std::optional<Response> refusal;
  // What the session still needs of the head once the handler has it (the head itself is moved
  // into the handler's request: a parked handler holds its head once).
  bool head_only = false;  // HEAD: the answer goes without its body
  std::optional<std::uint64_t> declared_length;
  BodyProgress progress;  // how slowly the body may come while the handler waits for it
  // Request body as it arrives, not yet taken by the handler (at most the stream's window).
  std::deque<std::string> body;
  std::uint64_t body_bytes = 0;
  std::uint64_t limit = 0;
  bool started = false;  // the head is complete and the handler runs
  bool running = false;  // run_stream has not ended
  // The handler's place in the client's share of running handlers: given back when the stream
  // closes with its answer whole (the client may open the next one at once), else when the handler
  // has ended.
  Hold handler;
  // The stream closed before its answer's end was sent (the client reset it, or the server cut it
  // off) while its handler still runs: the handler is ending, and counts as such.
  bool ending = false;
  // The server ended the stream (its reset is queued): nothing more of its answer goes, and the
  // reset must leave within the reset bound, else the connection ends (Session::watch_cuts).
  bool cut = false;
  std::chrono::steady_clock::time_point cut_at{};
  bool wants_socket = false;  // its next piece waits for the socket to take bytes (await_window)
  bool body_done = false;
  bool too_large = false;
  // Queued bytes would have gone past the client's share of buffered bodies: the body is dropped,
  // and the handler that asks for it is told so (503).
  bool past_share = false;
  bool discard = false;  // nobody reads the body any more: DATA is dropped as it comes
  bool reset = false;  // the stream is gone (closed in the session, or its connection ended)
  // Cancels the handler when the client resets the stream. Shared with the spawn's completion,
  // which uses the slot after the handler's frame (and perhaps the stream with it) is gone.
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
  Signal body_signal;
  // Answer body.
  std::string out;
  std::size_t out_offset = 0;
  bool out_done = false;
  bool deferred = false;
  bool responded = false;
  bool answered = false;  // the answer's end (END_STREAM) went to the session
  // How slowly the client takes the answer (see AnswerPace): bytes taken by the session so far.
  AnswerPace answer_pace;
  std::uint64_t answer_taken = 0;
  Signal drained;  // bytes of the answer's waiting piece went to the session (or the stream ended)
};

struct Session : std::enable_shared_from_this<Session> {
  Session(asio::any_io_executor ex, Http2Connection c, ServerLimits l)
      : executor(ex), conn(c), limits(l), wake(ex), write_timer(ex), cut_timer(ex) {}
  ~Session() {
    if (ng != nullptr) nghttp2_session_del(ng);
  }

  asio::any_io_executor executor;
  Http2Connection conn;
  ServerLimits limits;
  nghttp2_session* ng = nullptr;
  Signal wake;                     // something to send
  asio::steady_timer write_timer;  // a socket write without progress for the progress deadline
  asio::steady_timer cut_timer;    // the reset bound of the streams the server ended (watch_cuts)
  bool cut_watch = false;
  // The writer waits for the socket: a write is under way, or what went fills the socket. An answer
  // fetches no piece meanwhile (a client that stops reading holds what it had, nothing more).
  bool write_blocked = false;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams;
  std::shared_ptr<const Handler> app;
  std::shared_ptr<const std::function<std::uint64_t(const RequestHead&)>> body_limit;
  // Answers of this connection that hold a file open (static_files.cpp).
  std::shared_ptr<async::Semaphore> file_slots = std::make_shared<async::Semaphore>(
      static_cast<std::size_t>(std::min<std::uint64_t>(limits.files.per_connection, kHttp2MaxStreams)));
  bool closed = false;
  bool goaway_sent = false;
  bool writer_finished = false;
  std::optional<Signal> writer_done;
  // Input read but not yet given to the session (past one turn's work): taken at the next turn.
  std::string pending;
  std::size_t turn_streams = 0;  // streams begun in this turn
  // Where the input stands among the frames (the session's parser is always at the same place):
  // what is left of the preface, of the current frame's header and of its payload, and whether
  // that payload is DATA for a stream whose handler takes it (fed whole, outside the turn's bound).
  std::size_t magic_left = kClientMagicBytes;
  std::array<std::uint8_t, kFrameHeaderBytes> frame_header{};
  std::size_t frame_header_got = 0;
  std::uint32_t frame_left = 0;
  bool frame_is_body = false;
  // The last turn stopped at its bound: the next read takes no more than a turn's work, so what
  // waits for the connection's next turn stays small.
  bool turn_bounded = false;
  // What the last turn gave the session: payload of DATA for running handlers, anything else (a
  // preface, another frame's header or payload). A connection whose last turn was all the former
  // is in the middle of an upload: its next read takes the whole buffer, as if it were alone, since
  // such DATA makes no work of its own and the stream's window bounds it; any other frame sends it
  // back to a turn's share.
  bool turn_body = false;
  bool turn_other = false;
  // Streams whose heads came in input that is not all given to the session yet: their handlers
  // start once it is, so that a reset further on in the same read (a rapid reset) finds a stream
  // whose handler never began, as it did when a read went to the session whole.
  std::vector<std::shared_ptr<Stream>> waiting_starts;
  RefusalCredit refusals{
      .burst = kConnectionRefusalBurst, .left = kConnectionRefusalBurst, .at = std::chrono::steady_clock::now()};
  bool calmed = false;  // told to calm down: its GOAWAY goes, then the connection ends
  std::uint32_t max_streams = kHttp2MaxStreams;  // offered in its SETTINGS
  // Its address is short of refusals: kWaryStreams are offered in a second SETTINGS once the client
  // has acknowledged the first (offer_wary_streams).
  bool wary = false;

  // A stream the connection may not open now: refused (the client may try it again elsewhere or
  // later), and nothing of it is kept until its reset goes (its head may be 16 KiB), nor any body.
  void refuse(Stream& stream) {
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
    stream.head = RequestHead{};
    stream.discard = true;
    count_refusal();
  }

  // A stream refused, by this server or by the session (past the streams it advertised).
  void count_refusal() {
    // At shutdown every new stream is refused, whatever the client does.
    if (calmed || *conn.stopping) return;
    const auto now = std::chrono::steady_clock::now();
    // (Both are charged: a connection within its own credit still spends its address's.)
    const bool connection_may = refusals.take(now);
    if (!refusal_credits().take(&conn.account->ledger(), conn.account->address(), now) || !connection_may) {
      calm_down();
    }
  }

  // GOAWAY with ENHANCE_YOUR_CALM, naming the last stream taken; once it has gone the session wants
  // neither to read nor to write, and the writer ends. The reader stops giving input to the session.
  void calm_down() {
    calmed = true;
    nghttp2_session_terminate_session(ng, NGHTTP2_ENHANCE_YOUR_CALM);
    wake.set();
  }

  void update_idle() {
    if (closed) return;
    if (streams.empty() && !*conn.idle) *conn.idle_since = std::chrono::steady_clock::now();
    *conn.idle = streams.empty();
  }

  // The handler took `bytes` of the stream's body: the client may send as much again.
  void consumed(std::int32_t id, std::size_t bytes) {
    if (closed || bytes == 0) return;
    nghttp2_session_consume(ng, id, bytes);
    wake.set();
  }

  // From now on the stream's body is dropped as it comes; what waits is dropped now.
  void discard_body(Stream& stream) {
    stream.discard = true;
    consumed(stream.id, drop_queued(stream));
  }

  // Drops the body waiting for the handler: the bytes it held in the connection's window.
  std::size_t drop_queued(Stream& stream) {
    std::size_t queued = 0;
    for (const auto& piece : stream.body) queued += piece.size();
    stream.body.clear();
    conn.account->give_back(Held::BodyBytes, queued);
    return queued;
  }

  // Handlers of this connection whose streams closed before their answers' end.
  std::uint64_t ending() const { return conn.account->held(Held::EndingHandlers); }

  // Whether the socket takes bytes now: the writer is not waiting for it, and the kernel has room.
  bool socket_takes_bytes() const {
    if (write_blocked) return false;
    pollfd room{.fd = conn.socket->native_handle(), .events = POLLOUT, .revents = 0};
    return ::poll(&room, 1, 0) != 0;  // room, or an error the next write reports
  }

  // The socket takes bytes again: the answers waiting for it look again.
  void socket_freed() {
    write_blocked = false;
    for (auto& [id, stream] : streams) {
      if (stream->wants_socket) stream->drained.set();
    }
  }

  // Ends the connection with all it holds: the socket closes, its reader and writer end, and the
  // reader's end cancels every handler (their files and places come back as they end).
  void end_connection() {
    boost::system::error_code ignored;
    conn.socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn.socket->close(ignored);
    wake.set();
  }

  // Ends a stream from the server's side: its reset is queued (the session closes it as the reset
  // goes out, and on_stream_close follows), and nothing more of its answer or body is kept. A reset
  // is no end until it is written: one that cannot be (the client reads nothing) ends the connection
  // after the reset bound.
  void reset_stream(Stream& stream, std::uint32_t code) {
    if (closed || stream.reset || stream.cut) return;
    stream.cut = true;
    stream.cut_at = std::chrono::steady_clock::now();
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream.id, code);
    std::string().swap(stream.out);
    stream.out_offset = 0;
    discard_body(stream);
    stream.drained.set();
    stream.body_signal.set();
    if (!cut_watch) {
      cut_watch = true;
      asio::co_spawn(executor, watch_cuts(shared_from_this()), asio::detached);
    }
    wake.set();
  }

  // Ends the connection when a stream the server ended is still there after the reset bound.
  static asio::awaitable<void> watch_cuts(std::shared_ptr<Session> s) {
    while (!s->closed) {
      std::optional<std::chrono::steady_clock::time_point> first;
      for (const auto& [id, stream] : s->streams) {
        if (stream->cut && !stream->reset && (!first || stream->cut_at < *first)) first = stream->cut_at;
      }
      if (!first) break;
      const auto due = *first + s->limits.reset_bound;
      if (std::chrono::steady_clock::now() >= due) {
        s->end_connection();
        break;
      }
      s->cut_timer.expires_at(due);
      co_await s->cut_timer.async_wait(use_tuple);
    }
    s->cut_watch = false;
  }

  // How what a stream holds gives way to a newcomer: the stream is reset and its handler cancelled
  // at once, so that its file closes and its piece goes within a turn, whether or not the reset
  // can be written; the connection and its other streams go on (unless the reset cannot be written).
  std::function<void()> gives_way(const std::shared_ptr<Stream>& stream) {
    return [weak_session = weak_from_this(), weak_stream = std::weak_ptr<Stream>(stream)] {
      auto session = weak_session.lock();
      auto held = weak_stream.lock();
      if (!session || !held) return;
      session->reset_stream(*held, NGHTTP2_CANCEL);
      if (held->running) held->cancel->emit(asio::cancellation_type::terminal);
    };
  }
};

// The stream is over for its handler: gone, cut off by the server, or its connection ended.
bool over(const Session& s, const Stream& stream) { return s.closed || stream.reset || stream.cut; }

class StreamBody final : public BodyReader {
 public:
  StreamBody(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next() override {
    for (;;) {
      if (stream_->too_large || (stream_->declared_length && *stream_->declared_length > stream_->limit)) {
        co_return std::unexpected(BodyError::TooLarge);
      }
      if (stream_->past_share) co_return std::unexpected(BodyError::PastShare);
      if (!stream_->body.empty()) {
        std::string piece = std::move(stream_->body.front());
        stream_->body.pop_front();
        // Handed over: a handler that keeps the piece counts it in its own hold from here on.
        session_->conn.account->give_back(Held::BodyBytes, piece.size());
        stream_->progress.record(std::chrono::steady_clock::duration::zero(), piece.size());
        session_->consumed(stream_->id, piece.size());
        co_return std::optional<std::string>(std::move(piece));
      }
      if (stream_->body_done) co_return std::optional<std::string>{};
      if (stream_->reset || stream_->cut) co_return std::unexpected(BodyError::Failed);
      // Waiting for the client: a body that comes too slowly ends its stream, however much else
      // (PINGs, other streams) keeps the connection busy. (Its bytes count as the handler takes
      // them: until then the window, not the client, holds the body back.)
      const auto allowance = stream_->progress.allowance();
      if (allowance == std::chrono::steady_clock::duration::zero()) {
        session_->reset_stream(*stream_, NGHTTP2_CANCEL);
        co_return std::unexpected(BodyError::Failed);
      }
      const auto since = std::chrono::steady_clock::now();
      auto waiting = stream_->body_signal.wait_for(std::chrono::ceil<std::chrono::milliseconds>(allowance));
      co_await std::move(waiting);
      stream_->progress.record(std::chrono::steady_clock::now() - since, 0);
    }
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> stream_;
};

std::shared_ptr<Stream> find_stream(Session* s, std::int32_t id) {
  auto it = s->streams.find(id);
  return it == s->streams.end() ? nullptr : it->second;
}

ssize_t read_answer(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                    nghttp2_data_source*, void* user) {
  auto* s = static_cast<Session*>(user);
  auto stream = find_stream(s, id);
  if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (stream->cut) {
    // Its reset goes first; nothing more of the answer does.
    stream->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t available = stream->out.size() - stream->out_offset;
  if (available == 0) {
    if (stream->out_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream->answered = true;
      return 0;
    }
    stream->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = std::min(available, length);
  std::memcpy(buf, stream->out.data() + stream->out_offset, n);
  stream->out_offset += n;
  stream->answer_taken += n;
  if (stream->out_offset == stream->out.size()) {
    stream->out.clear();
    stream->out_offset = 0;
    if (stream->out_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream->answered = true;
    }
  }
  stream->drained.set();
  return static_cast<ssize_t>(n);
}

void resume(Session* s, Stream& stream) {
  if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(s->ng, stream.id);
  }
  s->wake.set();
}

// Waits until the session has taken the whole waiting piece of the answer. A piece the client's
// flow-control window keeps back slower than the answer's pace (AnswerPace: a window opened a byte
// at a time is not progress) ends the stream: false then.
asio::awaitable<bool> await_drained(std::shared_ptr<Session> s, std::shared_ptr<Stream> stream) {
  for (;;) {
    if (stream->out.empty() || over(*s, *stream)) break;
    const auto wait = stream->answer_pace.next_wait();
    if (wait == AnswerPace::Duration::zero()) {
      s->reset_stream(*stream, NGHTTP2_CANCEL);
      co_return false;
    }
    const auto since = std::chrono::steady_clock::now();
    const std::uint64_t taken = stream->answer_taken;
    auto waiting = stream->drained.wait_for(std::chrono::ceil<std::chrono::milliseconds>(wait));
    co_await std::move(waiting);
    if (!stream->answer_pace.record(std::chrono::steady_clock::now() - since, stream->answer_taken - taken)) {
      s->reset_stream(*stream, NGHTTP2_CANCEL);
      co_return false;
    }
  }
  const bool open = !over(*s, *stream);
  if (open) stream->answer_pace.caught_up();
  co_return open;
}

// Waits until the client's windows (the stream's and the connection's) let some of the answer
// through and the socket takes bytes, before its next piece is fetched: a stream the client keeps
// shut, or whose connection it does not read, holds no piece of its answer (64 KiB of a file) in
// memory. The wait is the client's, under the answer's pace; false when the stream ended.
asio::awaitable<bool> await_window(std::shared_ptr<Session> s, std::shared_ptr<Stream> stream) {
  for (;;) {
    stream->wants_socket = false;
    if (over(*s, *stream)) co_return false;
    if (nghttp2_session_get_stream_remote_window_size(s->ng, stream->id) > 0 &&
        nghttp2_session_get_remote_window_size(s->ng) > 0) {
      if (s->socket_takes_bytes()) co_return true;
      stream->wants_socket = true;
    }
    const auto wait = stream->answer_pace.next_wait();
    if (wait == AnswerPace::Duration::zero()) {
      s->reset_stream(*stream, NGHTTP2_CANCEL);
      co_return false;
    }
    const auto since = std::chrono::steady_clock::now();
    auto waiting = stream->drained.wait_for(std::chrono::ceil<std::chrono::milliseconds>(wait));
    co_await std::move(waiting);
    if (!stream->answer_pace.record(std::chrono::steady_clock::now() - since, 0)) {
      s->reset_stream(*stream, NGHTTP2_CANCEL);
      co_return false;
    }
  }
}

asio::awaitable<void> answer_stream(std::shared_ptr<Session> s, std::shared_ptr<Stream> stream) {
  if (over(*s, *stream)) co_return;  // reset before its handler began
  Response response;
  if (stream->refusal) {
    response = std::move(*stream->refusal);
  } else {
    Request request{std::move(stream->head), std::make_shared<StreamBody>(s, stream), std::chrono::steady_clock::now(),
                    s->file_slots, s->conn.account};
    stream->head = RequestHead{};
    request.give_way = s->gives_way(stream);
    auto task = (*s->app)(std::move(request));
    response = co_await std::move(task);
  }
  if (over(*s, *stream)) co_return;
  // The handler is done with the body: what the client still sends is dropped as it comes (not
  // reset: clients such as curl 7.88 take a reset after a complete answer for a failure).
  s->discard_body(*stream);
  if (is_event_stream(response)) bound_send_buffer(s->conn.socket->native_handle());
  const bool head_only = stream->head_only;
  std::vector<std::string> names;
  std::vector<std::string> values;
  names.push_back(":status");
  values.push_back(std::to_string(response.status));
  for (const auto& field : response.headers.fields()) {
    std::string name = field.name;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "connection" || name == "keep-alive" || name == "transfer-encoding") continue;
    names.push_back(std::move(name));
    values.push_back(field.value);
  }
  std::optional<std::uint64_t> length =
      response.chunks ? response.content_length : std::optional<std::uint64_t>(response.body.size());
  if (length && response.status >= 200 && response.status != 204 && response.status != 304) {
    names.push_back("content-length");
    values.push_back(std::to_string(*length));
  }
  std::vector<nghttp2_nv> nva;
  for (std::size_t i = 0; i < names.size(); ++i) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(names[i].data()), reinterpret_cast<std::uint8_t*>(values[i].data()),
                   names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});
  }
  const bool no_body = head_only || response.status < 200 || response.status == 204 || response.status == 304 ||
                       (!response.chunks && response.body.empty());
  nghttp2_data_provider provider{};
  provider.read_callback = read_answer;
  if (!no_body && !response.chunks) {
    stream->out = std::move(response.body);
    stream->out_done = true;
  }
  stream->responded = true;
  stream->answered = no_body;
  nghttp2_submit_response(s->ng, stream->id, nva.data(), nva.size(), no_body ? nullptr : &provider);
  s->wake.set();
  if (no_body) co_return;
  if (!response.chunks) {
    // An answer sent whole has the same deadline for its DATA as a streamed one: a client that
    // never opens its window does not hold the stream, and with it the connection, for ever.
    auto draining = await_drained(s, stream);
    co_await std::move(draining);
    co_return;
  }
  for (;;) {
    auto opening = await_window(s, stream);
    if (!co_await std::move(opening)) co_return;
    std::optional<std::string> piece = co_await response.chunks();
    if (over(*s, *stream)) co_return;
    if (!piece) {
      stream->out_done = true;
      resume(s.get(), *stream);
      co_return;
    }
    // Moved, not copied: the piece waits for the client once, not twice.
    stream->out = std::move(*piece);
    stream->out_offset = 0;
    piece.reset();
    resume(s.get(), *stream);
    // Keep at most one piece waiting: the next is fetched once the session has taken this one.
    auto draining = await_drained(s, stream);
    if (!co_await std::move(draining)) co_return;
  }
}

// A stream's handler counts as running from start_stream to the end of run_stream, however it
// ends; what it held in memory may be free then (the account's release checks soon). Its place
// among the client's handlers stands for the stream too (its head, its state in the session): it
// is given back once the stream is gone as well, or its answer went whole.
struct EndOfRun {
  Session& s;
  Stream& stream;
  ~EndOfRun() {
    stream.running = false;
    if (stream.ending) {
      stream.ending = false;
      s.conn.account->give_back(Held::EndingHandlers, 1);
    }
    if (stream.answered || stream.reset) stream.handler.release();
  }
};

asio::awaitable<void> run_stream(std::shared_ptr<Session> s, std::shared_ptr<Stream> stream) {
  EndOfRun counted{*s, *stream};
  bool failed = false;
  try {
    auto answering = answer_stream(s, stream);
    co_await std::move(answering);
  } catch (const boost::system::system_error&) {
    // Cancelled: the client reset the stream, or the connection ended.
  } catch (...) {
    // A handler that throws ends its stream, never the connection or the service.
    failed = true;
  }
  if (failed) s->reset_stream(*stream, NGHTTP2_INTERNAL_ERROR);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  ++s->turn_streams;
  auto stream = std::make_shared<Stream>(s->executor, s->limits);
  stream->id = frame->hd.stream_id;
  stream->head.version = HttpVersion::Http2;
  s->streams[stream->id] = stream;
  s->update_idle();
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto* s = static_cast<Session*>(user);
  // Trailer fields (a second HEADERS) are not part of the request's head.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = find_stream(s, frame->hd.stream_id);
  if (!stream || stream->head_too_large) return 0;
  stream->head_bytes += namelen + valuelen + kHeaderEntryOverhead;
  if (stream->head_bytes > kMaxHeadBytes) {
    // Dropped with what was kept: the rest of the block is still decoded (the table must stay in
    // step) but nothing of it is kept.
    stream->head_too_large = true;
    stream->head = RequestHead{};
    stream->head.version = HttpVersion::Http2;
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    stream->head.method = v;
  } else if (n == ":path") {
    stream->head.target = v;
  } else if (n == ":authority") {
    stream->head.authority = v;
  } else if (!n.empty() && n.front() != ':') {
    if (n == "content-length") {
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      if (ec == std::errc() && end == v.data() + v.size()) stream->head.content_length = length;
    }
    stream->head.headers.add(n, std::move(v));
  }
  return 0;
}

void start_stream(Session* s, const std::shared_ptr<Stream>& stream) {
  auto& head = stream->head;
  auto question = head.target.find('?');
  head.path = head.target.substr(0, question);
  if (question != std::string::npos) head.query = head.target.substr(question + 1);
  stream->limit = (*s->body_limit)(head);
  stream->head_only = head.method == "HEAD";
  stream->declared_length = head.content_length;
  stream->started = true;
  s->waiting_starts.push_back(stream);
}

// The handlers of the streams begun in input the session has now taken whole; a stream reset or
// ended meanwhile gave its place back when it closed and starts nothing.
void start_waiting_handlers(Session& s) {
  if (!s.pending.empty() || s.waiting_starts.empty()) return;
  std::vector<std::shared_ptr<Stream>> starting;
  starting.swap(s.waiting_starts);
  if (s.closed) return;
  for (auto& stream : starting) {
    if (stream->reset || stream->cut) continue;
    stream->running = true;
    asio::co_spawn(
        s.executor, run_stream(s.shared_from_this(), stream),
        asio::bind_cancellation_slot(stream->cancel->slot(), [signal = stream->cancel](std::exception_ptr) {}));
  }
}

// A client may open streams before the server's SETTINGS reach it, as many as it likes: what it
// opened before it acknowledged them is judged by kHttp2MaxStreams (the session would refuse past
// an offer it has not yet seen, and the requests of a client within its share were lost). Once it
// has them, a wary connection is offered kWaryStreams: a flooder that comes back has its first
// flight decoded, in its turn, not a hundred streams a refusal.
void offer_wary_streams(Session& s) {
  s.wary = false;
  s.max_streams = kWaryStreams;
  const nghttp2_settings_entry offer{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kWaryStreams};
  nghttp2_submit_settings(s.ng, NGHTTP2_FLAG_NONE, &offer, 1);
  s.wake.set();
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<Session*>(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && s->wary) {
    offer_wary_streams(*s);
  }
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_SETTINGS) {
    // A window may have opened: the answers waiting for one look again (await_window).
    for (auto& [id, open] : s->streams) {
      if (frame->hd.stream_id == 0 || frame->hd.stream_id == id) open->drained.set();
    }
    return 0;
  }
  auto stream = find_stream(s, frame->hd.stream_id);
  if (!stream) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (end_stream) stream->body_done = true;
    // At shutdown, or while the open streams (this one among them) and the handlers of streams the
    // client reset that are still ending make more than the bound, the stream is refused: the
    // client may try it again. A handler whose answer went whole no longer counts.
    // Past the address's share of running handlers it is refused the same way.
    if (*s->conn.stopping || s->calmed || s->streams.size() + s->ending() > s->max_streams ||
        !(stream->handler = Hold::take(s->conn.account, Held::Handlers,
                                       handler_places(stream->head_too_large ? 0 : stream->head_bytes),
                                       oldest_first(std::chrono::steady_clock::now(), s->gives_way(stream))))) {
      s->refuse(*stream);
      return 0;
    }
    if (stream->head_too_large) {
      // Answered like an HTTP/1.1 head past its bound; whatever body follows is dropped.
      stream->refusal = text_response(431, "Request header fields too large");
      s->discard_body(*stream);
    }
    start_stream(s, stream);
  } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
    // The body's end: with its last DATA, or with trailers (HEADERS after the DATA).
    stream->body_done = true;
    stream->body_signal.set();
  }
  return 0;
}

// A stream the session itself refused or reset (past the streams it advertised, a malformed head):
// counted as a stream the connection may not open.
int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
  auto* s = static_cast<Session*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    ++s->turn_streams;
    s->count_refusal();
  }
  return 0;
}

int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user) {
  auto* s = static_cast<Session*>(user);
  auto stream = find_stream(s, id);
  if (!stream || stream->discard) {
    // Nobody reads it: dropped at once, and the window stays open for the other streams.
    nghttp2_session_consume(s->ng, id, len);
    return 0;
  }
  stream->body_bytes += len;
  if (stream->body_bytes > stream->limit) {
    // Past the route's limit (a route that reads no body has none): nothing more is kept.
    stream->too_large = true;
    nghttp2_session_consume(s->ng, id, len);
    s->discard_body(*stream);
  } else if (!s->conn.account->take(Held::BodyBytes, len)) {
    // Queued bytes are memory the client makes the server hold, whatever the windows allow (an
    // address with a hundred connections has a hundred windows): past its share the stream's body
    // is dropped with what it queued, and its handler answers 503. Other streams keep theirs.
    stream->past_share = true;
    nghttp2_session_consume(s->ng, id, len);
    s->discard_body(*stream);
  } else if (!stream->body.empty() && stream->body.back().size() + len <= kSmallPieceBytes) {
    // A piece of its own for each small DATA frame would cost a string (32 bytes, more on the heap)
    // for every byte charged: a client sending one-byte frames would hold thirty times its share.
    // Joined, a small piece holds at most about twice its bytes.
    stream->body.back().append(reinterpret_cast<const char*>(data), len);
  } else {
    stream->body.emplace_back(reinterpret_cast<const char*>(data), len);
  }
  stream->body_signal.set();
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto* s = static_cast<Session*>(user);
  auto stream = find_stream(s, id);
  if (!stream) return 0;
  stream->reset = true;
  if (stream->running && !stream->answered && !stream->ending) {
    stream->ending = true;
    s->conn.account->add(Held::EndingHandlers, 1);
  }
  if (stream->answered || !stream->running) stream->handler.release();
  // The body the handler had not taken gives its bytes back to the connection's window; kept, they
  // would shut the window for every other stream for good.
  const std::size_t queued = s->drop_queued(*stream);
  if (queued > 0) nghttp2_session_consume_connection(s->ng, queued);
  stream->body_signal.set();
  stream->drained.set();
  s->streams.erase(id);
  s->update_idle();
  // A handler still running for a stream that is gone (the client reset it) stops now: its work
  // (a command, a file) ends with it.
  if (stream->running) stream->cancel->emit(asio::cancellation_type::terminal);
  return 0;
}

// Arms the progress deadline of one wait for the socket: past it the socket's waits are cancelled
// (and with them the connection).
void arm_write_deadline(Session& s) {
  s.write_timer.expires_after(s.limits.progress_timeout);
  s.write_timer.async_wait([socket = s.conn.socket](const boost::system::error_code& ec) {
    // (The socket may be closed by then: the wait it ended took another way out first.)
    boost::system::error_code ignored;
    if (!ec) socket->cancel(ignored);
  });
}

// Writes to the socket; a write that makes no progress for the progress deadline fails (and with
// it the connection).
asio::awaitable<bool> write_all(std::shared_ptr<Session> s, const std::string& out) {
  s->write_blocked = true;
  std::size_t written = 0;
  while (written < out.size()) {
    arm_write_deadline(*s);
    auto [ec, n] = co_await s->conn.socket->async_write_some(asio::buffer(out.data() + written, out.size() - written),
                                                             use_tuple);
    s->write_timer.cancel();
    if (ec) co_return false;
    written += n;
  }
  co_return true;
}

// After a write: the answers may fetch their next pieces once the socket has room again (waited
// for under the progress deadline: a socket that never takes another byte ends the connection).
asio::awaitable<bool> await_room(std::shared_ptr<Session> s) {
  if (!s->write_blocked) co_return true;
  pollfd room{.fd = s->conn.socket->native_handle(), .events = POLLOUT, .revents = 0};
  if (::poll(&room, 1, 0) == 0) {
    arm_write_deadline(*s);
    auto [ec] = co_await s->conn.socket->async_wait(asio::ip::tcp::socket::wait_write, use_tuple);
    s->write_timer.cancel();
    if (ec) co_return false;
  }
  s->socket_freed();
  co_return true;
}

// Sends what the session has to send; false when the connection failed.
asio::awaitable<bool> flush(std::shared_ptr<Session> s) {
  std::string out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(s->ng, &data);
    if (n < 0) {
      // What was gathered (a GOAWAY among it) still goes.
      if (!out.empty()) {
        auto writing = write_all(s, out);
        co_await std::move(writing);
      }
      co_return false;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (out.size() >= kWriteBatchBytes) {
      auto writing = write_all(s, out);
      if (!co_await std::move(writing)) co_return false;
      out.clear();
    }
  }
  if (!out.empty()) {
    auto writing = write_all(s, out);
    if (!co_await std::move(writing)) co_return false;
  }
  auto room = await_room(s);
  co_return co_await std::move(room);
}

asio::awaitable<void> write_loop(std::shared_ptr<Session> s) {
  while (!s->closed) {
    auto flushing = flush(s);
    if (!co_await std::move(flushing)) break;
    if (*s->conn.stopping && !s->goaway_sent) {
      // GOAWAY first, naming the last stream taken: the client knows at once which of its streams
      // will still be answered and which it may send again elsewhere. The connection ends once
      // those are done (or at the drain bound).
      s->goaway_sent = true;
      nghttp2_submit_goaway(s->ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s->ng), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      continue;
    }
    if (s->goaway_sent && s->streams.empty()) break;
    if (!nghttp2_session_want_read(s->ng) && !nghttp2_session_want_write(s->ng)) break;
    co_await s->wake.wait();
  }
}

asio::awaitable<void> writer(std::shared_ptr<Session> s) {
  try {
    auto writing = write_loop(s);
    co_await std::move(writing);
  } catch (...) {
    // Whatever ends the writer ends the connection; the reader is woken below.
  }
  boost::system::error_code ignored;
  if (s->calmed && !s->closed) {
    // The GOAWAY went: the reader drops what the client still sends for a while, then closes.
    s->conn.socket->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  } else {
    s->closed = true;
    s->conn.socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s->conn.socket->close(ignored);
  }
  s->writer_finished = true;
  s->writer_done->set();
}

// The buffer every connection of the loop's thread reads into: a read is handed to its session
// before the loop runs anything else, so one buffer serves them all, and a connection waiting for
// bytes holds none.
std::span<char> loop_read_buffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadBytes]);
  return {buffer.get(), kReadBytes};
}

// How long the next read may take: a connection without streams, or with a stream whose head is
// not complete, waits for a request head; a stream whose body is still coming waits for progress;
// streams that only answer (an event stream) leave the reading without a deadline.
std::optional<std::chrono::milliseconds> read_deadline(const Session& s) {
  if (s.streams.empty()) return s.limits.head_timeout;
  bool body_pending = false;
  for (const auto& [id, stream] : s.streams) {
    if (!stream->started) return s.limits.head_timeout;
    if (!stream->body_done) body_pending = true;
  }
  if (body_pending) return s.limits.progress_timeout;
  return std::nullopt;
}

// The part of `input` the session is to take next as one piece (at most `most` bytes of a
// frame's header or payload, the whole of a body's DATA payload), and whether it counts toward the
// turn's bound. The cursor moves past it.
std::pair<std::size_t, bool> next_piece(Session& s, std::string_view input, std::size_t most) {
  if (s.magic_left > 0) {
    const std::size_t n = std::min(s.magic_left, input.size());
    s.magic_left -= n;
    s.turn_other = true;
    return {n, true};
  }
  if (s.frame_header_got < kFrameHeaderBytes) {
    const std::size_t n = std::min(kFrameHeaderBytes - s.frame_header_got, input.size());
    std::memcpy(s.frame_header.data() + s.frame_header_got, input.data(), n);
    s.frame_header_got += n;
    if (s.frame_header_got == kFrameHeaderBytes) {
      const auto& h = s.frame_header;
      s.frame_left = (std::uint32_t{h[0]} << 16) | (std::uint32_t{h[1]} << 8) | h[2];
      const std::int32_t id = static_cast<std::int32_t>(
          ((std::uint32_t{h[5]} << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8]) &
          0x7fffffffU);
      std::shared_ptr<Stream> stream = h[3] == NGHTTP2_DATA ? find_stream(&s, id) : nullptr;
      s.frame_is_body = stream && stream->started && !stream->discard;
      if (!s.frame_is_body) s.turn_other = true;
      if (s.frame_left == 0) s.frame_header_got = 0;
    }
    return {n, true};
  }
  const std::size_t n = std::min<std::size_t>(
      {static_cast<std::size_t>(s.frame_left), input.size(), s.frame_is_body ? input.size() : most});
  s.frame_left -= static_cast<std::uint32_t>(n);
  if (s.frame_left == 0) s.frame_header_got = 0;
  (s.frame_is_body ? s.turn_body : s.turn_other) = true;
  return {n, !s.frame_is_body};
}

// The connection is the only one on the server: its turns are not bounded by bytes.
bool alone(const Session& s) { return s.conn.account->ledger().total(Held::Connections) <= 1; }

// How much of the socket the next read takes: all the buffer holds for a connection alone on the
// server whose last turn took all it read, or for one whose last turn was only DATA for running
// handlers (an upload under way costs the same reads beside other connections); else a turn's share, and beyond it only the rest of the
// DATA frame under way when that goes whole to a running handler (the stream's window bounds it).
// Frames that make work wait in the socket, not in the connection's pending input.
std::size_t read_size(const Session& s) {
  if (!s.turn_bounded && (alone(s) || (s.turn_body && !s.turn_other))) return kReadBytes;
  const std::size_t body = s.frame_header_got == kFrameHeaderBytes && s.frame_is_body ? s.frame_left : 0;
  return std::min(kReadBytes, kTurnBytes + body);
}

// Gives the session at most one turn's work of `input` (kTurnBytes of what counts, kTurnStreams):
// the bytes it took, or -1 when the connection failed. Nothing more is taken once the connection
// was told to calm down.
std::ptrdiff_t feed(Session& s, std::string_view input) {
  s.turn_streams = 0;
  s.turn_body = false;
  s.turn_other = false;
  const bool by_itself = alone(s);
  std::size_t fed = 0;
  std::size_t counted = 0;
  while (fed < input.size() && (by_itself || counted < kTurnBytes) && s.turn_streams < kTurnStreams && !s.calmed) {
    const auto [n, counts] =
        next_piece(s, input.substr(fed), by_itself ? input.size() : std::min(kSliceBytes, kTurnBytes - counted));
    if (nghttp2_session_mem_recv(s.ng, reinterpret_cast<const std::uint8_t*>(input.data() + fed), n) < 0) {
      return -1;
    }
    fed += n;
    if (counts) counted += n;
  }
  s.turn_bounded = fed < input.size();
  return static_cast<std::ptrdiff_t>(fed);
}

// A connection told to calm down: its GOAWAY goes (the writer ends after it and shuts the sending
// side), and the connection closes kCalmLinger later, or once the client has closed its side,
// nothing of it read meanwhile (a GOAWAY that cannot be written ends with the connection then).
// Its streams hold their places until it closes: a client that closes at once gives them back at
// once, for its address's next connection.
asio::awaitable<void> linger_calmed(std::shared_ptr<Session> s) {
  constexpr std::chrono::milliseconds kLook{50};
  asio::steady_timer timer(s->executor);
  const auto deadline = std::chrono::steady_clock::now() + kCalmLinger;
  while (std::chrono::steady_clock::now() < deadline) {
    // Asked of the kernel without reading: the client's end, or the connection's failure.
    pollfd end{.fd = s->conn.socket->native_handle(), .events = POLLRDHUP, .revents = 0};
    if (end.fd < 0 || ::poll(&end, 1, 0) != 0) break;
    timer.expires_after(kLook);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) break;
  }
}

// A new connection's turn (see kSpentTurns): true at once unless its address spent its refusals
// lately; else waited for, nothing of the connection read, for kCalmLinger at most. One that
// finds none is told to calm down at the end of the wait: a client that comes back as soon as it
// is told comes back a second later.
asio::awaitable<bool> await_turn(std::shared_ptr<Session> s) {
  using Clock = std::chrono::steady_clock;
  const void* ledger = &s->conn.account->ledger();
  const std::string address = s->conn.account->address();
  const auto deadline = Clock::now() + kCalmLinger;
  asio::steady_timer timer(s->executor);
  for (;;) {
    const auto now = Clock::now();
    if (refusal_credits().take_turn(ledger, address, now)) co_return true;
    if (now >= deadline || *s->conn.stopping) break;
    timer.expires_at(std::min(deadline, refusal_credits().next_turn(ledger, address, now)));
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return false;
  }
  timer.expires_at(deadline);
  co_await timer.async_wait(use_tuple);
  co_return false;
}

}  // namespace

asio::awaitable<void> serve_http2(Http2Connection connection, std::string initial, std::shared_ptr<const Handler> app,
                                  std::shared_ptr<const std::function<std::uint64_t(const RequestHead&)>> body_limit,
                                  ServerLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto s = std::make_shared<Session>(executor, connection, limits);
  s->app = std::move(app);
  s->body_limit = std::move(body_limit);
  s->writer_done.emplace(executor);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, on_invalid_frame_recv);
  // Windows open only as the handlers take the body (Session::consumed), never on arrival.
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Closed streams are not kept for the priority tree (which this server does not use to order
  // its answers): kept, each connection held its last hundred streams, some 30 KiB, for good.
  nghttp2_option_set_no_closed_streams(option, 1);
  int rc = nghttp2_session_server_new2(&s->ng, callbacks, s.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rc != 0) co_return;
  s->wary = refusal_credits().left(&connection.account->ledger(), connection.account->address(),
                                   std::chrono::steady_clock::now()) < kHttp2MaxStreams;
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, s->max_streams},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kHttp2StreamWindow},
                                       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeadBytes}};
  nghttp2_submit_settings(s->ng, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(s->ng, NGHTTP2_FLAG_NONE, 0, kHttp2ConnectionWindow);
  *connection.idle = true;
  *connection.on_stopping = [weak = std::weak_ptr<Session>(s)] {
    if (auto session = weak.lock()) session->wake.set();
  };
  // Shut down before the session began: it says GOAWAY at once.
  if (*connection.stopping) s->wake.set();
  {
    auto turn = await_turn(s);
    if (!co_await std::move(turn) && !*connection.stopping) s->calm_down();
  }
  // Reads happen only once the socket is readable; a wake-up without bytes must not block the loop.
  boost::system::error_code unblocked;
  connection.socket->non_blocking(true, unblocked);
  asio::co_spawn(executor, writer(s), asio::detached);
  s->pending = std::move(initial);
  asio::steady_timer read_timer(executor);
  while (!s->closed && !s->calmed) {
    if (!s->pending.empty()) {
      // Input left from an earlier turn: taken after the other connections' turns.
      co_await asio::post(executor, asio::use_awaitable);
      if (s->closed) break;
      const std::ptrdiff_t fed = feed(*s, s->pending);
      if (fed < 0) break;
      if (static_cast<std::size_t>(fed) == s->pending.size()) {
        // (Assigning an empty string would keep the buffer: a string keeps its capacity when given
        // a short one, and this one lives as long as the connection.)
        std::string().swap(s->pending);
      } else {
        s->pending.erase(0, static_cast<std::size_t>(fed));
      }
      start_waiting_handlers(*s);
      s->wake.set();
      continue;
    }
    if (auto limit = read_deadline(*s)) {
      read_timer.expires_after(*limit);
      read_timer.async_wait([socket = connection.socket](const boost::system::error_code& ec) {
        // (The socket may be closed by then: the wait it ended took another way out first.)
        boost::system::error_code ignored;
        if (!ec) socket->cancel(ignored);
      });
    }
    // An idle connection holds no read buffer: it waits for bytes, then reads them into the
    // loop's buffer, which the session has taken whole before anything else runs.
    auto [ec] = co_await connection.socket->async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
    read_timer.cancel();
    if (ec) break;
    std::span<char> buffer = loop_read_buffer();
    const std::size_t n =
        connection.socket->read_some(asio::buffer(buffer.data(), std::min(buffer.size(), read_size(*s))), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) break;
    const std::ptrdiff_t fed = feed(*s, std::string_view(buffer.data(), n));
    if (fed < 0) break;
    if (static_cast<std::size_t>(fed) < n && !s->calmed) s->pending.assign(buffer.data() + fed, n - fed);
    start_waiting_handlers(*s);
    s->wake.set();
  }
  if (s->calmed && !s->closed) {
    std::string().swap(s->pending);
    auto lingering = linger_calmed(s);
    co_await std::move(lingering);
    s->end_connection();
  }
  s->closed = true;
  // The connection's end ends every handler it started, as a reset does: none goes on holding a
  // place in the command queue, a file or a lock for a client that is gone.
  std::vector<std::shared_ptr<Stream>> open;
  for (auto& [id, stream] : s->streams) open.push_back(stream);
  for (auto& stream : open) {
    stream->reset = true;
    stream->body_signal.set();
    stream->drained.set();
    if (stream->running) {
      stream->cancel->emit(asio::cancellation_type::terminal);
    } else {
      stream->handler.release();
    }
  }
  s->cut_timer.cancel();
  s->wake.set();
  *connection.on_stopping = nullptr;
  // The writer uses the socket: it ends before the connection goes.
  while (!s->writer_finished) co_await s->writer_done->wait();
}

}  // namespace vardel::hostwarden
