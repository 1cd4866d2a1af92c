// labels: unit spi_link
// The exchange loop against the simulated MCU, one step at a time on a fake clock: the whole
// protocol without threads or real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "mcu_comm/exchange.hpp"
#include "mcu_comm/tests/fake_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/simulated_mcu.hpp"

using namespace std::chrono_literals;
using namespace vardel::mcu_comm;
using vardel::mcu_comm::test::FakeClock;
using vardel::testing::SimulatedMcu;
using vardel::utils::CanFrame;
using vardel::utils::CanId;

namespace {

// Plain containers take the place of real queues: a test fills `outgoing` and reads `delivered`.
// No locking is needed, because the loop is stepped on the test's own thread.
class VectorQueues final : public FrameQueues {
 public:
  std::optional<ChannelFrame> try_take_outgoing() override {
    if (outgoing.empty()) return std::nullopt;
    auto f = outgoing.front();
    outgoing.pop_front();
    return f;
  }
  void deliver(const ChannelFrame& frame) override { delivered.push_back(frame); }

  std::deque<ChannelFrame> outgoing;
  std::vector<ChannelFrame> delivered;
};

// Puts n into the identifier and into the first two data bytes, low byte first, so comparing
// frames shows a swap or a loss: numbered(300) has identifier 0x18FF012C and data 2C 01. The
// identifiers stay below 2^29 for the values used here, as an extended identifier must.
ChannelFrame numbered(std::uint32_t n, std::uint8_t channel = 2) {
  const std::uint8_t data[] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
  return ChannelFrame{*CanFrame::make(*CanId::extended(0x18FF0000 + n), data), channel};
}

// One controller loop wired to one simulated MCU and paced by a fake clock. Each step is one
// transfer, packet and acknowledgement exchanges taking turns, so two steps make a full round. The
// loop is declared last and so destroyed first, before the objects it was given.
struct Link {
  explicit Link(SimulatedMcu::Options options = {}, McuCommSettings s = {}) : mcu(std::move(options)), settings(s) {
    // Zero switches deadline scheduling off, whatever settings a test passes in.
    settings.spi_realtime_us = 0;
    loop = std::make_unique<ExchangeLoop>(mcu, queues, heartbeat, settings, "korvalin", "2026.3.1", clock);
  }

  // Steps until the link ends or n steps were made.
  std::optional<LinkResult> steps(int n) {
    for (int i = 0; i < n; ++i) {
      // The outer optional says whether the link ended, the inner result says how. An empty return
      // therefore means still running, and a test must look at both levels to tell success from an
      // error.
      if (auto end = loop->step()) return end;
    }
    return std::nullopt;
  }
  // Steps until pred holds; fails the test after max_steps or if the link ends.
  template <typename Pred>
  void until(Pred pred, int max_steps = 2000) {
    for (int i = 0; i < max_steps; ++i) {
      // Checked before stepping, so a condition that already holds moves neither the clock nor the
      // protocol.
      if (pred()) return;
      auto end = loop->step();
      // A fatal assertion returns from this helper alone; the calling test carries on with its
      // next line.
      ASSERT_FALSE(end.has_value()) << "link ended at step " << i;
    }
    FAIL() << "condition not reached in " << max_steps << " steps";
  }
  void handshake() {
    // Both ends must have reached the last state; waiting for one alone could stop while the other
    // is still in the handshake.
    until([&] { return loop->handshake_state() == kSyncDone && mcu.records().sync_state == kSyncDone; });
    // Finish on a packet boundary, so tests can count packets from here.
    if (loop->phase() == ExchangeLoop::Phase::AckExchange) {
      ASSERT_FALSE(loop->step().has_value());
    }
  }
  // Packets the controller sent with a new roll count, as the MCU saw them.
  std::vector<Packet> new_packets() const {
    std::vector<Packet> out;
    std::optional<std::uint8_t> last;
    for (const auto& p : mcu.records().packets) {
      // Compares with the previous packet alone: a retransmission keeps its roll count and is left
      // out, while a count reused after the wrap at 255 is still taken as new. The empty optional
      // differs from every value, so the first packet is kept.
      if (last != p[kRollCountByte]) out.push_back(p);
      last = p[kRollCountByte];
    }
    return out;
  }

  Heartbeat heartbeat;  // before the clock: its instants count from its creation
  FakeClock clock;
  SimulatedMcu mcu;
  VectorQueues queues;
  McuCommSettings settings;
  std::unique_ptr<ExchangeLoop> loop;
};

// `to` is exclusive: a limit of 136 ends the check at byte 135, the last payload byte before the
// roll count.
bool all_fill(const Packet& p, std::size_t from, std::size_t to) {
  return std::all_of(p.begin() + from, p.begin() + to, [](auto b) { return b == kFill; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handshake

TEST(Handshake, NormalSequenceFinishesBootAndStartsFrames) {
  Link link;
  EXPECT_FALSE(link.heartbeat.boot_finished.load());
  link.handshake();
  EXPECT_TRUE(link.heartbeat.boot_finished.load());
  EXPECT_EQ(link.loop->own_sync_state(), kSyncDone);
  const auto records = link.mcu.records();
  // The controller identified itself with sync 0, then 1.
  ASSERT_GE(records.identifications.size(), 2u);
  EXPECT_EQ(records.identifications[0].sync_state, 0);
  EXPECT_EQ(records.identifications[1].sync_state, 1);
  EXPECT_EQ(records.identifications[0].product, "korvalin");
  EXPECT_EQ(records.identifications[0].version, "2026.3.1");
  // From here only frames packets go out.
  link.steps(20);
  const auto packets = link.new_packets();
  EXPECT_EQ(packets.back()[kTypeByte], kTypeFrames);
  // Asks for the records again, as `records` above was copied before the extra steps. Still two
  // identifications means that one went out for each of sync 0 and sync 1, and that the controller
  // did not fall back to identifying itself.
  EXPECT_EQ(link.mcu.records().identifications.size(), 2u);
}

// Runs each kind of MCU start-up for 200 steps and checks that the state reached, the boot flag
// and the delivery of frames fit together. An MCU that skips identification leaves the controller
// at state 0; one that stays at sync 0 brings it to 1 and no further. A different product or
// version changes none of the results.
TEST(Handshake, Variants) {
  struct Case {
    const char* what;
    SimulatedMcu::Handshake handshake;
    std::string product, version;
    std::uint8_t handshake_state;  // after 200 steps
    bool boot_finished;
    bool frames_delivered;
  };
  const Case cases[] = {
      {"normal", SimulatedMcu::Handshake::Normal, "korvalin", "2026.3.1", kSyncDone, true, true},
      {"MCU sends frames right after our identification", SimulatedMcu::Handshake::FramesAfterIdentification,
       "korvalin", "2026.3.1", kSyncDone, true, true},
      {"MCU sends frames without identifying itself", SimulatedMcu::Handshake::FramesFromStart, "korvalin", "2026.3.1",
       kSyncStart, false, false},
      {"MCU never gets past sync 0", SimulatedMcu::Handshake::StuckAtStart, "korvalin", "2026.3.1", kSyncSeen, false,
       false},
      {"other version: logged, link goes on", SimulatedMcu::Handshake::Normal, "korvalin", "2025.1.0", kSyncDone, true,
       true},
      {"other product: logged, link goes on", SimulatedMcu::Handshake::Normal, "harvester", "2026.3.1", kSyncDone, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedMcu::Options options;
    options.handshake = c.handshake;
    options.product = c.product;
    options.version = c.version;
    Link link(options);
    // Queued before the first step, so the cases that finish the handshake also show that frames
    // waiting through it are not lost.
    for (int i = 0; i < 5; ++i) link.mcu.queue_frame(numbered(i));
    ASSERT_FALSE(link.steps(200).has_value());
    EXPECT_EQ(link.loop->handshake_state(), c.handshake_state);
    EXPECT_EQ(link.heartbeat.boot_finished.load(), c.boot_finished);
    EXPECT_EQ(!link.queues.delivered.empty(), c.frames_delivered);
    if (c.frames_delivered) {
      EXPECT_EQ(link.queues.delivered.size(), 5u);
    }
    // Whatever the handshake does, the MCU keeps acknowledging: the link stays up.
    EXPECT_TRUE(link.heartbeat.mcu_acknowledged.load(std::memory_order_acquire).has_value());
    if (!c.boot_finished) {
      // Until the handshake is done the controller only identifies itself.
      for (const auto& p : link.new_packets()) EXPECT_EQ(p[kTypeByte], kTypeIdentification);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Frames

TEST(Frames, ElevenQueuedFramesGoOutAsTenAndOne) {
  Link link;
  link.handshake();
  // The number of packets so far is the index of the next one, so packets[before] below is the
  // first built after the handshake.
  const auto before = link.new_packets().size();
  // i % 8 runs through all channels and wraps, so frame 8 has channel 0 and frame 10 has channel
  // 2.
  for (std::uint32_t i = 0; i < 11; ++i) link.queues.outgoing.push_back(numbered(i, static_cast<std::uint8_t>(i % 8)));
  link.until([&] { return link.mcu.records().frames.size() == 11; });
  const auto packets = link.new_packets();
  ASSERT_GE(packets.size(), before + 2);
  const Packet& first = packets[before];
  const Packet& second = packets[before + 1];
  for (std::size_t s = 0; s < kSlotCount; ++s) {
    // A slot that does not decode gives an empty optional, which equals no frame, so it fails here
    // too.
    EXPECT_EQ(decode_slot(slot_of(first, s)), numbered(s, static_cast<std::uint8_t>(s % 8))) << s;
  }
  EXPECT_EQ(decode_slot(slot_of(second, 0)), numbered(10, 2));
  // The one frame takes bytes 1 to 13, so the filler starts at byte 14.
  EXPECT_TRUE(all_fill(second, 1 + kSlotSize, 136));  // slots 2 to 10 and bytes 131 to 135
  EXPECT_EQ(second[kTypeByte], kTypeFrames);
  // In queue order, once each.
  const auto frames = link.mcu.records().frames;
  for (std::uint32_t i = 0; i < 11; ++i) EXPECT_EQ(frames[i], numbered(i, static_cast<std::uint8_t>(i % 8)));
}

TEST(Frames, EmptyQueueStillSendsAFramesPacket) {
  Link link;
  link.handshake();
  const auto before = link.new_packets().size();
  // Six steps are three packets with their acknowledgement exchanges.
  link.steps(6);
  const auto packets = link.new_packets();
  // Without a new packet the loop below would check nothing and pass.
  ASSERT_GT(packets.size(), before);
  for (std::size_t i = before; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i][kTypeByte], kTypeFrames);
    EXPECT_TRUE(all_fill(packets[i], 1, 136));
    // The checksum covers bytes 0 to 136, so the type and the roll count are included along with
    // the payload.
    EXPECT_TRUE(checksum_matches(std::span(packets[i]).first(137), packets[i].data() + kChecksumByte));
  }
}

TEST(Frames, FramesFromTheMcuArriveInOrderWithTheirChannels) {
  Link link;
  link.handshake();
  std::vector<ChannelFrame> sent;
  // 25 frames need at least three packets of ten slots, so the order is also tested across packet
  // boundaries.
  for (std::uint32_t i = 0; i < 25; ++i) {
    sent.push_back(numbered(i, static_cast<std::uint8_t>(i % 8)));
    link.mcu.queue_frame(sent.back());
  }
  // A standard identifier travels in the same kind of slot without bit 31 and must come back as
  // standard, not extended.
  sent.push_back(ChannelFrame{*CanFrame::make(*CanId::standard(0x123), std::vector<std::uint8_t>{1, 2}), 2});
  link.mcu.queue_frame(sent.back());
  link.until([&] { return link.queues.delivered.size() == sent.size(); });
  EXPECT_EQ(link.queues.delivered, sent);
}

TEST(Frames, EachMalformedSlotIsSkippedAndTheRestOfItsPacketDelivered) {
  struct Case {
    const char* what;
    SimulatedMcu::Slot slot;
  };
  // Each slot breaks one rule of decode_slot. 0x49 is channel 2 (2 << 5 = 0x40) with length 9, one
  // above the limit. 0x800 is one above the largest 11-bit identifier and comes without bit 31.
  // 0xA0000000 has bit 31 set and leaves 0x20000000, one above the largest 29-bit identifier. The
  // empty identifier marks its slot unused even though a length and data follow.
  const Case cases[] = {
      {"length 9", {0, 0, 0x01, 0x23, 0x49, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"empty identifier", {1, 1, 1, 1, 0x42, 5, 5, 1, 1, 1, 1, 1, 1}},
      {"standard identifier 0x800", {0, 0, 0x08, 0x00, 0x40, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"extended identifier 2^29", {0xA0, 0, 0, 0, 0x40, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    link.handshake();
    SimulatedMcu::Slot good1{}, good2{};
    encode_slot(good1, numbered(1));
    encode_slot(good2, numbered(2, 7));
    link.mcu.queue_raw_slot(good1);
    // The bad slot sits between two good ones, so decoding that stopped at it would lose the
    // second.
    link.mcu.queue_raw_slot(c.slot);
    link.mcu.queue_raw_slot(good2);
    link.until([&] { return link.mcu.queued_frames() == 0; });
    link.steps(4);
    EXPECT_EQ(link.queues.delivered, (std::vector<ChannelFrame>{numbered(1), numbered(2, 7)}));
  }
}

// ---------------------------------------------------------------------------------------------
// Acknowledgement, retransmission, duplicates

TEST(Retransmission, UnacknowledgedPacketIsSentAgainUnchanged) {
  // Follows one packet through three transmissions, with the first two acknowledgements spoiled in
  // four different ways. The step counts matter: each pair of steps is one packet and its
  // acknowledgement, and the fault is armed between the two so that it hits the acknowledgement of
  // the packet just sent.
  struct Case {
    const char* what;
    void (SimulatedMcu::*fault)(std::size_t);
  };
  const Case cases[] = {
      {"acknowledgement withheld", &SimulatedMcu::withhold_acks},
      {"acknowledgement of a roll count never sent", &SimulatedMcu::wrong_ack_roll},
      {"acknowledgement with a wrong checksum", &SimulatedMcu::corrupt_acks},
      {"acknowledgement without the firmware's mask", &SimulatedMcu::unmasked_acks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    link.handshake();
    link.queues.outgoing.push_back(numbered(7));
    ASSERT_FALSE(link.steps(1).has_value());  // the packet with the frame
    const std::uint8_t roll = link.loop->roll_count();
    (link.mcu.*c.fault)(2);
    ASSERT_FALSE(link.steps(1).has_value());  // its acknowledgement exchange, spoiled
    ASSERT_FALSE(link.steps(2).has_value());  // sent again, acknowledgement spoiled again
    // The repeat keeps its roll count, which lets the MCU recognise it; send_count counts the
    // transmissions of the current packet.
    EXPECT_EQ(link.loop->roll_count(), roll);
    EXPECT_EQ(link.loop->send_count(), 2u);
    ASSERT_FALSE(link.steps(2).has_value());  // third time, now acknowledged
    // Still 3 after a good acknowledgement: the next packet, with a new roll count and send_count
    // 1, appears in the packet exchange that follows.
    EXPECT_EQ(link.loop->send_count(), 3u);
    ASSERT_FALSE(link.steps(2).has_value());
    EXPECT_EQ(link.loop->roll_count(), roll == 255 ? 1 : roll + 1);
    EXPECT_EQ(link.loop->send_count(), 1u);

    const auto records = link.mcu.records();
    std::vector<Packet> copies;
    for (const auto& p : records.packets) {
      // Few packets have gone out so far, so no roll count has come round a second time and the
      // match finds just the copies of this packet.
      if (p[kRollCountByte] == roll) copies.push_back(p);
    }
    ASSERT_EQ(copies.size(), 3u);
    // The slots are the same each time; bytes 131 to 134 now carry our last acknowledgement.
    for (const auto& p : copies) {
      // Compares the type and the ten slots, bytes 0 to 130. The controller builds its
      // acknowledgement in the same buffer from byte 131: write_ack sets its bytes 0 to 3 and 6 to
      // 7, which are packet bytes 131 to 134 and the checksum, and leaves byte 135 and the roll
      // count at 136 alone. The packet checksum must therefore be made anew for each repeat.
      EXPECT_TRUE(std::equal(p.begin(), p.begin() + 131, copies[0].begin()));
      EXPECT_TRUE(checksum_matches(std::span(p).first(137), p.data() + kChecksumByte));
    }
    EXPECT_TRUE(all_fill(copies[0], 131, 136));
    EXPECT_EQ(copies[1][131], kTypeAck);
    // The MCU took the frame once.
    EXPECT_EQ(records.frames, std::vector<ChannelFrame>{numbered(7)});
  }
}

TEST(Retransmission, LastValidInstantAdvancesOnlyWithAnAcknowledgementOfTheCurrentPacket) {
  McuCommSettings settings;
  // 50 ms instead of the default second; at about 1 ms per exchange the 1000 steps below are far
  // more than needed.
  settings.spi_ack_timeout_us = 50'000;
  Link link({}, settings);
  link.handshake();
  link.mcu.withhold_acks(SimulatedMcu::kForever);
  const auto start = link.clock.now();
  // Frames keep flowing from the MCU, its acknowledgements are well formed, yet the link ends.
  for (int i = 0; i < 200; ++i) link.mcu.queue_frame(numbered(i));
  auto end = link.steps(1000);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->has_value());  // the time-out ends the link with success
  const auto took = link.clock.now() - start;
  // The lower bound is under 50 ms because the time-out runs from the last acknowledgement, which
  // may lie a little before `start`; the upper one leaves room for the step that notices it.
  EXPECT_GT(took, 45ms);
  EXPECT_LT(took, 60ms);
}

TEST(Duplicates, RepeatedMcuPacketIsDroppedAndNotAcknowledgedAnew) {
  Link link;
  link.handshake();
  link.mcu.queue_frame(numbered(42));
  link.until([&] { return link.queues.delivered.size() == 1; });
  const std::uint8_t mcu_roll = link.loop->last_received_roll_count();
  // Finish the acknowledgement of that packet, then have the MCU send it again as if new.
  link.until([&] { return link.loop->phase() == ExchangeLoop::Phase::PacketExchange; });
  link.mcu.duplicate_next_packet();
  // Two steps: the repeated packet and its acknowledgement exchange.
  ASSERT_FALSE(link.steps(2).has_value());
  EXPECT_EQ(link.queues.delivered.size(), 1u);
  EXPECT_EQ(link.loop->last_received_roll_count(), mcu_roll);
  const auto acks = link.mcu.records().acks;
  // Byte 1 holds the roll count being acknowledged, and it still names the packet already taken.
  EXPECT_EQ(acks.back()[1], mcu_roll);
  // The next new packet is taken as usual.
  link.mcu.queue_frame(numbered(43));
  link.until([&] { return link.queues.delivered.size() == 2; });
  EXPECT_EQ(link.queues.delivered[1], numbered(43));
}

TEST(Duplicates, CorruptedMcuPacketIsRetransmittedAndDeliveredOnce) {
  Link link;
  link.handshake();
  // Three spoiled packets in a row; the frame has to travel again until a copy passes its
  // checksum.
  link.mcu.corrupt_packets(3);
  link.mcu.queue_frame(numbered(5));
  link.until([&] { return link.queues.delivered.size() == 1; });
  // Ten more steps give a second delivery the chance to show.
  link.steps(10);
  EXPECT_EQ(link.queues.delivered, std::vector<ChannelFrame>{numbered(5)});
}

TEST(Duplicates, UnknownTypeIsNotForwardedAndTheLinkGoesOn) {
  Link link;
  link.handshake();
  link.mcu.unknown_type(0x07);
  link.steps(4);
  EXPECT_TRUE(link.queues.delivered.empty());
  // An ordinary frame afterwards shows that the loop still takes packets; `until` also fails if
  // the link has ended.
  link.mcu.queue_frame(numbered(9));
  link.until([&] { return link.queues.delivered.size() == 1; });
}

// A fault the MCU keeps up is one condition whatever bytes or roll counts it quotes: its line is
// written once, then counted (the repeat rule), and a discarded block is quoted in short. No packet
// gets through meanwhile, while the acknowledgements keep coming.
TEST(SteadyFaults, EachIsWrittenOnceAndCountedWhileTheAcknowledgementsGoOn) {
  struct Case {
    const char* name;
    std::function<void(SimulatedMcu&)> fault;
    vardel::log::Level level;
    // The part of the line before its changing values. For the unknown type that includes the
    // number, since 0x42 is printed as decimal 66.
    const char* line;
  } cases[] = {
      {"checksum", [](SimulatedMcu& m) { m.corrupt_packets(SimulatedMcu::kForever); }, vardel::log::Level::Warn,
       "Discarding incoming SPI buffer because checksum is incorrect: "},
      {"duplicate", [](SimulatedMcu& m) { m.duplicate_packets(SimulatedMcu::kForever); }, vardel::log::Level::Warn,
       "Ignoring duplicate buffer with roll count "},
      {"unknown type", [](SimulatedMcu& m) { m.unknown_type(0x42, SimulatedMcu::kForever); }, vardel::log::Level::Error,
       "Unknown command: 66"},
      {"acknowledgements withheld", [](SimulatedMcu& m) { m.withhold_acks(SimulatedMcu::kForever); },
       vardel::log::Level::Warn, "Retransmit #"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vardel::testing::LogCapture capture(vardel::log::Level::Info);
    McuCommSettings settings;
    // One hour in microseconds, still within 32 bits, so the 600 steps do not run into the
    // time-out while acknowledgements are withheld.
    settings.spi_ack_timeout_us = 3'600'000'000U;
    Link link({}, settings);
    link.handshake();
    // The reference instant from before the fault: with bad packets it must stay as it is, while
    // the acknowledgement instant has to move past it.
    const auto taken = link.heartbeat.mcu_packet_taken.load(std::memory_order_acquire);
    ASSERT_TRUE(taken.has_value());
    c.fault(link.mcu);
    ASSERT_FALSE(link.steps(600).has_value());
    const auto tally = capture.tally(c.level, "mcu_comm", c.line);
    EXPECT_EQ(tally.written, 1u);
    EXPECT_EQ(tally.count_lines, 0u);
    // A whole packet of 139 bytes in hex would need at least 278 characters, so the limit of 160
    // catches a full dump.
    for (const auto& event : capture.events_for("mcu_comm")) EXPECT_LT(event.message.size(), 160u) << event.message;
    // Withheld acknowledgements are the reverse fault: it is the acknowledgements that stop, not
    // the packets, so neither check fits.
    if (std::string_view(c.line) != "Retransmit #") {
      EXPECT_EQ(link.heartbeat.mcu_packet_taken.load(std::memory_order_acquire), taken) << "a packet was taken";
      EXPECT_GT(link.heartbeat.mcu_acknowledged.load(std::memory_order_acquire), taken)
          << "the acknowledgements stopped";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Roll count and heartbeat

TEST(RollCount, WrapsFrom255To1AndIsNeverZero) {
  Link link;
  link.handshake();
  bool wrapped = false;
  std::uint8_t previous = link.loop->roll_count();
  // 700 steps carry about 350 packets, more than the 255 values of the roll count, so the wrap is
  // met wherever the count starts.
  for (int i = 0; i < 700; ++i) {
    // i = 0, 3, ... 699 queues 234 frames, the number expected at the end.
    if (i % 3 == 0) link.mcu.queue_frame(numbered(i));
    ASSERT_FALSE(link.loop->step().has_value());
    const std::uint8_t roll = link.loop->roll_count();
    ASSERT_NE(roll, 0);
    if (roll != previous) {
      // Steps without a new packet leave the count unchanged; a change must be by one, with 255
      // followed by 1.
      ASSERT_EQ(roll, previous == 255 ? 1 : previous + 1);
      wrapped = wrapped || previous == 255;
    }
    previous = roll;
  }
  EXPECT_TRUE(wrapped);
  // The MCU's roll count wrapped too, and nothing was lost or taken for a duplicate.
  link.steps(10);
  EXPECT_EQ(link.queues.delivered.size(), 234u);
}

TEST(Heartbeat, CountersBothWays) {
  SimulatedMcu::Options options;
  options.heartbeat_every = 0;  // an MCU whose counter stands still
  Link still(options);
  still.handshake();
  // The two instants are separate: acknowledgements arrive and set theirs, while a counter that
  // stands still leaves its own empty.
  EXPECT_FALSE(still.heartbeat.mcu_counter_changed.load(std::memory_order_acquire).has_value());
  EXPECT_TRUE(still.heartbeat.mcu_acknowledged.load(std::memory_order_acquire).has_value());

  Link link;
  // The deleter does nothing because the heartbeat is a member of `link`. The handle must not
  // outlive it, and being declared later it is destroyed first.
  McuHeartbeat handle(std::shared_ptr<Heartbeat>(&link.heartbeat, [](Heartbeat*) {}));
  link.handshake();
  const auto first = handle.last_heartbeat_from_mcu();
  ASSERT_TRUE(first.has_value());
  link.steps(4);
  EXPECT_GT(*handle.last_heartbeat_from_mcu(), *first);
  ASSERT_TRUE(handle.last_ack_from_mcu().has_value());
  EXPECT_LE(*handle.last_ack_from_mcu(), link.clock.now());
  // One exchange takes about 1 ms at the default rate, so after whole rounds the last
  // acknowledgement is at most a few steps old.
  EXPECT_GT(*handle.last_ack_from_mcu(), link.clock.now() - 3ms);
  // Our counter goes out big-endian in every acknowledgement and wraps at 65535.
  link.heartbeat.controller_counter.store(0x1233);
  // Adds one, giving 0x1234, whose two different bytes show the order on the wire.
  handle.update_heartbeat();
  // Starts from a packet boundary, so the two steps after it end with an acknowledgement that
  // carries the new counter.
  link.until([&] { return link.loop->phase() == ExchangeLoop::Phase::PacketExchange; });
  link.steps(2);
  auto ack = link.mcu.records().acks.back();
  EXPECT_EQ(ack[2], 0x12);
  EXPECT_EQ(ack[3], 0x34);
  link.heartbeat.controller_counter.store(0xFFFF);
  handle.update_heartbeat();
  EXPECT_EQ(handle.controller_counter(), 0);
}

// ---------------------------------------------------------------------------------------------
// How the link ends

TEST(Termination, Cases) {
  // Every fault here ends the link, and the table says whether with success or with an error.
  // Time-outs, bootloader bytes and the reset announcement give success; a failed transfer and an
  // MCU that starts its handshake again give errors.
  struct Case {
    const char* what;
    std::function<void(SimulatedMcu&)> fault;
    std::optional<McuError> error;  // nothing: success
  };
  const Case cases[] = {
      {"transfer fails", [](SimulatedMcu& m) { m.fail_transfers(std::make_error_code(std::errc::io_error)); },
       McuError::io_error(std::make_error_code(std::errc::io_error))},
      {"bootloader bytes", [](SimulatedMcu& m) { m.bootloader_replies(1); }, std::nullopt},
      {"reset announcement", [](SimulatedMcu& m) { m.queue_reset_announcement(); }, std::nullopt},
      {"identification with sync 0 after the handshake", [](SimulatedMcu& m) { m.identification(0); },
       McuError::boot_sync_error()},
      {"MCU restarts", [](SimulatedMcu& m) { m.restart(); }, McuError::boot_sync_error()},
      {"acknowledgements withheld", [](SimulatedMcu& m) { m.withhold_acks(SimulatedMcu::kForever); }, std::nullopt},
      {"MCU silent (all 0x00)", [](SimulatedMcu& m) { m.fill_replies(0x00, SimulatedMcu::kForever); }, std::nullopt},
      {"MCU silent (all 0xFF)", [](SimulatedMcu& m) { m.fill_replies(0xFF, SimulatedMcu::kForever); }, std::nullopt},
      {"checksums all wrong",
       [](SimulatedMcu& m) {
         // Both must be spoiled: good acknowledgements alone keep the link up although no packet
         // gets through, as the steady faults above show.
         m.corrupt_packets(SimulatedMcu::kForever);
         m.corrupt_acks(SimulatedMcu::kForever);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    link.handshake();
    c.fault(link.mcu);
    // Ample for the default time-out of 1 s at about 1 ms per exchange.
    auto end = link.steps(5000);
    ASSERT_TRUE(end.has_value());
    if (c.error) {
      ASSERT_FALSE(end->has_value());
      EXPECT_EQ(end->error(), *c.error);
    } else {
      EXPECT_TRUE(end->has_value());
    }
  }
}

TEST(Termination, ResetAnnouncementIsDeliveredAndTheLinkStopsAfterTheAcknowledgementExchange) {
  Link link;
  link.handshake();
  // Both frames fit in one packet, so the ordinary one is delivered in the same step as the
  // announcement.
  link.mcu.queue_frame(numbered(1));
  link.mcu.queue_reset_announcement();
  link.until([&] { return !link.queues.delivered.empty(); });
  // The stop has been decided but not carried out: the loop stands before the acknowledgement
  // exchange, so that exchange still takes place before the link ends.
  EXPECT_EQ(link.loop->phase(), ExchangeLoop::Phase::AckExchange);
  ASSERT_EQ(link.queues.delivered.size(), 2u);
  EXPECT_TRUE(is_reset_announcement(link.queues.delivered[1]));
  const auto acks_before = link.mcu.records().ack_exchanges;
  auto end = link.loop->step();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->has_value());
  EXPECT_EQ(link.mcu.records().ack_exchanges, acks_before + 1);
}

TEST(Termination, BootSyncErrorWaitsForTheAcknowledgementExchange) {
  Link link;
  link.handshake();
  link.mcu.identification(0);
  // stop_requested becomes true in the packet exchange, while the error itself is returned by the
  // next step.
  link.until([&] { return link.loop->stop_requested(); });
  EXPECT_EQ(link.loop->phase(), ExchangeLoop::Phase::AckExchange);
  auto end = link.loop->step();
  ASSERT_TRUE(end.has_value());
  ASSERT_FALSE(end->has_value());
  EXPECT_EQ(end->error().kind(), McuError::Kind::BootSyncError);
}

TEST(Termination, BootloaderEndsAtOnceEvenDuringTheHandshake) {
  Link link;
  link.mcu.bootloader_replies(1);
  // The very first step ends the link. Unlike the reset announcement, bootloader bytes get no
  // acknowledgement exchange.
  auto end = link.loop->step();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->has_value());
}

TEST(Termination, AckTimeoutAfterAboutTheConfiguredTime) {
  McuCommSettings settings;  // 1 s
  Link link({}, settings);
  link.handshake();
  // All 0xFF holds neither a valid packet nor a valid acknowledgement, so nothing renews the
  // time-out.
  link.mcu.fill_replies(0xFF, SimulatedMcu::kForever);
  const auto start = link.clock.now();
  // Counted from here to check the pace as well. 1s / 130ms is an integer division giving 7, so
  // the limit below is 5 + 7 + 3 = 15 transfers.
  const auto transfers = link.mcu.records().transfers;
  auto end = link.steps(5000);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->has_value());
  const auto took = link.clock.now() - start;
  EXPECT_GT(took, 900ms);
  // The time-out may be noticed late by one rate-limited gap of 130 ms, which the extra 200 ms
  // covers.
  EXPECT_LT(took, 1s + 200ms);
  // Nothing valid arrives: after a burst of five the rate limiter allows one exchange per 130 ms.
  EXPECT_LE(link.mcu.records().transfers - transfers, 5u + 1s / 130ms + 3);
}

TEST(Termination, CancelledLoopReturns) {
  Link link;
  std::atomic<bool> cancelled{true};
  // A loop of its own, as the one in Link is given no cancel flag. The flag is set before run()
  // starts, so run() must return success without waiting for the link to end by itself.
  ExchangeLoop loop(link.mcu, link.queues, link.heartbeat, link.settings, "korvalin", "2026.3.1", link.clock,
                    &cancelled);
  EXPECT_TRUE(loop.run().has_value());
}
