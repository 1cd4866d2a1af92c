// The channel client's websocket frame path: whatever bytes a channel service sends after its
// greeting (frames of any opcode, RSV bits, lengths, masks, fragments, control frames, then the end of
// the connection), the client never crashes, holds no more than its bounds, hands listeners only
// events whose name they were bound to, and its worker ends with an error soon after the service has
// gone, never with success. Over loopback TCP: the service side is a plain socket that answers the
// opening handshake, sends the greeting and the input as they are, then ends its side.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fuzz/fuzz_support.hpp"
#include "pusher_client/pusher_client.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using vardel::pusher_client::PusherClient;
using vardel::pusher_client::PusherEvent;

// Sec-WebSocket-Accept for a key (RFC 6455 section 4.2.2).
std::string accept_key(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

// An unmasked text frame from the service.
std::string text_frame(std::string_view payload) {
  std::string frame = "\x81";
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else {
    frame += '\x7e';
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  frame += payload;
  return frame;
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, std::string wire) {
  boost::system::error_code ec;
  auto ignore = asio::redirect_error(asio::use_awaitable, ec);
  tcp::socket socket = co_await acceptor.async_accept(ignore);
  if (ec) co_return;
  // Closed with a reset, not left in TIME_WAIT: tens of thousands of inputs would use up the ports.
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  asio::streambuf request;
  co_await asio::async_read_until(socket, request, "\r\n\r\n", ignore);
  if (ec) co_return;
  const std::string head(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
  const std::string_view field = "Sec-WebSocket-Key: ";
  const auto at = head.find(field);
  FUZZ_CHECK(at != std::string::npos);
  const auto end = head.find("\r\n", at);
  const std::string key = head.substr(at + field.size(), end - at - field.size());
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      accept_key(key) + "\r\n\r\n" +
      text_frame(
          R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"1.2\",\"activity_timeout\":1}"})");
  co_await asio::async_write(socket, asio::buffer(answer + wire), ignore);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // What the client writes (pongs, its close frame) is read and dropped until it has gone.
  std::vector<char> sink(4096);
  for (;;) {
    co_await socket.async_read_some(asio::buffer(sink), ignore);
    if (ec) co_return;
  }
}

struct Run {
  std::optional<vardel::pusher_client::JoinResult> end;
  std::size_t delivered = 0;
  bool wrong_name = false;
};

asio::awaitable<void> drain(vardel::async::QueueReceiver<PusherEvent> events, std::string name, Run* run) {
  while (auto event = co_await events.receive()) {
    ++run->delivered;
    run->wrong_name |= event->event != name;
  }
}

asio::awaitable<void> client(std::string url, Run* run) {
  auto connected = co_await PusherClient::connect(url, {.handshake_timeout = std::chrono::seconds(5)});
  FUZZ_CHECK(connected.has_value());
  const auto executor = co_await asio::this_coro::executor;
  // Events of these names reach their listeners (the names a fuzzed frame most easily spells).
  for (const char* name : {"a", "pusher:pong", "pusher:error", "location-message"})
    asio::co_spawn(executor, drain(connected->bind(name), name, run), asio::detached);
  auto worker = connected->worker_handle();
  FUZZ_CHECK(worker.has_value());
  run->end = co_await worker->wait();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run run;  // outlives the loop's frames, which point at it
  asio::io_context io{1};
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/app/k";
  asio::co_spawn(io, serve(acceptor, std::string(reinterpret_cast<const char*>(data), size)), asio::detached);
  asio::co_spawn(io, client(url, &run), asio::detached);
  // The service has ended its side at once: the worker notices within a ping's round (1 s) at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!run.end && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  FUZZ_CHECK(run.end.has_value());
  FUZZ_CHECK(run.end->has_value());           // not cancelled, no exception
  FUZZ_CHECK(!run.end->value().has_value());  // the worker only ever ends with an error
  FUZZ_CHECK(!run.wrong_name);
  io.stop();
  return 0;
}
