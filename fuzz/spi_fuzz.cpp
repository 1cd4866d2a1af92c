// SPI exchange loop against a fake device whose every answer comes from the input: raw bytes, or
// packets and acknowledgements with valid checksums whose contents come from the input (so that
// the handshake, the frame slots and the acknowledgement paths are reached). The loop must never
// crash, deliver only frames of channels 0 to 7, and end only in one of its ways.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "fuzz/fuzz_support.hpp"
#include "mcu_comm/exchange.hpp"
#include "mcu_comm/tests/fake_clock.hpp"

namespace {

using namespace vardel::mcu_comm;

class FuzzedMcu final : public Spi {
 public:
  explicit FuzzedMcu(vardel::fuzz::Input& in) : in_(in) {}

  std::expected<void, std::error_code> transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) override {
    if (tx.size() == kPacketSize) last_roll_count_ = tx[kRollCountByte];
    std::fill(rx.begin(), rx.end(), kFill);
    const std::uint8_t control = in_.byte();
    switch (control & 7) {
      case 0: {  // raw bytes
        const auto raw = in_.take(rx.size());
        std::copy(raw.begin(), raw.end(), rx.begin());
        break;
      }
      case 1:
      case 2: {  // an acknowledgement, mostly of the last packet
        const std::uint8_t roll = control & 8 ? in_.byte() : last_roll_count_;
        write_ack(rx.first<kAckSize>(), roll, static_cast<std::uint16_t>(in_.byte() << 8 | in_.byte()), kAckMask);
        break;
      }
      case 3: {  // identification
        if (rx.size() != kPacketSize) break;
        Packet p;
        p.fill(kFill);
        const std::uint8_t sync = in_.byte() % 4;
        if (control & 8) {
          write_identification(p, sync, in_.take(in_.byte() % 16), in_.take(in_.byte() % 16));
        } else {
          write_identification(p, sync, "korvalin", "2026.3.1");
        }
        finish(p, rx);
        break;
      }
      case 4:
      case 5: {  // CAN frames: slots from the input
        if (rx.size() != kPacketSize) break;
        Packet p;
        p.fill(kFill);
        p[kTypeByte] = kTypeFrames;
        const auto body = in_.take(kSlotCount * kSlotSize * (control >> 4) / 16 + 1);
        std::copy(body.begin(), body.end(), p.begin() + kFirstSlotByte);
        finish(p, rx);
        break;
      }
      case 6: {  // any type byte with a valid checksum
        if (rx.size() != kPacketSize) break;
        Packet p;
        p.fill(kFill);
        const auto body = in_.take(kPayloadEnd + 1);
        std::copy(body.begin(), body.end(), p.begin());
        finish(p, rx);
        break;
      }
      default:  // silence
        std::fill(rx.begin(), rx.end(), control & 8 ? 0xFF : 0x00);
        break;
    }
    if (control == 0xFF) return std::unexpected(std::make_error_code(std::errc::io_error));
    return {};
  }

 private:
  void finish(Packet& p, std::span<std::uint8_t> rx) {
    p[kRollCountByte] = in_.byte();
    put_checksum(std::span<const std::uint8_t>(p.data(), kChecksumByte), p.data() + kChecksumByte);
    std::copy(p.begin(), p.end(), rx.begin());
  }

  vardel::fuzz::Input& in_;
  std::uint8_t last_roll_count_ = 0;
};

class Queues final : public FrameQueues {
 public:
  explicit Queues(vardel::fuzz::Input& in) : in_(in) {}
  std::optional<ChannelFrame> try_take_outgoing() override {
    if (in_.size() == 0 || (in_.byte() & 3) != 0) return std::nullopt;
    const std::uint8_t channel = in_.byte() % 8;
    const auto data = in_.take(in_.byte() % 9);
    auto frame =
        vardel::utils::CanFrame::make(*vardel::utils::CanId::standard(in_.byte() & 0x7F),
                                      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    return ChannelFrame{*frame, channel};
  }
  void deliver(const ChannelFrame& frame) override {
    FUZZ_CHECK(frame.channel <= 7);
    FUZZ_CHECK(frame.frame.data().size() <= 8);
  }

 private:
  vardel::fuzz::Input& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vardel::fuzz::Input in(data, size);
  Heartbeat heartbeat;
  test::FakeClock clock;
  FuzzedMcu mcu(in);
  Queues queues(in);
  McuCommSettings settings;
  settings.spi_realtime_us = 0;
  ExchangeLoop loop(mcu, queues, heartbeat, settings, "korvalin", "2026.3.1", clock);
  for (int step = 0; step < 400 && in.size() > 0; ++step) {
    if (loop.step()) break;
  }
  return 0;
}
