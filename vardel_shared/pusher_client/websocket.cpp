/*
 * Runs a client websocket over TCP or TLS as coroutines. make_websocket parses the URL and builds
 * an unopened connection; open() must then succeed before read() and write_text() can move
 * messages. These operations share aborted_, which abort() sets before closing the socket, so a
 * step that wakes up can tell a local close from a network error. No lock guards that state, so
 * calls on one connection must not run in parallel on several threads. Failures are returned as
 * values that carry the name of the stage.
 */
#include "pusher_client/websocket.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "pusher_client/byte_stream.hpp"
#include "pusher_client/ws_url.hpp"

namespace vardel::pusher_client::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Makes co_await yield the error code as the first tuple element instead of throwing it, so every
// step can name its own stage.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

WebsocketFailure failure(std::string stage, const boost::system::error_code& ec, std::string extra = {}) {
  std::string message = ec.message();
  if (!extra.empty()) message += " (" + extra + ")";
  return WebsocketFailure{std::move(stage), ec.category().name(), ec.value(), std::move(message)};
}

std::string control_debug(websocket::frame_type kind, std::string_view payload) {
  switch (kind) {
    case websocket::frame_type::ping:
      return fmt::format("Ping([{}])", hex_preview(payload));
    case websocket::frame_type::pong:
      return fmt::format("Pong([{}])", hex_preview(payload));
    case websocket::frame_type::close:
      return fmt::format("Close({:?})", payload);
  }
  return "Control";
}

// One connection type for ws:// and wss://: the transport is chosen at run time (ByteStream), so
// Beast's websocket operations are compiled once.
class BeastConnection final : public WsConnection, public std::enable_shared_from_this<BeastConnection> {
  using Stream = websocket::stream<ByteStream>;

 public:
  // The initialisers read url_ because the url parameter has already been moved from by then.
  BeastConnection(const asio::any_io_executor& executor, WsUrl url, WsSettings settings)
      : url_(std::move(url)),
        settings_(std::move(settings)),
        tls_context_(url_.tls ? std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client) : nullptr),
        resolver_(executor),
        ws_(tls_context_ ? ByteStream(tcp::socket(executor), *tls_context_) : ByteStream(tcp::socket(executor))) {
    ws_.next_layer().set_teardown_timeout(settings_.close_timeout);
  }

  asio::awaitable<std::expected<void, WebsocketFailure>> open() override {
    if (tls_context_) {
      boost::system::error_code ec;
      if (settings_.test_ca_file) {
        // One branch or the other runs, so a test CA file replaces the system roots rather than
        // adding to them.
        tls_context_->load_verify_file(settings_.test_ca_file->string(), ec);
      } else {
        tls_context_->set_default_verify_paths(ec);
      }
      if (ec) co_return std::unexpected(failure("tls setup", ec));
    }
    auto [rec, endpoints] = co_await resolver_.async_resolve(url_.host, std::to_string(url_.port), nothrow);
    // Tested before rec because an abort can arrive after the lookup has already succeeded.
    // async_connect opens the socket itself, so going on would undo the close.
    if (aborted_) co_return std::unexpected(aborted("resolve"));
    if (rec) co_return std::unexpected(failure("resolve", rec));
    // The endpoints are tried in turn until one connects; cec is set if none does.
    auto [cec, endpoint] = co_await asio::async_connect(ws_.next_layer().socket(), endpoints, nothrow);
    (void)endpoint;
    if (aborted_) co_return std::unexpected(aborted("connect"));
    if (cec) co_return std::unexpected(failure("connect", cec));
    if (tls_context_) {
      boost::system::error_code vec;
      ws_.next_layer().verify_peer_as(url_.host, vec);
      // This one error is reported under the handshake stage with code 0; other errors from the
      // call keep their own code under "tls setup".
      if (vec == asio::error::invalid_argument) {
        co_return std::unexpected(WebsocketFailure{"tls handshake", "asio.ssl", 0, "cannot set the server name"});
      }
      if (vec) co_return std::unexpected(failure("tls setup", vec));
      const auto hec = co_await ws_.next_layer().handshake(false);
      if (aborted_) co_return std::unexpected(aborted("tls handshake"));
      if (hec) co_return std::unexpected(failure("tls handshake", hec));
    }
    ws_.read_message_max(settings_.max_message_bytes);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "tarn-pusher-client"); }));
    websocket::response_type response;
    // The limit covers the upgrade answer alone. It is lifted before any return below, or the
    // messages of an open connection would count towards it.
    ws_.next_layer().limit_reads(kMaxUpgradeAnswerBytes);
    auto [wec] = co_await ws_.async_handshake(response, url_.host_header, url_.target, nothrow);
    const bool answer_too_long = ws_.next_layer().read_limit_reached();
    ws_.next_layer().limit_reads(std::nullopt);
    if (aborted_) co_return std::unexpected(aborted("websocket handshake"));
    if (wec) {
      std::string extra;
      // A refusal with status 403 adds "HTTP 403 Forbidden" to the message, followed by ", answer
      // longer than 16384 bytes" if the limit was reached too. Status 101 is left out because it
      // is the one that accepts the upgrade.
      if (response.result_int() != 0 && response.result_int() != 101) {
        extra = fmt::format("HTTP {} {}", response.result_int(), std::string_view(response.reason()));
      }
      if (answer_too_long) {
        if (!extra.empty()) extra += ", ";
        extra += fmt::format("answer longer than {} bytes", kMaxUpgradeAnswerBytes);
      }
      co_return std::unexpected(failure("websocket handshake", wec, std::move(extra)));
    }
    // Captures a bare this: a shared_ptr held by the object's own stream would keep it alive
    // forever. control_ is looked up at each frame, so the callback can be set before or after
    // open().
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (control_) control_(control_debug(kind, std::string_view(payload.data(), payload.size())));
    });
    co_return std::expected<void, WebsocketFailure>{};
  }

  asio::awaitable<WsFrame> read() override {
    // async_read appends to the buffer, so the previous message has to be dropped first or the two
    // would run together.
    buffer_.consume(buffer_.size());
    auto [ec, n] = co_await ws_.async_read(buffer_, nothrow);
    (void)n;
    WsFrame frame;
    if (ec == websocket::error::closed) {
      frame.kind = WsFrame::Kind::Closed;
    } else if (ec) {
      // kind keeps its default, Error.
      frame.error = aborted_ ? aborted("read") : failure("read", ec);
    } else {
      frame.kind = ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
      frame.payload = beast::buffers_to_string(buffer_.data());
    }
    co_return frame;
  }

  asio::awaitable<std::expected<void, WebsocketFailure>> write_text(
      std::string text, std::chrono::steady_clock::time_point deadline) override {
    if (aborted_) co_return std::unexpected(aborted("write"));
    // The write waits for the peer to read (and for a pong or close frame that Beast writes from
    // inside a read): past the deadline the connection is given up, which ends the write.
    struct Watch {
      bool done = false;
      bool expired = false;
    };
    // Shared with the timer handler, which may still be queued when this coroutine has finished
    // and its locals are gone. The handler holds the connection weakly, so a pending timer does
    // not prolong its life.
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(ws_.get_executor(), deadline);
    timer.async_wait([watch, self = weak_from_this()](const boost::system::error_code& ec) {
      if (ec || watch->done) return;
      watch->expired = true;
      if (auto conn = self.lock()) conn->abort();
    });
    ws_.text(true);
    // text is a by-value parameter, so it lives in the coroutine frame for as long as the write is
    // pending.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), nothrow);
    (void)n;
    // cancel() cannot recall a handler that is already queued; done stops such a handler from
    // aborting a connection whose write has ended.
    watch->done = true;
    timer.cancel();
    // Tested before ec, since the expiry calls abort() and the write would otherwise be reported
    // as closed by the client.
    if (watch->expired)
      co_return std::unexpected(failure("write", asio::error::timed_out, "no progress by the deadline"));
    if (ec) co_return std::unexpected(aborted_ ? aborted("write") : failure("write", ec));
    co_return std::expected<void, WebsocketFailure>{};
  }

  void on_control_frame(std::function<void(std::string)> callback) override { control_ = std::move(callback); }

  void abort() noexcept override {
    // Never reset, so an aborted connection cannot be opened again.
    aborted_ = true;
    resolver_.cancel();
    boost::system::error_code ignored;
    // Errors go into ignored because the socket may not be open yet, or may be closed already, and
    // nothing may be thrown from here.
    ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().socket().close(ignored);
  }

 private:
  static WebsocketFailure aborted(std::string stage) {
    return failure(std::move(stage), asio::error::operation_aborted, "connection closed by the client");
  }

  WsUrl url_;
  WsSettings settings_;
  std::unique_ptr<asio::ssl::context> tls_context_;  // wss only; before the stream, which uses it
  tcp::resolver resolver_;
  Stream ws_;
  beast::flat_buffer buffer_;  // reused from message to message
  std::function<void(std::string)> control_;
  bool aborted_ = false;
};

}  // namespace

bool is_write_timeout(const WebsocketFailure& failure) noexcept {
  const boost::system::error_code timed_out = asio::error::timed_out;
  // The category is compared as well because the same number can mean something else in another
  // category.
  return failure.stage == "write" && failure.code == timed_out.value() &&
         failure.category == timed_out.category().name();
}

std::string hex_preview(std::string_view bytes, std::size_t limit) {
  std::string out;
  const std::size_t n = std::min(bytes.size(), limit);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    // The cast keeps bytes from 80 up from turning negative where char is signed. With a limit of
    // 2, the bytes 01 02 ff give "01 02 ...".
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
      // The size is that of the whole payload, even when the preview stops at 32 bytes.
      return fmt::format("Binary({} bytes: [{}])", payload.size(), hex_preview(payload));
    case Kind::Closed:
      return "Closed";
    case Kind::Error:
      return error.debug();
  }
  return "Frame";
}

std::expected<std::shared_ptr<WsConnection>, WebsocketFailure> make_websocket(const asio::any_io_executor& executor,
                                                                              std::string_view url,
                                                                              WsSettings settings) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return std::unexpected(WebsocketFailure{"url", "url", 0, "not a usable ws:// or wss:// URL"});
  // The object must be owned by a shared_ptr: otherwise weak_from_this() in write_text would be
  // empty and a passed deadline would not close the connection.
  return std::make_shared<BeastConnection>(executor, std::move(*parsed), std::move(settings));
}

}  // namespace vardel::pusher_client::detail
