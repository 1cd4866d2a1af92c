// labels: integration hostwarden hostwarden_streams
// The named deadlines on HTTP/2 connections, with a hand-made client that writes frames and
// never grants the server a flow-control window.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "hostwarden/transport/http2.hpp"
#include "hostwarden/tests/in_process_service.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace http2_deadline_test {

using namespace vardel::hostwarden;
using vardel::hostwarden::testing::eventually;
using vardel::hostwarden::testing::InProcessService;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
  return out + payload;
}

// SETTINGS with INITIAL_WINDOW_SIZE 0: the server may send no DATA at all.
std::string settings_without_window() { return frame(0x4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6)); }

// HEADERS for GET `path` (HPACK: indexed :method GET and :scheme http, literal :path and :authority).
std::string get_headers(std::uint32_t stream, const std::string& path) {
  std::string block = "\x82\x86";
  block += '\x04';
  block += static_cast<char>(path.size());
  block += path;
  block += '\x01';
  block += static_cast<char>(9);
  block += "127.0.0.1";
  return frame(0x1, 0x5, stream, block);  // END_STREAM | END_HEADERS
}

struct Frames {
  std::string bytes;
  bool closed = false;
  // True when a frame of that type for that stream arrived.
  bool has(std::uint8_t type, std::uint32_t stream) const {
    std::size_t at = 0;
    while (at + 9 <= bytes.size()) {
      std::uint32_t length =
          (std::uint8_t(bytes[at]) << 16) | (std::uint8_t(bytes[at + 1]) << 8) | std::uint8_t(bytes[at + 2]);
      std::uint32_t id = ((std::uint8_t(bytes[at + 5]) & 0x7f) << 24) | (std::uint8_t(bytes[at + 6]) << 16) |
                         (std::uint8_t(bytes[at + 7]) << 8) | std::uint8_t(bytes[at + 8]);
      if (std::uint8_t(bytes[at + 3]) == type && id == stream) return true;
      at += 9 + length;
    }
    return false;
  }
};

// Reads until the connection closes or `done` holds (bounded by the socket's own end).
template <class Done>
Frames read_frames(asio::ip::tcp::socket& socket, Done done) {
  Frames frames;
  std::string buffer(65536, '\0');
  while (!done(frames)) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) {
      frames.closed = true;
      break;
    }
    frames.bytes.append(buffer.data(), n);
  }
  return frames;
}

class Http2Deadlines : public ::testing::Test {
 protected:
  void start() {
    ServerLimits limits;
    limits.head_timeout = 300ms;
    limits.progress_timeout = 300ms;
    limits.body_window = 300ms;
    service_.start({}, limits);
    socket_.connect({asio::ip::make_address("127.0.0.1"), service_.port()});
    // A bound for the whole test: a read that never ends fails it rather than hanging it.
    struct timeval tv {
      20, 0
    };
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  InProcessService service_;
  asio::io_context client_io_;
  asio::ip::tcp::socket socket_{client_io_};
};

}  // namespace

TEST_F(Http2Deadlines, AConnectionWithoutARequestHeadIsClosed) {
  start();
  std::string hello = std::string(kHttp2Preface) + frame(0x4, 0, 0, "");
  asio::write(socket_, asio::buffer(hello));
  Frames frames = read_frames(socket_, [](const Frames&) { return false; });
  EXPECT_TRUE(frames.closed);
  EXPECT_TRUE(frames.has(0x4, 0));  // the server's SETTINGS came first
}

TEST_F(Http2Deadlines, AnEventStreamTheClientNeverLetsThroughIsReset) {
  start();
  std::string request =
      std::string(kHttp2Preface) + settings_without_window() + get_headers(1, "/api/update/status/stream");
  asio::write(socket_, asio::buffer(request));
  ASSERT_TRUE(eventually(
      [&] { return service_.on_loop([&] { return service_.service().update_channel().has_receivers(); }); }));
  // The first event waits for a window that never comes: after the progress deadline the stream
  // is reset, and its receiver goes.
  Frames frames = read_frames(socket_, [](const Frames& f) { return f.has(0x3, 1); });
  EXPECT_TRUE(frames.has(0x1, 1));  // the answer's head
  EXPECT_TRUE(frames.has(0x3, 1));  // RST_STREAM
  EXPECT_FALSE(frames.has(0x0, 1));
  EXPECT_TRUE(eventually(
      [&] { return !service_.on_loop([&] { return service_.service().update_channel().has_receivers(); }); }));
}

// An answer sent whole (not streamed) gets the same deadline for its DATA: a client that never
// opens its window no longer holds the stream, and with it the connection, for ever.
TEST_F(Http2Deadlines, AnAnswerSentWholeTheClientNeverLetsThroughIsReset) {
  start();
  std::string request = std::string(kHttp2Preface) + settings_without_window() + get_headers(1, "/api/online");
  asio::write(socket_, asio::buffer(request));
  Frames frames = read_frames(socket_, [](const Frames& f) { return f.has(0x3, 1); });
  EXPECT_TRUE(frames.has(0x1, 1));  // the answer's head
  EXPECT_TRUE(frames.has(0x3, 1));  // RST_STREAM
  EXPECT_FALSE(frames.has(0x0, 1));
}

// A body that trickles in while the client keeps the connection busy with PINGs: each PING
// restarted the read deadline, so one byte held the handler for ever. Past the body's own bound
// the stream is reset.
TEST_F(Http2Deadlines, ABodyThatComesTooSlowlyIsResetWhateverElseTheConnectionCarries) {
  start();
  // HEADERS for POST /api/wifi with a JSON content type, no END_STREAM; then one byte of body.
  std::string block = "\x83\x86";
  block += '\x04';
  block += static_cast<char>(9);
  block += "/api/wifi";
  block += '\x01';
  block += static_cast<char>(9);
  block += "127.0.0.1";
  block += "\x0f\x10";
  block += static_cast<char>(16);
  block += "application/json";
  std::string request =
      std::string(kHttp2Preface) + frame(0x4, 0, 0, "") + frame(0x1, 0x4, 1, block) + frame(0x0, 0, 1, "{");
  asio::write(socket_, asio::buffer(request));
  // PINGs every 100 ms, each well inside the connection's read deadline, for up to 20 s.
  Frames frames;
  std::string buffer(65536, '\0');
  for (int i = 0; i < 200 && !frames.has(0x3, 1) && !frames.closed; ++i) {
    asio::write(socket_, asio::buffer(frame(0x6, 0, 0, std::string(8, 'p'))));
    std::this_thread::sleep_for(100ms);
    boost::system::error_code ec;
    while (socket_.available() > 0) {
      std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      frames.bytes.append(buffer.data(), n);
    }
  }
  EXPECT_TRUE(frames.has(0x3, 1));  // RST_STREAM for the slow body
  EXPECT_FALSE(frames.closed);      // the connection itself goes on
}

}  // namespace http2_deadline_test
