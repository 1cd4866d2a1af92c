#pragma once

// The websocket under the channel client: Beast over TCP or TLS, compiled in websocket.cpp alone so
// that nothing else pays for Beast's headers. One read and one write may be pending at once (the
// worker writes while its reader coroutine reads); websocket-level pings are answered inside.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pusher_client/error.hpp"

namespace vardel::pusher_client::detail {

// The most of the answer to the opening handshake that is read: its header (Beast's parser caps it
// at 8 KiB) and what the same reads bring of the first frames. An answer with a body (a refusal, or
// an endless 200) is not read past it.
inline constexpr std::size_t kMaxUpgradeAnswerBytes = 16 * 1024;

struct WsSettings {
  std::size_t max_message_bytes = 0;
  // Bound of the closing handshake (the wait for the peer's end of the connection).
  std::chrono::milliseconds close_timeout{5'000};
  // A PEM CA bundle in place of the system's roots (tests); the peer is verified either way.
  std::optional<std::filesystem::path> test_ca_file;
};

struct WsFrame {
  enum class Kind { Text, Binary, Closed, Error };
  Kind kind = Kind::Error;
  std::string payload;     // Text and Binary
  WebsocketFailure error;  // Error

  // For log lines: Text("..."), Binary(3 bytes: 01 02 03), Closed, or the error's debug form.
  std::string debug() const;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // TCP (and TLS) connection and the opening handshake. Fails with the stage that failed; after
  // abort(), whatever is pending ends with an error.
  virtual boost::asio::awaitable<std::expected<void, WebsocketFailure>> open() = 0;
  // The next message: Text or Binary, Closed once the peer's close frame was answered (nothing is
  // read after that), or Error (a broken connection, a message over the size limit, ...).
  virtual boost::asio::awaitable<WsFrame> read() = 0;
  // Sends one text message. A write still in progress at `deadline` (a peer that stops reading, or a
  // close handshake holding the writer) closes the connection and fails with stage "write" and
  // timed_out.
  virtual boost::asio::awaitable<std::expected<void, WebsocketFailure>> write_text(
      std::string text, std::chrono::steady_clock::time_point deadline) = 0;
  // Called with the debug form of every control frame (ping, pong, close) a read sees.
  virtual void on_control_frame(std::function<void(std::string)> callback) = 0;
  // Closes the socket now (no close handshake); pending and later operations fail.
  virtual void abort() noexcept = 0;
};

// A connection to `url` (ws:// or wss://), not yet opened; an unusable URL fails with stage "url".
std::expected<std::shared_ptr<WsConnection>, WebsocketFailure> make_websocket(
    const boost::asio::any_io_executor& executor, std::string_view url, WsSettings settings);

// True for the failure of a write that passed its deadline.
bool is_write_timeout(const WebsocketFailure& failure) noexcept;

// "01 02 ff" for at most `limit` bytes, then "..." when there were more.
std::string hex_preview(std::string_view bytes, std::size_t limit = 32);

}  // namespace vardel::pusher_client::detail
