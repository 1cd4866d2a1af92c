#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "timing/atomic_option_instant.hpp"

namespace vardel::mcu_comm {

// Shared by the SPI thread and the task set through atomics only.
struct Heartbeat {
  // Written by the SPI thread: the last change of the MCU's heartbeat counter.
  utils::AtomicOptionInstant mcu_counter_changed;
  // Written by the SPI thread: the last acknowledgement of the controller's current packet.
  utils::AtomicOptionInstant mcu_acknowledged;
  // Written by the SPI thread: the last packet taken from the MCU (a new roll count, its checksum
  // right, of a known type). Acknowledgements alone keep the link up while no packet gets through.
  utils::AtomicOptionInstant mcu_packet_taken;
  // Sent to the MCU in every acknowledgement; bumped by the task set.
  std::atomic<std::uint16_t> controller_counter{0};
  // Set (release) by the SPI thread once the identification handshake is complete; never cleared.
  std::atomic<bool> boot_finished{false};
};

// A cloneable handle on the link's heartbeat, for the task set.
class McuHeartbeat {
 public:
  using Instant = utils::AtomicOptionInstant::Instant;

  explicit McuHeartbeat(std::shared_ptr<Heartbeat> heartbeat) noexcept : heartbeat_(std::move(heartbeat)) {}

  // Adds 1 to the controller's counter, 65535 wrapping to 0.
  void update_heartbeat() noexcept { heartbeat_->controller_counter.fetch_add(1, std::memory_order_acq_rel); }
  std::optional<Instant> last_heartbeat_from_mcu() const noexcept {
    return heartbeat_->mcu_counter_changed.load(std::memory_order_acquire);
  }
  std::optional<Instant> last_ack_from_mcu() const noexcept {
    return heartbeat_->mcu_acknowledged.load(std::memory_order_acquire);
  }
  std::optional<Instant> last_packet_from_mcu() const noexcept {
    return heartbeat_->mcu_packet_taken.load(std::memory_order_acquire);
  }
  bool is_boot_finished() const noexcept { return heartbeat_->boot_finished.load(std::memory_order_acquire); }
  std::uint16_t controller_counter() const noexcept {
    return heartbeat_->controller_counter.load(std::memory_order_acquire);
  }

 private:
  std::shared_ptr<Heartbeat> heartbeat_;
};

}  // namespace vardel::mcu_comm
