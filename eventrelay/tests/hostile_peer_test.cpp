// labels: program eventrelay
// cost: 220
// The built eventrelay against a channel service that floods it, stops reading or goes silent after
// a frame no websocket peer may send: the process's memory, its log and its reconnects, read from
// outside.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "eventrelay/tests/relay_board.hpp"
#include "testing/fake_channel_server.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace hostile_peer_test {

using namespace vardel::testing;
using namespace std::chrono_literals;

namespace {

// A location of the machine `serial` whose "info" holds `info_bytes` bytes.
std::string location(const std::string& serial, std::size_t info_bytes) {
  return R"({"id":"1","serial":")" + serial +
         R"(","name":"n","type":1,"live":true,"fill":{"amount":1.5,"capacity":10,"unit":"kg"},)"
         R"("gps":{"latitude":51.5,"longitude":-0.1,"course":3,"speed":0.1},"timestamp":"t","info":")" +
         std::string(info_bytes, 'i') + R"("})";
}

std::size_t count_lines_with(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

// The relay signed in and subscribed on its first connection. With small buffers, the sockets of the
// sandbox hold kilobytes, not megabytes, so that a peer that stops reading fills them in a moment.
struct Relay {
  RelayBoard board;
  std::unique_ptr<RunningProcess> child;

  explicit Relay(ChannelScript script = {}, bool small_buffers = false) : board(script) {
    if (small_buffers) {
      board.box.inside([] {
        for (const char* knob : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
          std::ofstream(knob) << "4096 8192 16384\n";
        }
      });
    }
    board.sign_in();
    child = board.box.start(RelayBoard::program(), without_quarantine());
    if (!eventually([&] { return board.channel->received().size() >= 2; }))
      throw std::runtime_error("the relay did not subscribe: " + child->stderr_so_far());
  }
  long rss_kib() const { return status_kib(child->pid(), "VmRSS"); }
  bool running() const { return status_kib(child->pid(), "VmRSS") > 0; }
};

}  // namespace

// What the peer sends waits in bounded room and the lines it makes repeat are folded: a peer that
// floods the relay for seconds grows neither the process nor its log. Each peer: what it sends, and
// the line its frames make the relay write.
TEST(EventrelayHostilePeer, AFloodGrowsNeitherTheProcessNorItsLog) {
  struct Case {
    const char* name;
    std::function<ServerFrame(std::uint64_t)> frame;
    std::string line;          // what the frames make the relay write, if anything
    // That the flood surely gets through in its time, also on a loaded machine under the sanitizer
    // (a sanitized relay takes a 64 KiB event in tens of milliseconds there).
    std::uint64_t min_frames;
  };
  const Case cases[] = {
      // A new machine each time, with 4 KiB of info: the location table grew without bound,
      // ASSET_LOCATIONS rewritten whole for every event.
      {"location-message flood, new machines",
       [](std::uint64_t i) {
         return ServerFrame::text(event_frame("location-message", location("S" + std::to_string(i), 4096)));
       },
       "Location table full", 100},
      // One machine with 64 KiB of info: the events waited in the listener's queue without bound
      // (Redis takes them slower than they come).
      {"location-message flood, one machine",
       [](std::uint64_t) { return ServerFrame::text(event_frame("location-message", location("S", 64 * 1024))); }, "",
       10},
      // One WARN for every websocket ping.
      {"ping flood", [](std::uint64_t i) { return ServerFrame::ping(std::to_string(i)); },
       "Received unexpected message: Ping(", 1000},
      // An ERROR quoting the whole payload for every one.
      {"non-JSON texts of ~1 MiB",
       [](std::uint64_t i) { return ServerFrame::text(std::to_string(i) + std::string((1 << 20) - 100, '<')); },
       "Failed to parse message as 'PusherEvent'", 5},
  };
  for (const Case& c : cases) {
    Relay relay;
    const long before_kib = relay.rss_kib();
    const std::size_t log_before = read_or_empty(relay.board.main_log()).size();
    relay.board.channel->flood(c.frame);
    long peak_kib = before_kib;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      peak_kib = std::max(peak_kib, relay.rss_kib());
      std::this_thread::sleep_for(100ms);
    }
    relay.board.channel->stop_flood();
    const std::string log = read_or_empty(relay.board.main_log());
    std::cout << c.name << ": " << relay.board.channel->flooded() << " frames, RSS " << before_kib << " -> " << peak_kib
              << " KiB, main.log +" << log.size() - log_before << " bytes";
    if (!c.line.empty()) std::cout << ", " << count_lines_with(log, c.line) << " lines \"" << c.line << "\"";
    std::cout << "\n";
    ASSERT_TRUE(relay.running()) << c.name << ": " << relay.child->stderr_so_far();
    EXPECT_GT(relay.board.channel->flooded(), c.min_frames) << c.name;
    EXPECT_LT(peak_kib - before_kib, 48 * 1024) << c.name;
    if (!c.line.empty()) {
      EXPECT_LE(count_lines_with(log, c.line), 2u) << c.name;
    }
    EXPECT_LT(log.size() - log_before, 64u * 1024) << c.name;
    // The connection lives on: the flood was a burden, not a fault.
    EXPECT_EQ(relay.board.channel->connections().size(), 1u) << c.name;
  }
}

// The locations that a flood holds back are folded into writes of the latest table: once the peer
// stops, ASSET_LOCATIONS holds its last machine.
TEST(EventrelayHostilePeer, LocationsHeldBackByAFloodEndInTheLatestTable) {
  Relay relay;
  // Each event costs a sanitized relay milliseconds of its own, and a loaded machine many times that:
  // enough events to be held back many times over, few enough to end within the bound there.
  constexpr std::uint64_t kEvents = 300;
  relay.board.channel->flood(
      [](std::uint64_t i) {
        return ServerFrame::text(event_frame("location-message", location("S" + std::to_string(i), 4096)));
      },
      kEvents);
  const std::string last = "S" + std::to_string(kEvents - 1);
  EXPECT_TRUE(eventually([&] {
    return relay.board.redis.command({"GET", "ASSET_LOCATIONS"}).find(R"(\"serial\":\")" + last + R"(\")") !=
           std::string::npos;
  }, 240s));
  EXPECT_EQ(relay.board.channel->flooded(), kEvents);
}

// A peer that stops reading, or goes silent after a frame no websocket peer may send, is left within
// the activity timeout (and the teardown's bound) and the relay connects again, as after a dropped
// link. Before, the relay's writes waited for ever on the full socket (or on the close handshake of
// the broken frame) and the pong deadline was never looked at.
TEST(EventrelayHostilePeer, AStuckPeerIsLeftAndTheRelayConnectsAgain) {
  struct Case {
    const char* name;
    std::function<void(FakeChannelServer&)> stick;
  };
  const Case cases[] = {
      // The relay's pongs fill the socket, then its own ping cannot be written.
      {"ping flood, then no more reading",
       [](FakeChannelServer& server) {
         server.stop_reading();
         server.flood([](std::uint64_t) { return ServerFrame::raw("\x89\x7d" + std::string(125, 'p')); });
       }},
      // The relay fails the connection and waits for the peer to end it.
      {"reserved opcode and RSV bits, then silence",
       [](FakeChannelServer& server) {
         server.stop_reading();
         // FIN, RSV1-3 and the reserved opcode 0xB; no payload.
         server.send(ServerFrame::raw(std::string("\xFB\x00", 2)));
       }},
  };
  for (const Case& c : cases) {
    ChannelScript script;
    script.activity_timeout = "3";
    Relay relay(script, true);
    const auto stuck_at = std::chrono::steady_clock::now();
    c.stick(*relay.board.channel);
    EXPECT_TRUE(eventually([&] { return relay.board.channel->connections().size() >= 2; }, 60s))
        << c.name << ": still on the stuck connection";
    const auto left_after = std::chrono::steady_clock::now() - stuck_at;
    std::cout << c.name << ": connected again after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(left_after).count() << " ms\n";
    EXPECT_TRUE(relay.running()) << c.name;
    EXPECT_TRUE(eventually([&] {
      return read_or_empty(relay.board.main_log()).find("Pusher worker exited: ConnectionError: ") != std::string::npos;
    })) << c.name;
    EXPECT_EQ(relay.board.redis.command({"GET", "PUSHER_CONNECTION"}), "$4\r\ntrue\r\n") << c.name;
  }
}

// A service that greets, answers the subscriptions and closes, on every connection (a proxy, a
// service under maintenance): the relay connects again at once, then after 10 s, 20 s, 40 s and then
// once a minute. Each connection is an event (its socket is new) and is written, with its
// subscriptions; what the service repeats within a connection's life (its close frame) is said as
// worded once, then counted, whichever connection says it.
TEST(EventrelayHostilePeer, AServiceThatGreetsAndClosesEachConnectionIsSaidOnce) {
  ChannelScript script;
  script.close_after_subscribes = 2;
  Relay relay(script);
  ASSERT_TRUE(eventually([&] { return relay.board.channel->connections().size() >= 6; }, 180s));
  // The sixth connection has said its lines too.
  ASSERT_TRUE(eventually([&] { return relay.board.channel->received().size() >= 12; }));
  ASSERT_TRUE(eventually([&] { return relay.board.channel->connections()[5].ended; }));
  const auto written = [&](const std::string& part) {
    std::size_t n = 0;
    std::istringstream lines(read_or_empty(relay.board.main_log()));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(part) != std::string::npos && line.find(" (repeated ") == std::string::npos) ++n;
    }
    return n;
  };
  // Each connection written, and its subscriptions, 10 s and more after the last ones (one may fall
  // a few ms short of the 10 s on the log's coarse clock). This service gives every connection the
  // same socket id, so the connection made at once after the first says the same text within
  // seconds: that one is counted.
  const std::size_t connections = relay.board.channel->connections().size();
  EXPECT_GE(written("Pusher Client connection successful"), connections - 1);
  EXPECT_LE(written("Pusher Client connection successful"), connections);
  EXPECT_GE(written("Subscribing to channel"), 2 * connections - 2);
  EXPECT_EQ(written("Received unexpected message: Close"), 1u);
  EXPECT_TRUE(relay.running());
}

}  // namespace hostile_peer_test
