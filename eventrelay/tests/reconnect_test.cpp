// labels: program eventrelay
// cost: 60
// The built eventrelay against a scripted channel that ends connections: a lost connection is
// followed by a new one at once (the channel replays nothing, so what the cloud sends meanwhile is
// lost), however short it was; from the second short connection (under 10 s) in a row on, the relay
// waits before it connects again, 10 s and then twice as long while they go on; a connection that
// lasted resets that. Each gap is held against the midpoint between what it must be and what the
// other rule gives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <iostream>
#include <thread>

#include "eventrelay/tests/relay_board.hpp"
#include "testing/fake_channel_server.hpp"
#include "testing/program_board.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace reconnect_test {

using namespace vardel::testing;
using namespace std::chrono_literals;

namespace {

// Waits for the n-th connection (1-based) to have subscribed both channels.
bool subscribed(const FakeChannelServer& channel, std::size_t n) {
  return eventually([&] {
    const auto connections = channel.connections();
    if (connections.size() < n) return false;
    std::size_t subscribes = 0;
    for (const auto& frame : connections[n - 1].frames)
      subscribes += frame.find("pusher:subscribe") != std::string::npos;
    return subscribes >= 2;
  });
}

long long ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

TEST(EventrelayReconnect, ALostConnectionIsFollowedAtOnceAndAShortOneAfterAnotherIsPaced) {
  RelayBoard board;
  board.sign_in();
  auto relay = board.box.start(RelayBoard::program());
  FakeChannelServer& channel = *board.channel;

  // Drops the n-th connection once it has subscribed (after `lasting`), and gives the time from the
  // drop to the next connection.
  const auto drop_and_wait = [&](std::size_t n, std::chrono::milliseconds lasting) {
    EXPECT_TRUE(subscribed(channel, n)) << relay->stderr_so_far();
    std::this_thread::sleep_for(lasting);
    const auto dropped = std::chrono::steady_clock::now();
    channel.drop();
    EXPECT_TRUE(eventually([&] { return channel.connections().size() >= n + 1; }));
    const auto gap = channel.connections().at(n).accepted_at - dropped;
    std::cout << "connection " << n << " (" << ms(lasting) << " ms and more) dropped; the next " << ms(gap)
              << " ms later\n";
    return gap;
  };

  // The first short connection: at once (before, 10 s).
  EXPECT_LT(drop_and_wait(1, 0ms), 5s);
  // The second and third in a row: 10 s, then 20 s.
  EXPECT_GE(drop_and_wait(2, 0ms), 10s);
  EXPECT_GE(drop_and_wait(3, 0ms), 20s);
  // One that lasted: the next at once again.
  EXPECT_LT(drop_and_wait(4, 11s), 5s);
  // And a short one after it is again the first of its run (else 40 s).
  EXPECT_LT(drop_and_wait(5, 0ms), 20s);
  EXPECT_TRUE(subscribed(channel, 6));
  EXPECT_EQ(board.redis.command({"GET", "PUSHER_CONNECTION"}), "$4\r\ntrue\r\n");
  EXPECT_GT(status_kib(relay->pid(), "VmRSS"), 0) << relay->stderr_so_far();
}

}  // namespace reconnect_test
