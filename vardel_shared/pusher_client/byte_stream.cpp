#include "pusher_client/byte_stream.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vardel::pusher_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct ByteStream::Impl {
  virtual ~Impl() = default;
  virtual tcp::socket& socket() = 0;
  virtual SSL* ssl() = 0;
  virtual void set_verify(const std::string& host, boost::system::error_code& ec) = 0;
  virtual void handshake(bool as_server, DoneHandler handler) = 0;
  virtual void read(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void write(const WriteBuffers& buffers, IoHandler handler) = 0;
  virtual void teardown(beast::role_type role, DoneHandler handler) = 0;
  virtual void teardown_now(beast::role_type role, boost::system::error_code& ec) = 0;

  std::chrono::milliseconds teardown_timeout = ByteStream::kTeardownTimeout;
};

namespace {

template <class Stream>
struct StreamImpl final : ByteStream::Impl {
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  template <class... Args>
  explicit StreamImpl(Args&&... args) : stream(std::forward<Args>(args)...), teardown_timer(stream.get_executor()) {}

  tcp::socket& socket() override {
    if constexpr (kTls) {
      return stream.next_layer();
    } else {
      return stream;
    }
  }

  SSL* ssl() override {
    if constexpr (kTls) {
      return stream.native_handle();
    } else {
      return nullptr;
    }
  }

  void set_verify(const std::string& host, boost::system::error_code& ec) override {
    if constexpr (kTls) {
      // The stream's verification is switched on here, on the stream itself, with the check of the
      // name (or address) in the certificate against the host the caller meant.
      stream.set_verify_mode(asio::ssl::verify_peer, ec);
      if (!ec) stream.set_verify_callback(asio::ssl::host_name_verification(host), ec);
    }
  }

  void handshake(bool as_server, ByteStream::DoneHandler handler) override {
    if constexpr (kTls) {
      stream.async_handshake(as_server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
                             std::move(handler));
    } else {
      (void)as_server;
      asio::post(stream.get_executor(), [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code{}); });
    }
  }

  void read(asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
    stream.async_read_some(buffer, std::move(handler));
  }

  void write(const ByteStream::WriteBuffers& buffers, ByteStream::IoHandler handler) override {
    stream.async_write_some(buffers, std::move(handler));
  }

  void teardown(beast::role_type role, ByteStream::DoneHandler handler) override {
    // The teardown waits for the peer to end its side (and, over TLS, for its close_notify): a peer
    // that stays silent must not hold it, and the writer lock it keeps, for ever. At the bound the
    // socket is closed, which ends the teardown with an error.
    teardown_timer.expires_after(teardown_timeout);
    teardown_timer.async_wait([alive = std::weak_ptr<bool>(alive), this](boost::system::error_code ec) {
      if (ec || alive.expired()) return;
      boost::system::error_code ignored;
      socket().close(ignored);
    });
    // Beast's teardown posts its completion, which a type-erased handler's executor cannot take; the
    // handler is Beast's own close or read operation, whose executor is this stream's, so it is called
    // on that executor directly.
    auto done = asio::bind_executor(
        stream.get_executor(),
        [handler = std::move(handler), this, alive = std::weak_ptr<bool>(alive)](boost::system::error_code ec) mutable {
          if (!alive.expired()) teardown_timer.cancel();
          std::move(handler)(ec);
        });
    // The TLS teardown is what Beast's does for a TLS stream (the TLS shutdown), written out: with
    // clang, Beast's own overload for its TLS stream is ambiguous (and not its stream's friend).
    if constexpr (kTls) {
      (void)role;
      stream.async_shutdown(std::move(done));
    } else {
      beast::websocket::async_teardown(role, stream, std::move(done));
    }
  }

  void teardown_now(beast::role_type role, boost::system::error_code& ec) override {
    using beast::websocket::teardown;
    teardown(role, stream, ec);
  }

  Stream stream;
  asio::steady_timer teardown_timer;
  // Tells the timer's handler whether the stream still exists.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

ByteStream::ByteStream(tcp::socket socket) : impl_(std::make_unique<StreamImpl<tcp::socket>>(std::move(socket))) {}

ByteStream::ByteStream(tcp::socket socket, asio::ssl::context& context)
    : impl_(std::make_unique<StreamImpl<beast::ssl_stream<tcp::socket>>>(std::move(socket), context)) {}

ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

ByteStream::executor_type ByteStream::get_executor() const { return impl_->socket().get_executor(); }

tcp::socket& ByteStream::socket() { return impl_->socket(); }

void ByteStream::verify_peer_as(const std::string& host, boost::system::error_code& ec) {
  ec.clear();
  SSL* ssl = impl_->ssl();
  if (ssl == nullptr) return;
  // SNI names a host, never an address (RFC 6066).
  if (!is_ip_literal(host) && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    ec = asio::error::invalid_argument;
    return;
  }
  impl_->set_verify(host, ec);
}

asio::awaitable<boost::system::error_code> ByteStream::handshake(bool as_server) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [](auto handler, Impl* impl, bool server) { impl->handshake(server, DoneHandler(std::move(handler))); }, token,
      impl_.get(), as_server);
  co_return ec;
}

void ByteStream::start_read(asio::mutable_buffer buffer, IoHandler handler) {
  if (!*read_budget_) {
    impl_->read(buffer, std::move(handler));
    return;
  }
  if (**read_budget_ == 0) {
    asio::post(get_executor(), [handler = std::move(handler)]() mutable {
      std::move(handler)(asio::error::make_error_code(asio::error::message_size), 0);
    });
    return;
  }
  impl_->read(asio::buffer(buffer, **read_budget_), IoHandler([budget = read_budget_, handler = std::move(handler)](
                                                                  boost::system::error_code ec, std::size_t n) mutable {
                if (*budget) **budget -= std::min(n, **budget);
                std::move(handler)(ec, n);
              }));
}

void ByteStream::limit_reads(std::optional<std::size_t> bytes) { *read_budget_ = bytes; }

bool ByteStream::read_limit_reached() const noexcept { return *read_budget_ && **read_budget_ == 0; }

void ByteStream::start_write(const WriteBuffers& buffers, IoHandler handler) {
  impl_->write(buffers, std::move(handler));
}

void ByteStream::start_teardown(beast::role_type role, DoneHandler handler) {
  impl_->teardown(role, std::move(handler));
}

void ByteStream::teardown_now(beast::role_type role, boost::system::error_code& ec) { impl_->teardown_now(role, ec); }

void ByteStream::set_teardown_timeout(std::chrono::milliseconds timeout) { impl_->teardown_timeout = timeout; }

void ByteStream::close_now() noexcept {
  boost::system::error_code ignored;
  impl_->socket().close(ignored);
}

}  // namespace vardel::pusher_client
