/*
 * Stands in for the peripheral end of the SPI link and runs inside the caller's process. The
 * length of a transfer picks a packet or an acknowledgement exchange. The reply is built from the
 * state left by earlier transfers, pending faults are applied to it, and then the controller's
 * block is read, so what that block changes shows in a later reply. Packets go out one at a time:
 * the current one is repeated until an acknowledgement with its roll count arrives. One mutex
 * guards the state, the fault counters and the records, and each transfer wakes the threads
 * blocked in wait_until.
 */
#include "devtools/models/simulated_mcu.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <utility>

namespace vardel::devtools::models {

using mcu_comm::ChannelFrame;
using mcu_comm::Packet;

namespace {

// Shares ownership of the simulated MCU, so the link can own and destroy its Spi object while the
// test goes on using the same MCU.
class SharedDevice final : public mcu_comm::Spi {
 public:
  explicit SharedDevice(std::shared_ptr<SimulatedMcu> mcu) : mcu_(std::move(mcu)) {}
  std::expected<void, std::error_code> transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) override {
    return mcu_->transfer(tx, rx);
  }

 private:
  std::shared_ptr<SimulatedMcu> mcu_;
};

}  // namespace

std::unique_ptr<mcu_comm::Spi> SimulatedMcu::device(std::shared_ptr<SimulatedMcu> mcu) {
  return std::make_unique<SharedDevice>(std::move(mcu));
}

SimulatedMcu::SimulatedMcu() : SimulatedMcu(Options{}) {}

SimulatedMcu::SimulatedMcu(Options options) : options_(std::move(options)) {
  packet_.fill(mcu_comm::kFill);
  // Starting in the final state makes prepare_packet build a frames packet at once; read_packet
  // leaves the state alone in this mode.
  if (options_.handshake == Handshake::FramesFromStart) {
    sync_state_ = mcu_comm::kSyncDone;
  }
}

// Uses up one unit of a fault counter and says whether the fault applies now. A count of 2 gives
// true, true, then false; kForever is not counted down.
bool SimulatedMcu::take(std::size_t& count) {
  if (count == 0) return false;
  if (count != kForever) --count;
  return true;
}

// Drops the older half when the list is full, so the cost of moving elements is not paid on each
// call. With a limit of 4096, the 4097th item removes 2048 and leaves 2049. A limit of 0 records
// nothing.
template <typename T>
void SimulatedMcu::record(std::vector<T>& list, const T& item, std::size_t limit) {
  if (limit == 0) return;
  if (list.size() >= limit) {
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() / 2));
  }
  list.push_back(item);
}

std::expected<void, std::error_code> SimulatedMcu::transfer(std::span<const std::uint8_t> tx,
                                                            std::span<std::uint8_t> rx) {
  std::lock_guard lock(mutex_);
  // The clock and policy belong to the calling thread, so they have to be read here. If the clock
  // cannot be had, the next transfer tries again; once it is set, both values stay.
  if (!cpu_clock_) {
    clockid_t id{};
    if (pthread_getcpuclockid(pthread_self(), &id) == 0) cpu_clock_ = id;
    policy_ = sched_getscheduler(0);
  }
  ++records_.transfers;
  // The destructor covers every return below, failures included. It is declared after the lock and
  // so runs before the unlock, which keeps the read of waiters_ under the mutex.
  struct Notify {
    std::condition_variable& cv;
    const std::size_t& waiters;
    ~Notify() {
      if (waiters != 0) cv.notify_all();
    }
  } notify{changed_, waiters_};

  // Comes before the size check and all protocol work: a failing transfer is counted, but rx, the
  // queues and the other fault counters stay untouched.
  if (take(failing_transfers_)) {
    return std::unexpected(failure_);
  }
  if (tx.size() != rx.size() || (tx.size() != mcu_comm::kPacketSize && tx.size() != mcu_comm::kAckSize)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // Polling before the reply is built lets a frame that a device has ready travel in this very
  // packet. Acknowledgement exchanges poll too.
  if (!devices_.empty()) {
    std::vector<mcu_comm::ChannelFrame> from_devices;
    const auto now = SimulatedDevice::Clock::now();
    for (const auto& device : devices_) device->poll(now, from_devices);
    outgoing_.insert(outgoing_.end(), from_devices.begin(), from_devices.end());
    while (outgoing_.size() > options_.max_queued_frames) outgoing_.pop_front();
  }

  // The reply is ready before a single bit of the controller's block has arrived.
  const bool packet_exchange = tx.size() == mcu_comm::kPacketSize;
  Packet reply{};
  if (packet_exchange) {
    prepare_packet(reply);
  } else {
    Ack ack{};
    prepare_ack(ack);
    std::copy(ack.begin(), ack.end(), reply.begin());
  }
  // An acknowledgement takes up just the start of the packet-sized buffer; this view keeps fills
  // and the final copy within the block's real length.
  const auto out = std::span(reply).first(tx.size());
  // At most one of these faults hits a reply, and the later ones keep their counts. With two fill
  // replies and one corrupt packet pending, the third packet reply is the corrupt one. The roll
  // count and queues have already moved on, but the packet itself stays in packet_ for a repeat.
  if (take(fill_replies_)) {
    std::fill(out.begin(), out.end(), fill_value_);
  } else if (take(bootloader_replies_)) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    out[0] = 0xFC;
    out[1] = 0xFD;
    out[2] = 0xFE;
    out[3] = 0x03;
    reply[(packet_exchange ? mcu_comm::kPacketSize : mcu_comm::kAckSize) - 1] = 0x42;  // no checksum holds
  } else if (packet_exchange && take(corrupt_packets_)) {
    // Changes the copy and not packet_, so a repeat of the same packet carries the good checksum
    // again.
    reply[mcu_comm::kChecksumByte] ^= 0xFF;
  } else if (!packet_exchange && take(corrupt_acks_)) {
    reply[6] ^= 0xFF;
  }
  std::copy(out.begin(), out.end(), rx.begin());

  if (packet_exchange) {
    read_packet(tx);
  } else {
    read_ack(tx);
  }
  // These copies let a wait_until predicate see the state as this transfer left it.
  records_.sync_state = sync_state_;
  records_.roll_count = roll_count_;
  records_.heartbeat = heartbeat_;
  return {};
}

// Builds a new packet if the last one was acknowledged or none was sent yet; otherwise it hands
// out packet_ again unchanged, so frames taken from the queues are not lost when the controller
// misses a reply.
void SimulatedMcu::prepare_packet(Packet& reply) {
  // Repeats even an acknowledged packet, leaving the queues and roll count alone. Before the first
  // packet there is nothing to repeat, and the count is kept.
  if (roll_count_ != 0 && take(duplicates_)) {
    reply = packet_;
    return;
  }
  if (packet_acked_ || roll_count_ == 0) {
    packet_.fill(mcu_comm::kFill);
    // A requested identification goes ahead of frames for one packet and does not alter
    // sync_state_.
    if (identification_sync_) {
      mcu_comm::write_identification(packet_, *identification_sync_, options_.product, options_.version);
      identification_sync_.reset();
    } else if (sync_state_ == mcu_comm::kSyncDone) {
      packet_[mcu_comm::kTypeByte] = mcu_comm::kTypeFrames;
      std::size_t slot = 0;
      // Raw slots and frames share one packet. With ten slots, 3 raw slots and 12 frames, it takes
      // 3 and 7 and leaves 5 frames queued. Unused slots keep the fill value.
      for (; slot < mcu_comm::kSlotCount && !raw_slots_.empty(); ++slot) {
        std::copy(raw_slots_.front().begin(), raw_slots_.front().end(), mcu_comm::slot_of(packet_, slot).begin());
        raw_slots_.pop_front();
      }
      for (; slot < mcu_comm::kSlotCount && !outgoing_.empty(); ++slot) {
        mcu_comm::encode_slot(mcu_comm::slot_of(packet_, slot), outgoing_.front());
        outgoing_.pop_front();
      }
    } else {
      mcu_comm::write_identification(packet_, sync_state_, options_.product, options_.version);
    }
    if (take(unknown_types_)) packet_[mcu_comm::kTypeByte] = unknown_type_;
    // Zero is skipped on wrap-around (254, 255, 1) because a roll count of 0 means that no packet
    // has been sent yet.
    roll_count_ = roll_count_ == 255 ? 1 : static_cast<std::uint8_t>(roll_count_ + 1);
    packet_[mcu_comm::kRollCountByte] = roll_count_;
    // The checksum covers the type and roll count bytes, so it has to be written after both.
    mcu_comm::put_checksum(std::span(packet_).first(mcu_comm::kRollCountByte + 1),
                           packet_.data() + mcu_comm::kChecksumByte);
    packet_acked_ = false;
  }
  reply = packet_;
}

void SimulatedMcu::prepare_ack(Ack& reply) {
  reply.fill(mcu_comm::kFill);
  // A withheld acknowledgement repeats the roll count sent before; the newer one goes out once the
  // fault is used up.
  if (!take(withhold_acks_)) {
    acked_roll_sent_ = last_controller_roll_;
  }
  std::uint8_t roll = acked_roll_sent_;
  if (take(wrong_ack_roll_)) {
    // Half the byte range away, so it can never equal the last roll received: 5 gives 133, and 200
    // wraps to 72.
    roll = static_cast<std::uint8_t>(last_controller_roll_ + 128);
  }
  ++acks_sent_;
  // Whole periods since the start are counted and the odd ones stall. With 500 ms, the counter
  // runs from 0 to 499 ms and stands still from 500 to 999 ms.
  const bool stalled = heartbeat_flap_since_ &&
                       (std::chrono::steady_clock::now() - *heartbeat_flap_since_) / heartbeat_flap_period_ % 2 == 1;
  // With a value of 3 the counter rises at the 3rd, 6th and 9th acknowledgement. A rise that falls
  // into a stall is dropped, not made up later.
  if (options_.heartbeat_every != 0 && acks_sent_ % options_.heartbeat_every == 0 && !stalled) {
    ++heartbeat_;
  }
  const std::uint8_t mask = take(unmasked_acks_) ? 0 : mcu_comm::kAckMask;
  mcu_comm::write_ack(reply, roll, heartbeat_, mask);
}

void SimulatedMcu::read_packet(std::span<const std::uint8_t> tx) {
  Packet packet{};
  std::copy(tx.begin(), tx.end(), packet.begin());
  ++records_.packet_exchanges;
  record(records_.packets, packet, options_.max_recorded_blocks);
  // The checksum is tested before the roll count, so a damaged packet is not acknowledged and its
  // intact repeat still counts as new.
  if (!mcu_comm::checksum_matches(std::span(packet).first(mcu_comm::kRollCountByte + 1),
                                  packet.data() + mcu_comm::kChecksumByte)) {
    ++records_.bad_packets;
    return;
  }
  // A repeat is not processed twice, but last_controller_roll_ still holds its number, so the next
  // acknowledgement confirms it again.
  if (packet[mcu_comm::kRollCountByte] == last_controller_roll_) {
    ++records_.repeated_packets;
    return;
  }
  last_controller_roll_ = packet[mcu_comm::kRollCountByte];
  ++records_.new_packets;
  switch (packet[mcu_comm::kTypeByte]) {
    case mcu_comm::kTypeIdentification: {
      auto id = mcu_comm::read_identification(packet);
      const std::uint8_t theirs = id.sync_state;
      record(records_.identifications, id, options_.max_recorded_blocks);
      switch (options_.handshake) {
        case Handshake::Normal:
          // One step per new identification packet: the first moves to kSyncSeen whatever it says,
          // a later one to kSyncDone once the controller reports at least kSyncSeen.
          if (sync_state_ == mcu_comm::kSyncStart) {
            sync_state_ = mcu_comm::kSyncSeen;
          } else if (sync_state_ == mcu_comm::kSyncSeen && theirs >= mcu_comm::kSyncSeen) {
            sync_state_ = mcu_comm::kSyncDone;
          }
          break;
        case Handshake::FramesAfterIdentification:
          sync_state_ = mcu_comm::kSyncDone;
          break;
        case Handshake::FramesFromStart:
        case Handshake::StuckAtStart:
          break;
      }
      break;
    }
    case mcu_comm::kTypeFrames:
      // Frames from the controller also finish the handshake.
      if (sync_state_ == mcu_comm::kSyncSeen) sync_state_ = mcu_comm::kSyncDone;
      for (std::size_t slot = 0; slot < mcu_comm::kSlotCount; ++slot) {
        if (auto frame = mcu_comm::decode_slot(mcu_comm::slot_of(std::as_const(packet), slot))) {
          record(records_.frames, *frame, options_.max_recorded_frames);
          // Devices get the frame even when the recording limit is 0.
          for (const auto& device : devices_) device->receive(*frame);
        }
      }
      break;
    default:
      break;
  }
}

void SimulatedMcu::read_ack(std::span<const std::uint8_t> tx) {
  Ack ack{};
  std::copy(tx.begin(), tx.end(), ack.begin());
  ++records_.ack_exchanges;
  record(records_.acks, ack, options_.max_recorded_blocks);
  // The controller's acknowledgements carry no mask.
  if (!mcu_comm::checksum_matches(std::span(ack).first(6), ack.data() + 6)) {
    ++records_.bad_acks;
    return;
  }
  // Just the current roll count is accepted, and once, so a late or repeated acknowledgement
  // neither releases a newer packet nor raises the count again.
  if (ack[0] == mcu_comm::kTypeAck && roll_count_ != 0 && ack[1] == roll_count_ && !packet_acked_) {
    packet_acked_ = true;
    ++records_.our_packets_acked;
  }
}

void SimulatedMcu::attach(std::shared_ptr<SimulatedDevice> device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
}

void SimulatedMcu::queue_frame(const ChannelFrame& frame) {
  std::lock_guard lock(mutex_);
  outgoing_.push_back(frame);
}

void SimulatedMcu::queue_reset_announcement() {
  queue_frame(ChannelFrame{*utils::CanFrame::make(*utils::CanId::extended(mcu_comm::kResetAnnouncementId), {}),
                           mcu_comm::kMcuChannel});
}

void SimulatedMcu::queue_raw_slot(const Slot& slot) {
  std::lock_guard lock(mutex_);
  raw_slots_.push_back(slot);
}

// Frames already placed in packet_ no longer count, even while that packet is unacknowledged.
std::size_t SimulatedMcu::queued_frames() const {
  std::lock_guard lock(mutex_);
  return outgoing_.size() + raw_slots_.size();
}

void SimulatedMcu::flap_heartbeat(std::chrono::milliseconds period) {
  std::lock_guard lock(mutex_);
  heartbeat_flap_since_ = std::chrono::steady_clock::now();
  // At least 1 ms, because prepare_ack divides by the period.
  heartbeat_flap_period_ = std::max(period, std::chrono::milliseconds(1));
}

// As in the other fault setters, the count replaces what is still pending, and 0 cancels the
// fault.
void SimulatedMcu::corrupt_packets(std::size_t count) {
  std::lock_guard lock(mutex_);
  corrupt_packets_ = count;
}

void SimulatedMcu::corrupt_acks(std::size_t count) {
  std::lock_guard lock(mutex_);
  corrupt_acks_ = count;
}

void SimulatedMcu::unmasked_acks(std::size_t count) {
  std::lock_guard lock(mutex_);
  unmasked_acks_ = count;
}

void SimulatedMcu::withhold_acks(std::size_t count) {
  std::lock_guard lock(mutex_);
  withhold_acks_ = count;
}

void SimulatedMcu::wrong_ack_roll(std::size_t count) {
  std::lock_guard lock(mutex_);
  wrong_ack_roll_ = count;
}

void SimulatedMcu::fill_replies(std::uint8_t value, std::size_t count) {
  std::lock_guard lock(mutex_);
  fill_value_ = value;
  fill_replies_ = count;
}

void SimulatedMcu::bootloader_replies(std::size_t count) {
  std::lock_guard lock(mutex_);
  bootloader_replies_ = count;
}

void SimulatedMcu::unknown_type(std::uint8_t type, std::size_t count) {
  std::lock_guard lock(mutex_);
  unknown_type_ = type;
  unknown_types_ = count;
}

void SimulatedMcu::duplicate_packets(std::size_t count) {
  std::lock_guard lock(mutex_);
  duplicates_ = count;
}

void SimulatedMcu::identification(std::uint8_t sync_state) {
  std::lock_guard lock(mutex_);
  identification_sync_ = sync_state;
}

void SimulatedMcu::restart() {
  std::lock_guard lock(mutex_);
  // The roll count goes on, so that the first packet after the restart cannot pass for a duplicate.
  sync_state_ = mcu_comm::kSyncStart;
  // Gives up the packet in flight, so the next exchange builds an identification. Frames in
  // outgoing_ survive the restart; raw slots do not.
  packet_acked_ = true;
  heartbeat_ = 0;
  raw_slots_.clear();
}

void SimulatedMcu::fail_transfers(std::error_code error, std::size_t count) {
  std::lock_guard lock(mutex_);
  failure_ = error;
  failing_transfers_ = count;
}

SimulatedMcu::Records SimulatedMcu::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<ChannelFrame> SimulatedMcu::take_frames() {
  std::lock_guard lock(mutex_);
  return std::exchange(records_.frames, {});
}

// The predicate is tested on entry and after wake-ups, with mutex_ held, so it must not call
// methods of this object that lock it again.
bool SimulatedMcu::wait_until(const std::function<bool(const Records&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  ++waiters_;
  const bool met = changed_.wait_for(lock, timeout, [&] { return pred(records_); });
  --waiters_;
  return met;
}

std::optional<clockid_t> SimulatedMcu::transfer_thread_cpu_clock() const {
  std::lock_guard lock(mutex_);
  return cpu_clock_;
}

}  // namespace vardel::devtools::models

namespace vardel::devtools::models {

std::optional<int> SimulatedMcu::transfer_thread_policy() const {
  std::lock_guard lock(mutex_);
  return policy_;
}

}  // namespace vardel::devtools::models
