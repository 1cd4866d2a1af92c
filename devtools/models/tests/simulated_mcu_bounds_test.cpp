// labels: unit models

// What the simulated MCU keeps stays bounded when asked: a long-running stand-in (mcu-sim) keeps no
// frame list, few raw blocks, and a send queue that drops its oldest frames when the controller does
// not take them.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "devtools/models/simulated_mcu.hpp"
#include "mcu_comm/packet.hpp"

namespace vardel::devtools::models {
namespace {

// Sends `per_poll` frames at every transfer, numbered in their first data byte.
class Chatty final : public SimulatedDevice {
 public:
  explicit Chatty(std::size_t per_poll) : per_poll_(per_poll) {}
  void receive(const mcu_comm::ChannelFrame&) override {}
  void poll(Clock::time_point, std::vector<mcu_comm::ChannelFrame>& out) override {
    for (std::size_t i = 0; i < per_poll_; ++i) {
      const std::uint8_t data[] = {static_cast<std::uint8_t>(next_++)};
      out.push_back({*utils::CanFrame::make(*utils::CanId::standard(0x100), data), 3});
    }
  }

 private:
  std::size_t per_poll_;
  std::size_t next_ = 0;
};

TEST(SimulatedMcuBounds, TheSendQueueDropsItsOldestFramesPastItsLimit) {
  SimulatedMcu::Options options;
  options.max_queued_frames = 25;
  options.handshake = SimulatedMcu::Handshake::StuckAtStart;  // frames are never sent
  SimulatedMcu mcu(options);
  mcu.attach(std::make_shared<Chatty>(10));
  std::array<std::uint8_t, mcu_comm::kAckSize> tx{};
  std::array<std::uint8_t, mcu_comm::kAckSize> rx{};
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(mcu.transfer(tx, rx).has_value());
  EXPECT_EQ(mcu.queued_frames(), 25u);
}

TEST(SimulatedMcuBounds, RecordedBlocksAndIdentificationsStayWithinTheirLimit) {
  SimulatedMcu::Options options;
  options.max_recorded_blocks = 8;
  options.max_recorded_frames = 0;
  SimulatedMcu mcu(options);
  mcu_comm::Packet tx{};
  mcu_comm::Packet rx{};
  const std::uint8_t data[] = {1, 2, 3};
  const mcu_comm::ChannelFrame frame{*utils::CanFrame::make(*utils::CanId::standard(0x200), data), 3};
  // Fifty identifications, then fifty frames packets of one frame each.
  for (int i = 1; i <= 100; ++i) {
    tx.fill(mcu_comm::kFill);
    if (i <= 50) {
      mcu_comm::write_identification(tx, 0, "korvalin", "2026.3.1");
    } else {
      tx[mcu_comm::kTypeByte] = mcu_comm::kTypeFrames;
      mcu_comm::encode_slot(mcu_comm::slot_of(tx, 0), frame);
    }
    tx[mcu_comm::kRollCountByte] = static_cast<std::uint8_t>(i);
    mcu_comm::put_checksum(std::span(tx).first(mcu_comm::kRollCountByte + 1), tx.data() + mcu_comm::kChecksumByte);
    ASSERT_TRUE(mcu.transfer(tx, rx).has_value());
  }
  const auto records = mcu.records();
  EXPECT_EQ(records.new_packets, 100u);
  EXPECT_LE(records.packets.size(), 8u);
  EXPECT_LE(records.identifications.size(), 8u);
  EXPECT_FALSE(records.identifications.empty());
  EXPECT_TRUE(records.frames.empty());
  EXPECT_EQ(records.sync_state, mcu_comm::kSyncDone);  // the frames packets were read
}

}  // namespace
}  // namespace vardel::devtools::models
