// labels: spi_link
// The link with its real thread and real time against the simulated MCU: frames both ways through
// the async queues, and every way the link ends, seen from McuComm::receive.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "mcu_comm/mcu_comm.hpp"
#include "mcu_comm/packet.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"
#include "testing/simulated_mcu.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace mcu_comm_test {

using namespace std::chrono_literals;
using namespace vardel::mcu_comm;
using vardel::testing::run_async;
using vardel::testing::SimulatedMcu;
using vardel::utils::CanFrame;
using vardel::utils::CanId;

namespace {

namespace asio = boost::asio;

// Tests of a running link build a Fixture, wait for its handshake, then act on both ends: senders
// and receive coroutines on the link, queued frames and faults on the simulated MCU. The
// coroutines run on the fixture's io_context through run_async, while the link's own thread
// exchanges buffers, so anything the MCU records has to be waited for before it is compared.
// numbered() puts the low 16 bits of its argument into the data, so lost, repeated or swapped
// frames show up when lists are compared. The remaining tests cover refused settings and a driver
// that throws.
ChannelFrame numbered(std::uint32_t n, std::uint8_t channel = 3) {
  const std::uint8_t data[] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0xAB};
  return ChannelFrame{*CanFrame::make(*CanId::standard(0x100 + n % 0x600), data), channel};
}

// The initial error is only a filler that makes the struct default-constructible; drain overwrites
// it before returning.
struct Ending {
  std::vector<ChannelFrame> frames;
  McuError error = McuError::boot_sync_error();
};

// Receives until the link reports its end.
asio::awaitable<Ending> drain(McuComm* link) {
  Ending ending;
  // The loop has no limit of its own and leaves only through an error, so it suits only tests in
  // which the link ends.
  for (;;) {
    auto next = co_await link->receive();
    if (!next) {
      ending.error = next.error();
      co_return ending;
    }
    ending.frames.push_back(*next);
  }
}

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<std::expected<ChannelFrame, McuError>>> receive_once(McuComm* link) {
  co_return co_await link->receive();
}

// If the link ends early, the frames received so far are returned, and the caller's comparison
// with the full list then fails.
asio::awaitable<std::vector<ChannelFrame>> receive_n(McuComm* link, std::size_t n) {
  std::vector<ChannelFrame> frames;
  while (frames.size() < n) {
    auto next = co_await link->receive();
    if (!next) break;
    frames.push_back(*next);
  }
  co_return frames;
}

struct Fixture {
  explicit Fixture(McuCommSettings s = {}, SimulatedMcu::Options options = {})
      : mcu(std::make_shared<SimulatedMcu>(std::move(options))), settings(s) {
    // The device handed to the link works on the same simulated MCU that the fixture keeps, so a
    // test can inject faults and read the records even after the link is gone.
    auto made = McuComm::make(SimulatedMcu::device(mcu), settings, "korvalin", "2026.3.1");
    if (!made) ADD_FAILURE() << made.error().to_string();
    link.emplace(std::move(*made));
  }
  // Both ends have to be done: the MCU's state alone does not show that the link's side has noted
  // the end of the boot. A fault injected earlier would test the handshake instead of the running
  // link.
  bool handshake() {
    return mcu->wait_until([](const SimulatedMcu::Records& r) { return r.sync_state == kSyncDone; }) &&
           wait_for([&] { return link->heartbeat().is_boot_finished(); });
  }
  // The condition is checked before the deadline and before any pause, so one that already holds
  // returns at once. The long limit is spent only when a test is failing.
  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Members are destroyed in reverse order, so the link goes first, while the MCU and the
  // io_context still exist.
  asio::io_context io;
  std::shared_ptr<SimulatedMcu> mcu;
  McuCommSettings settings;
  std::optional<McuComm> link;
};

// Tests expect this error for several faults and also for any receive after the link's end has
// already been reported.
const McuError kConnectionReset = McuError::io_error(std::make_error_code(std::errc::connection_reset));

}  // namespace

TEST(McuComm, FramesFlowBothWaysAndTheHeartbeatMoves) {
  Fixture f;
  // The handle is taken before the handshake on purpose: it has to follow the running link, not
  // hold a snapshot.
  auto heartbeat = f.link->heartbeat();
  ASSERT_TRUE(f.handshake());
  std::vector<ChannelFrame> to_mcu, from_mcu;
  auto sender = f.link->sender();
  auto other_sender = sender;  // copies feed the same queue
  // Two copies of the sender take turns, so the comparison below also checks that order is kept
  // across copies. Frames from the MCU are numbered from 1000, so neither direction can be
  // mistaken for the other.
  for (std::uint32_t i = 0; i < 45; ++i) {
    to_mcu.push_back(numbered(i, static_cast<std::uint8_t>(i % 4)));
    (i % 2 ? sender : other_sender).send(to_mcu.back().channel, to_mcu.back().frame);
    from_mcu.push_back(numbered(1000 + i, 7));
    f.mcu->queue_frame(from_mcu.back());
  }
  auto received = run_async(f.io, receive_n(&*f.link, from_mcu.size()));
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, from_mcu);
  // Waiting for at least this many frames lets a surplus one through to the comparison below,
  // which then fails.
  ASSERT_TRUE(f.mcu->wait_until([&](const SimulatedMcu::Records& r) { return r.frames.size() >= to_mcu.size(); }));
  EXPECT_EQ(f.mcu->records().frames, to_mcu);

  ASSERT_TRUE(heartbeat.last_ack_from_mcu().has_value());
  ASSERT_TRUE(heartbeat.last_heartbeat_from_mcu().has_value());
  const auto last_ack = *heartbeat.last_ack_from_mcu();
  EXPECT_TRUE(Fixture::wait_for([&] { return *heartbeat.last_ack_from_mcu() > last_ack; }));
  // The controller's counter reaches the MCU.
  for (int i = 0; i < 3; ++i) heartbeat.update_heartbeat();
  // Bytes 2 and 3 of the acknowledgement hold the counter, high byte first, so three updates read
  // as 0 and 3.
  EXPECT_TRUE(f.mcu->wait_until([](const SimulatedMcu::Records& r) {
    return !r.acks.empty() && r.acks.back()[2] == 0 && r.acks.back()[3] == 3;
  }));
}

TEST(McuComm, FrameForAChannelBeyondSevenIsDroppedWithAWarningAndNoTrace) {
  // The capture is created before the fixture, so it covers the link from its start and is
  // destroyed after it.
  vardel::testing::LogCapture logs(vardel::log::Level::Trace);
  Fixture f;
  ASSERT_TRUE(f.handshake());
  auto sender = f.link->sender();
  // The refused frame goes first: once the second has reached the MCU, the first has had its turn
  // in the queue.
  sender.send(8, numbered(1).frame);
  sender.send(2, numbered(2).frame);
  ASSERT_TRUE(f.mcu->wait_until([](const SimulatedMcu::Records& r) { return !r.frames.empty(); }));
  // The condition never holds, so this waits the full 50 ms and gives an unwanted extra frame time
  // to arrive.
  f.mcu->wait_until([](const SimulatedMcu::Records&) { return false; }, 50ms);
  EXPECT_EQ(f.mcu->records().frames, std::vector<ChannelFrame>{numbered(2, 2)});
  const std::string warning =
      "Dropping frame " + id_to_string(numbered(1).frame.id()) + " for channel 8: channels go up to 7";
  EXPECT_EQ(logs.count(vardel::log::Level::Warn, "mcu_comm", warning), 1u);
  // can.log shows what was sent, and only that: one transmit trace, for channel 2.
  std::vector<std::uint64_t> traced_channels;
  for (const auto& e : logs.events_for(">can")) {
    if (e.message != "tx") continue;
    for (const auto& [name, value] : e.fields) {
      if (name == "channel") traced_channels.push_back(std::get<std::uint64_t>(value));
    }
  }
  EXPECT_EQ(traced_channels, std::vector<std::uint64_t>{2});
}

TEST(McuComm, EachEndGivesItsReceiveResultAndTheThreadIsJoined) {
  struct Case {
    const char* what;
    std::function<void(SimulatedMcu&)> fault;
    McuError expected;
    std::size_t frames_before_end;  // delivered before the error
  };
  const auto io_error = std::make_error_code(std::errc::io_error);
  const Case cases[] = {
      {"transfer fails", [&](SimulatedMcu& m) { m.fail_transfers(io_error); }, McuError::io_error(io_error), 0},
      {"bootloader bytes", [](SimulatedMcu& m) { m.bootloader_replies(1); }, kConnectionReset, 0},
      {"reset announcement",
       [](SimulatedMcu& m) {
         // An ordinary frame goes ahead of the announcement. Both are delivered before the error,
         // hence the expected count of 2.
         m.queue_frame(numbered(1));
         m.queue_reset_announcement();
       },
       kConnectionReset, 2},
      {"identification with sync 0 after the handshake", [](SimulatedMcu& m) { m.identification(0); },
       McuError::boot_sync_error(), 0},
      {"MCU restarts", [](SimulatedMcu& m) { m.restart(); }, McuError::boot_sync_error(), 0},
      {"acknowledgements withheld", [](SimulatedMcu& m) { m.withhold_acks(SimulatedMcu::kForever); }, kConnectionReset,
       0},
      {"MCU silent", [](SimulatedMcu& m) { m.fill_replies(0x00, SimulatedMcu::kForever); }, kConnectionReset, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    McuCommSettings settings;
    // The cases without acknowledgements end only through this timeout, so a short one of 200 ms
    // keeps the test quick.
    settings.spi_ack_timeout_us = 200'000;
    // A link ends only once, so each case needs its own.
    Fixture f(settings);
    ASSERT_TRUE(f.handshake());
    c.fault(*f.mcu);
    auto ending = run_async(f.io, drain(&*f.link));
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(ending->frames.size(), c.frames_before_end);
    EXPECT_EQ(ending->error, c.expected) << ending->error.to_string();
    // The thread has been joined: asking again gives the plain end of the link at once.
    auto again = run_async(f.io, receive_once(&*f.link), 2s);
    // The result has three layers: whether run_async finished within 2 s, the optional that
    // co_spawn needs, and the frame or error itself.
    ASSERT_TRUE(again.has_value() && again->has_value());
    ASSERT_FALSE((*again)->has_value());
    // The specific cause is reported once; even after a boot sync error, the next receive gives a
    // connection reset.
    EXPECT_EQ((*again)->error(), kConnectionReset);
    // Frames sent after the end are dropped without a fuss.
    const auto transfers = f.mcu->records().transfers;
    f.link->sender().send(1, numbered(5).frame);
    EXPECT_EQ(f.mcu->records().transfers, transfers);
  }
}

TEST(McuComm, AckTimeoutEndsTheLinkAfterAboutTheConfiguredTime) {
  McuCommSettings settings;
  settings.spi_ack_timeout_us = 300'000;
  Fixture f(settings);
  ASSERT_TRUE(f.handshake());
  f.mcu->fill_replies(0xFF, SimulatedMcu::kForever);
  const auto start = std::chrono::steady_clock::now();
  auto ending = run_async(f.io, drain(&*f.link));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->error, kConnectionReset);
  // The lower bound leaves 50 ms of slack, since the last acknowledgement may have come before the
  // start was taken. The upper one allows for a busy machine.
  EXPECT_GT(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(McuComm, DroppingARunningLinkStopsItsThread) {
  Fixture f;
  ASSERT_TRUE(f.handshake());
  // The rate limiter's long waits must not hold the shutdown up either.
  f.mcu->fill_replies(0xFF, SimulatedMcu::kForever);
  // The pause lets the unusable replies take effect, yet stays far below the default
  // acknowledgement timeout of 1 s, so the link is still running when it is dropped.
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  f.link.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // milliseconds when the machine is idle
  // A thread that had outlived the link would go on exchanging buffers and raise this count during
  // the pause.
  const auto transfers = f.mcu->records().transfers;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.mcu->records().transfers, transfers);
}

TEST(McuComm, UnusableSettingsAreRefused) {
  McuCommSettings settings;
  // A rate of zero has no period to pace by, so make has to give an error instead of a link.
  settings.spi_buffer_hz = 0;
  auto made = McuComm::make(std::make_unique<SimulatedMcu>(), settings, "korvalin", "2026.3.1");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), McuError::io_error(std::make_error_code(std::errc::invalid_argument)));
}

namespace {

// Ordinary failures are returned through the result type; an exception stands for a bug and must
// not be reported as a normal end of the link.
class ThrowingSpi final : public Spi {
 public:
  std::expected<void, std::error_code> transfer(std::span<const std::uint8_t>, std::span<std::uint8_t>) override {
    throw std::runtime_error("driver bug");
  }
};

// This is a function of its own so that the whole life of the link, thread included, takes place
// inside the death test's child process.
void receive_from_a_panicked_thread() {
  asio::io_context io;
  auto link = McuComm::make(std::make_unique<ThrowingSpi>(), McuCommSettings{}, "korvalin", "2026.3.1");
  (void)run_async(io, receive_once(&*link), 5s);
}

}  // namespace

TEST(McuCommDeathTest, AThreadThatEndsAbnormallyStopsTheProgram) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // fork, which matters when threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(receive_from_a_panicked_thread(), "Worker thread panicked!");
}

}  // namespace mcu_comm_test
