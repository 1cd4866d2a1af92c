#pragma once

// A real-time channel service (the Pusher protocol over a websocket) on a free loopback port, for
// tests of the channel client: Debian has no server for this protocol. It runs on its own thread
// (Beast), plain ws or wss with certificates from make_test_certificates. It records each
// connection's target (path and query) and every text frame it receives, and plays the service's
// side from a script (ChannelScript) read when a connection is accepted; frames on demand go to the
// latest connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http_peer.hpp"

namespace vardel::testing {

// A frame the server sends.
struct ServerFrame {
  enum class Kind { Text, Binary, Ping, Raw };
  Kind kind = Kind::Text;
  std::string payload;

  static ServerFrame text(std::string payload) { return {Kind::Text, std::move(payload)}; }
  static ServerFrame binary(std::string payload) { return {Kind::Binary, std::move(payload)}; }
  static ServerFrame ping(std::string payload = {}) { return {Kind::Ping, std::move(payload)}; }
  // Bytes written to the socket as they are (plain ws only): a frame Beast would not write, or
  // frames after stop_reading().
  static ServerFrame raw(std::string bytes) { return {Kind::Raw, std::move(bytes)}; }
};

struct ChannelScript {
  enum class Greeting {
    Standard,      // data: the JSON text {"activity_timeout":<t>,"socket_id":"<id>"}
    DataAsObject,  // data: that object itself, not a text
    NotJson,       // a text frame that is not JSON
    Close,         // a close frame instead
    None,          // nothing: the connection stays open and silent
  };
  enum class SubscribeAnswer {
    Succeed,      // "pusher_internal:subscription_succeeded" for the channel
    ErrorText,    // "pusher:error" with {"code":"4009","message":"Unauthorized"}
    ErrorNumber,  // "pusher:error" with {"code":4009,"message":"Unauthorized"}
    Ignore,
  };

  // Refuses the websocket upgrade with this HTTP status.
  std::optional<unsigned> refuse_status;
  std::vector<ServerFrame> before_greeting;
  Greeting greeting = Greeting::Standard;
  std::string socket_id = "123.456";
  std::string activity_timeout = "120";  // raw JSON text of the value
  bool answer_pings = true;              // "pusher:ping" -> "pusher:pong"
  SubscribeAnswer subscribe = SubscribeAnswer::Succeed;
  // A close frame once this many subscriptions were answered (0: never): a service that greets and
  // closes each connection (a proxy, a service under maintenance).
  std::size_t close_after_subscribes = 0;
};

struct ChannelConnectionRecord {
  std::string target;               // path and query of the upgrade request
  std::vector<std::string> frames;  // text frames received, in order
  std::vector<std::chrono::steady_clock::time_point> frame_times;
  std::chrono::steady_clock::time_point accepted_at;
  bool ended = false;  // the connection is gone (either side)
};

class FakeChannelServer {
 public:
  explicit FakeChannelServer(ChannelScript script = {});
  FakeChannelServer(const TestCertificates& tls, ChannelScript script = {});
  ~FakeChannelServer();
  FakeChannelServer(const FakeChannelServer&) = delete;
  FakeChannelServer& operator=(const FakeChannelServer&) = delete;

  // "ws://127.0.0.1:<port>", or "wss://localhost:<port>" with TLS.
  std::string url() const;
  std::uint16_t port() const;

  // The script of connections accepted from now on.
  void set_script(ChannelScript script);

  std::vector<ChannelConnectionRecord> connections() const;
  // Every text frame received, over all connections, in order.
  std::vector<std::string> received() const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `n` text frames have been received over all connections.
  bool wait_for_received(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the latest connection is gone.
  bool wait_for_end(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // On the latest connection (after wait_for_connections):
  void send(ServerFrame frame);
  // A channel event; `data_text` goes out as a JSON text (quoted).
  void send_event(std::string event, std::string channel, std::string data_text);
  // A channel event whose data is the raw JSON value `data_json`.
  void send_event_raw(std::string event, std::string channel, std::string data_json);
  void close();      // a close frame
  void drop();       // a bare TCP close, no close frame
  void go_silent();  // read on but answer nothing more (pings included)

  // A hostile or broken peer, on the latest connection:
  // Frames made by `frame(i)` for i = 0, 1, ..., `count` of them, written one after the other as fast
  // as the client takes them (after what is queued already), until stop_flood().
  void flood(std::function<ServerFrame(std::uint64_t)> frame,
             std::uint64_t count = std::numeric_limits<std::uint64_t>::max());
  void stop_flood();
  // Frames written by floods so far, over all connections.
  std::uint64_t flooded() const;
  // Reads nothing more, and answers nothing: what the client sends (its pings, its pongs, its close
  // frame) stays in the socket buffers. The read in progress is cancelled, which leaves the server's
  // websocket unusable: only raw frames go out after it.
  void stop_reading();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardel::testing
