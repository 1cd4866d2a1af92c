#pragma once

// A TCP or TLS connection behind one stream type. Beast's websocket stream is a template over the
// stream below it, and each instantiation of its operations costs close to a minute of compile time in
// the sanitizer build; over this one type, the websocket code is compiled once for both ws:// and
// wss://, and the two transports are compiled once, here, for a single completion handler type.
//
// It lives in libvardel_pusher beside Asio's TLS layer; the test peers (websocket and HTTP) use it too.
// It models Beast's AsyncStream (async_read_some, async_write_some, get_executor) and brings the
// websocket teardown and close_socket hooks that Beast finds by argument-dependent lookup.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}

namespace vardel::pusher_client {

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  // A write takes at most this many buffers of a sequence at once (a write may be partial).
  static constexpr std::size_t kMaxWriteBuffers = 16;
  using WriteBuffers = std::array<boost::asio::const_buffer, kMaxWriteBuffers>;

  // Plain TCP over `socket` (connected or not).
  explicit ByteStream(boost::asio::ip::tcp::socket socket);
  // TLS over `socket`; `context` must outlive the stream.
  ByteStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  ByteStream(ByteStream&&) noexcept;
  ByteStream& operator=(ByteStream&&) noexcept;
  ~ByteStream();

  executor_type get_executor() const;
  // The TCP socket under the stream: to connect it, shut it down or close it.
  boost::asio::ip::tcp::socket& socket();

  // TLS client side, before the handshake: the server name (SNI) unless `host` is an IP address, and
  // verification of the peer's certificate chain and of `host` in it. Fails with `ec` set; a name that
  // cannot be set fails with boost::asio::error::invalid_argument. Nothing to do for TCP.
  void verify_peer_as(const std::string& host, boost::system::error_code& ec);
  // The TLS handshake as client or server; succeeds at once for TCP.
  boost::asio::awaitable<boost::system::error_code> handshake(bool as_server);

  // Longest wait of the websocket teardown for the peer's end of the connection; then the socket is
  // closed.
  static constexpr std::chrono::milliseconds kTeardownTimeout{5'000};
  void set_teardown_timeout(std::chrono::milliseconds timeout);

  // While set, the reads together take at most `bytes` more; past them a read fails with
  // boost::asio::error::message_size (a peer's answer longer than its reader's cap is never read
  // on). nullopt lifts the bound.
  void limit_reads(std::optional<std::size_t> bytes);
  // True once a bound set by limit_reads was used up.
  bool read_limit_reached() const noexcept;

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ByteStream* self, boost::asio::mutable_buffer buffer) {
          self->start_read(buffer, IoHandler(std::move(handler)));
        },
        token, this, first_buffer(buffers));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ByteStream* self, const WriteBuffers& gathered) {
          self->start_write(gathered, IoHandler(std::move(handler)));
        },
        token, this, gather(buffers));
  }

  // Websocket teardown (TLS close_notify where there is TLS, then the TCP shutdown), as Beast asks.
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, ByteStream& stream, TeardownHandler&& handler) {
    stream.start_teardown(role, DoneHandler(std::forward<TeardownHandler>(handler)));
  }
  friend void teardown(boost::beast::role_type role, ByteStream& stream, boost::system::error_code& ec) {
    stream.teardown_now(role, ec);
  }
  friend void beast_close_socket(ByteStream& stream) { stream.close_now(); }

  struct Impl;

 private:
  // A read takes the sequence's first non-empty buffer (a read may be partial).
  template <class MutableBufferSequence>
  static boost::asio::mutable_buffer first_buffer(const MutableBufferSequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return {};
  }

  template <class ConstBufferSequence>
  static WriteBuffers gather(const ConstBufferSequence& buffers) {
    WriteBuffers out{};
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < out.size(); ++it) {
      boost::asio::const_buffer buffer(*it);
      if (buffer.size() != 0) out[n++] = buffer;
    }
    return out;
  }

  void start_read(boost::asio::mutable_buffer buffer, IoHandler handler);
  void start_write(const WriteBuffers& buffers, IoHandler handler);
  void start_teardown(boost::beast::role_type role, DoneHandler handler);
  void teardown_now(boost::beast::role_type role, boost::system::error_code& ec);
  void close_now() noexcept;

  std::unique_ptr<Impl> impl_;
  // Shared with the reads in flight, which count what they took.
  std::shared_ptr<std::optional<std::size_t>> read_budget_ = std::make_shared<std::optional<std::size_t>>();
};

}  // namespace vardel::pusher_client
