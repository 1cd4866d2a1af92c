// labels: unit mcu_comm

#include "mcu_comm/socket_spi.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vardel::mcu_comm {
namespace {

using namespace std::chrono_literals;

// A connected socket pair: spi holds one end and the test plays the other through peer. The thread
// from answer() uses this object and the caller's got, so join it before either goes out of scope
// and before reading got.
struct Pair {
  std::unique_ptr<SocketSpi> spi;
  int peer = -1;
  explicit Pair(std::chrono::milliseconds reply_timeout = SocketSpi::kReplyTimeout) {
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one recv and its length can
    // be checked.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    spi = std::move(*SocketSpi::from_fd(fds[0], reply_timeout));
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  // Takes one message and answers with `reply`.
  std::thread answer(std::vector<std::uint8_t> reply, std::size_t* got, std::chrono::milliseconds after = 0ms) {
    return std::thread([this, reply, got, after] {
      std::array<std::uint8_t, 512> in{};
      *got = static_cast<std::size_t>(::recv(peer, in.data(), in.size(), 0));
      std::this_thread::sleep_for(after);
      ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
};

TEST(SocketSpi, OneMessageOutOneBack) {
  Pair pair;
  std::size_t got = 0;
  std::vector<std::uint8_t> reply(139, 0xAB);
  auto peer = pair.answer(reply, &got);
  std::vector<std::uint8_t> tx(139, 1), rx(139, 0);
  EXPECT_TRUE(pair.spi->transfer(tx, rx));
  peer.join();
  EXPECT_EQ(got, 139u);
  EXPECT_EQ(rx, reply);
}

TEST(SocketSpi, ReplyOfAnotherLengthIsAProtocolError) {
  // One byte short, one byte long and far too long for the 8 bytes asked for.
  for (std::size_t length : {7u, 9u, 139u}) {
    Pair pair;
    std::size_t got = 0;
    auto peer = pair.answer(std::vector<std::uint8_t>(length, 0), &got);
    std::vector<std::uint8_t> tx(8, 1), rx(8, 0);
    auto result = pair.spi->transfer(tx, rx);
    // Joined before the ASSERT, which returns on failure: destroying a thread that is still
    // joinable ends the process.
    peer.join();
    ASSERT_FALSE(result) << length;
    EXPECT_EQ(result.error().value(), EPROTO);
  }
}

TEST(SocketSpi, PeerGoneIsConnectionReset) {
  Pair pair;
  ::close(pair.peer);
  // Keeps the destructor from closing the same descriptor number twice.
  pair.peer = -1;
  std::vector<std::uint8_t> tx(8, 1), rx(8, 0);
  auto result = pair.spi->transfer(tx, rx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().value(), ECONNRESET);
}

// A stand-in held back by a busy machine for longer than a second is slow, not gone.
TEST(SocketSpi, ALateReplyIsStillTheReply) {
  Pair pair;
  std::size_t got = 0;
  std::vector<std::uint8_t> reply(8, 0x5A);
  // The 1500 ms pass after the request has been taken, and the pair keeps the default reply
  // timeout, which must therefore be longer.
  auto peer = pair.answer(reply, &got, 1500ms);
  std::vector<std::uint8_t> tx(8, 1), rx(8, 0);
  const auto result = pair.spi->transfer(tx, rx);
  peer.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(rx, reply);
}

TEST(SocketSpi, SilentPeerTimesOut) {
  // The peer's end stays open, so the silence can't be mistaken for a hang-up (ECONNRESET).
  Pair pair(200ms);  // the peer never answers
  std::vector<std::uint8_t> tx(8, 1), rx(8, 0);
  auto result = pair.spi->transfer(tx, rx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().value(), ETIMEDOUT);
}

TEST(OpenSpiDevice, NonSocketPathsGoToTheDevice) {
  auto missing = open_spi_device("/nonexistent/spidev9.9", 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
}

}  // namespace
}  // namespace vardel::mcu_comm
