#include "pusher_client/websocket.hpp"

#include <openssl/ssl.h>

#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pusher_client/ws_url.hpp"

namespace vardel::pusher_client::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

WebsocketFailure failure(std::string stage, const boost::system::error_code& ec, std::string extra = {}) {
  std::string message = ec.message();
  if (!extra.empty()) message += " (" + extra + ")";
  return WebsocketFailure{std::move(stage), ec.category().name(), ec.value(), std::move(message)};
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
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

// The TCP socket under any of the two stream kinds.
tcp::socket& tcp_socket(websocket::stream<beast::tcp_stream>& ws) { return beast::get_lowest_layer(ws).socket(); }
tcp::socket& tcp_socket(websocket::stream<beast::ssl_stream<beast::tcp_stream>>& ws) {
  return beast::get_lowest_layer(ws).socket();
}

template <bool Tls>
class BeastConnection final : public WsConnection {
  using Stream = std::conditional_t<Tls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

 public:
  BeastConnection(const asio::any_io_executor& executor, WsUrl url, WsSettings settings)
      : url_(std::move(url)), settings_(std::move(settings)), resolver_(executor), ws_(make_stream(executor)) {}

  asio::awaitable<std::expected<void, WebsocketFailure>> open() override {
    if constexpr (Tls) {
      boost::system::error_code ec;
      if (settings_.test_ca_file) {
        tls_context_->load_verify_file(settings_.test_ca_file->string(), ec);
      } else {
        tls_context_->set_default_verify_paths(ec);
      }
      if (ec) co_return std::unexpected(failure("tls setup", ec));
    }
    auto [rec, endpoints] = co_await resolver_.async_resolve(url_.host, std::to_string(url_.port), nothrow);
    if (aborted_) co_return std::unexpected(aborted("resolve"));
    if (rec) co_return std::unexpected(failure("resolve", rec));
    auto [cec, endpoint] = co_await asio::async_connect(tcp_socket(ws_), endpoints, nothrow);
    (void)endpoint;
    if (aborted_) co_return std::unexpected(aborted("connect"));
    if (cec) co_return std::unexpected(failure("connect", cec));
    if constexpr (Tls) {
      auto& ssl = ws_.next_layer();
      // SNI names a host, never an address (RFC 6066).
      if (!is_ip_literal(url_.host) && SSL_set_tlsext_host_name(ssl.native_handle(), url_.host.c_str()) != 1) {
        co_return std::unexpected(WebsocketFailure{"tls handshake", "asio.ssl", 0, "cannot set the server name"});
      }
      // The stream's SSL object was made before the context was set up: verification is switched
      // on here, on the stream itself, together with the check of the name (or address) in the
      // certificate against the host of the URL.
      boost::system::error_code vec;
      ssl.set_verify_mode(asio::ssl::verify_peer, vec);
      if (!vec) ssl.set_verify_callback(asio::ssl::host_name_verification(url_.host), vec);
      if (vec) co_return std::unexpected(failure("tls setup", vec));
      auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, nothrow);
      if (aborted_) co_return std::unexpected(aborted("tls handshake"));
      if (hec) co_return std::unexpected(failure("tls handshake", hec));
    }
    ws_.read_message_max(settings_.max_message_bytes);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "tarn-pusher-client"); }));
    websocket::response_type response;
    auto [wec] = co_await ws_.async_handshake(response, url_.host_header, url_.target, nothrow);
    if (aborted_) co_return std::unexpected(aborted("websocket handshake"));
    if (wec) {
      std::string extra;
      if (response.result_int() != 0 && response.result_int() != 101) {
        extra = fmt::format("HTTP {} {}", response.result_int(), std::string_view(response.reason()));
      }
      co_return std::unexpected(failure("websocket handshake", wec, std::move(extra)));
    }
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (control_) control_(control_debug(kind, std::string_view(payload.data(), payload.size())));
    });
    co_return std::expected<void, WebsocketFailure>{};
  }

  asio::awaitable<WsFrame> read() override {
    buffer_.consume(buffer_.size());
    auto [ec, n] = co_await ws_.async_read(buffer_, nothrow);
    (void)n;
    WsFrame frame;
    if (ec == websocket::error::closed) {
      frame.kind = WsFrame::Kind::Closed;
    } else if (ec) {
      frame.error = aborted_ ? aborted("read") : failure("read", ec);
    } else {
      frame.kind = ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
      frame.payload = beast::buffers_to_string(buffer_.data());
    }
    co_return frame;
  }

  asio::awaitable<std::expected<void, WebsocketFailure>> write_text(std::string text) override {
    if (aborted_) co_return std::unexpected(aborted("write"));
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), nothrow);
    (void)n;
    if (ec) co_return std::unexpected(aborted_ ? aborted("write") : failure("write", ec));
    co_return std::expected<void, WebsocketFailure>{};
  }

  void on_control_frame(std::function<void(std::string)> callback) override { control_ = std::move(callback); }

  void abort() noexcept override {
    aborted_ = true;
    resolver_.cancel();
    boost::system::error_code ignored;
    tcp_socket(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    tcp_socket(ws_).close(ignored);
  }

 private:
  Stream make_stream(const asio::any_io_executor& executor) {
    if constexpr (Tls) {
      tls_context_.emplace(asio::ssl::context::tls_client);
      return Stream(beast::tcp_stream(executor), *tls_context_);
    } else {
      return Stream(beast::tcp_stream(executor));
    }
  }

  static WebsocketFailure aborted(std::string stage) {
    return failure(std::move(stage), asio::error::operation_aborted, "connection closed by the client");
  }

  WsUrl url_;
  WsSettings settings_;
  std::optional<asio::ssl::context> tls_context_;  // wss only; before the stream, which uses it
  tcp::resolver resolver_;
  Stream ws_;
  beast::flat_buffer buffer_;  // reused from message to message
  std::function<void(std::string)> control_;
  bool aborted_ = false;
};

}  // namespace

std::string hex_preview(std::string_view bytes, std::size_t limit) {
  std::string out;
  const std::size_t n = std::min(bytes.size(), limit);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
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
  if (parsed->tls) return std::make_shared<BeastConnection<true>>(executor, std::move(*parsed), std::move(settings));
  return std::make_shared<BeastConnection<false>>(executor, std::move(*parsed), std::move(settings));
}

}  // namespace vardel::pusher_client::detail
