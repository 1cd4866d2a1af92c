#pragma once

// The MCU end of the SPI link, for tests, benchmarks and the mcu-sim stand-in: an implementation of the link's Spi
// interface that plays the firmware's side of the protocol. Like the real device on a full-duplex
// bus it prepares each reply before it looks at what the controller clocked in. It records what the
// controller sent and can be told to misbehave.

#include <time.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "devtools/models/simulated_device.hpp"
#include "mcu_comm/channel_frame.hpp"
#include "mcu_comm/packet.hpp"
#include "mcu_comm/spi.hpp"

namespace vardel::devtools::models {

class SimulatedMcu final : public mcu_comm::Spi {
 public:
  // How the firmware goes through the identification handshake.
  enum class Handshake : std::uint8_t {
    Normal,                     // identification with sync 0, then 1 once it read ours, frames once ours shows 1
    FramesAfterIdentification,  // frames as soon as it read our identification (never sends sync 1)
    FramesFromStart,            // frames from the first packet, no identification at all
    StuckAtStart,               // identifications with sync 0 for ever
  };

  struct Options {
    Handshake handshake = Handshake::Normal;
    std::string product = "korvalin";
    std::string version = "2026.3.1";
    // The firmware's heartbeat counter goes up once per this many acknowledgements (0: never).
    std::uint32_t heartbeat_every = 1;
    // Raw packets, acknowledgements and identifications kept for inspection (the oldest go first).
    std::size_t max_recorded_blocks = 4096;
    // Frames from the controller kept until taken (the oldest go first). A long-running stand-in whose
    // devices see every frame anyway keeps none.
    std::size_t max_recorded_frames = std::numeric_limits<std::size_t>::max();
    // Frames waiting for the controller, like the firmware's send buffer: past this many the oldest
    // are dropped (a controller that stalls the handshake or never acknowledges costs no memory).
    std::size_t max_queued_frames = std::numeric_limits<std::size_t>::max();
  };

  static constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();

  using Ack = std::array<std::uint8_t, mcu_comm::kAckSize>;
  using Slot = std::array<std::uint8_t, mcu_comm::kSlotSize>;

  // What the controller sent, and what the firmware made of it.
  struct Records {
    std::vector<mcu_comm::ChannelFrame> frames;             // frames from the controller, in order
    std::vector<mcu_comm::Packet> packets;                  // every packet clocked in (new and repeated)
    std::vector<Ack> acks;                                  // every acknowledgement clocked in
    std::vector<mcu_comm::Identification> identifications;  // each new identification packet
    std::uint64_t transfers = 0;
    std::uint64_t packet_exchanges = 0;
    std::uint64_t ack_exchanges = 0;
    std::uint64_t new_packets = 0;        // controller packets with a new roll count
    std::uint64_t repeated_packets = 0;   // controller packets with the roll count of the previous one
    std::uint64_t bad_packets = 0;        // controller packets with a wrong checksum
    std::uint64_t bad_acks = 0;           // controller acknowledgements with a wrong checksum
    std::uint64_t our_packets_acked = 0;  // firmware packets the controller acknowledged
    std::uint8_t sync_state = 0;          // the firmware's own sync state
    std::uint8_t roll_count = 0;          // of the firmware's last packet
    std::uint16_t heartbeat = 0;          // the firmware's counter
  };

  SimulatedMcu();
  explicit SimulatedMcu(Options options);

  std::expected<void, std::error_code> transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) override;

  // A device for McuComm (which owns its device) that forwards to a simulated MCU the test keeps.
  static std::unique_ptr<mcu_comm::Spi> device(std::shared_ptr<SimulatedMcu> mcu);

  // Frames for the controller, sent ten per packet once the handshake allows.
  void queue_frame(const mcu_comm::ChannelFrame& frame);
  // The frame with which the firmware announces its own reset (channel 7, extended 0x1E00F5F5).
  void queue_reset_announcement();
  // Raw 13-byte slots put in front of the queued frames in the next frames packet (malformed slots).
  void queue_raw_slot(const Slot& slot);
  std::size_t queued_frames() const;

  // A device behind the MCU (simulated_device.hpp): from now on it is offered each frame the
  // controller sends and polled for frames at each transfer. Devices are kept until the MCU goes.
  void attach(std::shared_ptr<SimulatedDevice> device);

  // Faults. A count applies to that many of the next replies of its kind.
  void corrupt_packets(std::size_t count);                      // packet replies with a wrong checksum
  void corrupt_acks(std::size_t count);                         // acknowledgements with a wrong checksum
  void unmasked_acks(std::size_t count);                        // acknowledgements without the mask
  void withhold_acks(std::size_t count);                        // acknowledgements that keep the old roll count
  void wrong_ack_roll(std::size_t count);                       // acknowledgements of a roll count never sent
  void fill_replies(std::uint8_t value, std::size_t count);     // whole replies of 0x00 or 0xFF (silence)
  void bootloader_replies(std::size_t count);                   // FC FD FE ... with a wrong checksum
  void unknown_type(std::uint8_t type, std::size_t count = 1);  // new packets of this type (good checksum)
  void duplicate_packets(std::size_t count);  // packet replies that repeat the last one, roll count and all
  void duplicate_next_packet() { duplicate_packets(1); }
  // The heartbeat counter stands still every other `period` from now on (a firmware whose main loop
  // stalls now and then): the link's heartbeat flaps between OK and timed out.
  void flap_heartbeat(std::chrono::milliseconds period);
  void identification(std::uint8_t sync_state);  // the next new packet is an identification with this sync state
  void restart();                                // the firmware starts over: identification with sync 0
  void fail_transfers(std::error_code error, std::size_t count = kForever);

  Records records() const;
  // Takes (and forgets) the frames received so far.
  std::vector<mcu_comm::ChannelFrame> take_frames();
  // Waits until pred(records) holds, checked after every transfer; false on time-out.
  bool wait_until(const std::function<bool(const Records&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The CPU-time clock of the thread that calls transfer (the SPI thread), once it has called it.
  std::optional<clockid_t> transfer_thread_cpu_clock() const;
  // The scheduling policy of that thread (SCHED_DEADLINE is 6) at its first transfer.
  std::optional<int> transfer_thread_policy() const;

 private:
  void prepare_packet(mcu_comm::Packet& reply);
  void prepare_ack(Ack& reply);
  void read_packet(std::span<const std::uint8_t> tx);
  void read_ack(std::span<const std::uint8_t> tx);
  template <typename T>
  static void record(std::vector<T>& list, const T& item, std::size_t limit);
  static bool take(std::size_t& count);

  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::size_t waiters_ = 0;  // wait_until calls in progress (no wake-ups for nobody)
  Records records_;

  // Firmware state.
  mcu_comm::Packet packet_{};  // the packet being sent until acknowledged
  bool packet_acked_ = true;   // so the first exchange builds one
  std::uint8_t roll_count_ = 0;
  std::uint8_t last_controller_roll_ = 0;  // acknowledged in our next acknowledgement
  std::uint8_t acked_roll_sent_ = 0;
  std::uint8_t sync_state_ = 0;
  std::uint16_t heartbeat_ = 0;
  std::uint64_t acks_sent_ = 0;
  std::deque<mcu_comm::ChannelFrame> outgoing_;
  std::deque<Slot> raw_slots_;
  std::vector<std::shared_ptr<SimulatedDevice>> devices_;

  // Pending faults.
  std::size_t corrupt_packets_ = 0;
  std::optional<std::chrono::steady_clock::time_point> heartbeat_flap_since_;
  std::chrono::milliseconds heartbeat_flap_period_{0};
  std::size_t corrupt_acks_ = 0;
  std::size_t unmasked_acks_ = 0;
  std::size_t withhold_acks_ = 0;
  std::size_t wrong_ack_roll_ = 0;
  std::size_t fill_replies_ = 0;
  std::uint8_t fill_value_ = 0;
  std::size_t bootloader_replies_ = 0;
  std::size_t unknown_types_ = 0;
  std::uint8_t unknown_type_ = 0;
  std::size_t duplicates_ = 0;
  std::optional<std::uint8_t> identification_sync_;
  std::size_t failing_transfers_ = 0;
  std::error_code failure_;

  std::optional<clockid_t> cpu_clock_;
  std::optional<int> policy_;
};

}  // namespace vardel::devtools::models
