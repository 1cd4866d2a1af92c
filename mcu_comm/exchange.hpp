#pragma once

// The SPI thread's exchange loop: one packet exchange and one acknowledgement exchange alternate.
// It knows the SPI device, the two frame queues and the clock only through small interfaces, so the
// whole protocol runs the same against spidev and against the simulated MCU of the tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mcu_comm/channel_frame.hpp"
#include "mcu_comm/clock.hpp"
#include "mcu_comm/error.hpp"
#include "mcu_comm/frequency_deadline_timer.hpp"
#include "mcu_comm/heartbeat.hpp"
#include "mcu_comm/packet.hpp"
#include "mcu_comm/settings.hpp"
#include "mcu_comm/spi.hpp"
#include "mcu_comm/token_bucket.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::mcu_comm {

// The two queues between the SPI thread and the task set, as the thread sees them. Neither call
// may wait.
class FrameQueues {
 public:
  virtual ~FrameQueues() = default;
  // The next frame to send, or nothing when the outgoing queue is empty.
  virtual std::optional<ChannelFrame> try_take_outgoing() = 0;
  // Hands a received frame to the task set.
  virtual void deliver(const ChannelFrame& frame) = 0;
};

// How the thread ends: success for the MCU's own reasons (bootloader, time-out, reset announcement),
// an error otherwise.
using LinkResult = std::expected<void, McuError>;

class ExchangeLoop {
 public:
  static constexpr const char* kTimerName = "SPI buffer exchange";
  // A loop that receives nothing valid slows down to one exchange per interval after a burst.
  static constexpr std::uint32_t kRateLimitBurst = 5;
  static constexpr std::chrono::milliseconds kRateLimitInterval{130};
  // A cancelled loop notices within this time even while it waits for the rate limiter.
  static constexpr std::chrono::milliseconds kCancelCheck{10};
  // A discarded block is quoted up to this many bytes; the rest is only counted.
  static constexpr std::size_t kQuotedBytes = 16;

  enum class Phase : std::uint8_t { PacketExchange, AckExchange };

  // The thread's start-up: logs the rate, sets up the pacing (deadline scheduling for the calling
  // thread when spi_realtime_us is not 0) and the buffers. Runs on the SPI thread. `settings` must
  // have passed validate().
  ExchangeLoop(Spi& spi, FrameQueues& queues, Heartbeat& heartbeat, const McuCommSettings& settings,
               std::string product, std::string version, Clock& clock = system_clock(),
               const std::atomic<bool>* cancelled = nullptr);

  // One exchange (packet or acknowledgement); a value when the link has ended.
  std::optional<LinkResult> step();
  // Steps until the link ends, or until `cancelled` is set (then success).
  LinkResult run();

  // State, for tests.
  Phase phase() const noexcept { return phase_; }
  std::uint8_t roll_count() const noexcept { return roll_count_; }
  std::uint8_t acknowledged_roll_count() const noexcept { return acknowledged_roll_count_; }
  std::uint8_t last_received_roll_count() const noexcept { return last_received_roll_count_; }
  std::uint8_t handshake_state() const noexcept { return handshake_state_; }
  std::uint8_t own_sync_state() const noexcept { return own_sync_state_; }
  std::uint32_t send_count() const noexcept { return send_count_; }
  bool stop_requested() const noexcept { return stop_request_.has_value(); }
  const Packet& tx() const noexcept { return tx_; }
  const FrequencyDeadlineTimer& timer() const noexcept { return timer_; }

 private:
  void build_packet();
  // The valid flag, or the end of the link.
  std::expected<bool, LinkResult> evaluate(std::size_t length, Clock::Instant now);
  bool evaluate_ack(Clock::Instant now);
  std::expected<bool, LinkResult> evaluate_packet(Clock::Instant now);
  std::optional<LinkResult> handle_identification();
  void deliver_slots();
  bool is_cancelled() const noexcept { return cancelled_ != nullptr && cancelled_->load(std::memory_order_relaxed); }
  void sleep_unless_cancelled(std::chrono::nanoseconds duration);
  void discard(std::span<const std::uint8_t> block);

  Spi& spi_;
  FrameQueues& queues_;
  Heartbeat& heartbeat_;
  Clock& clock_;
  const std::atomic<bool>* cancelled_;
  std::string product_;
  std::string version_;
  std::chrono::nanoseconds ack_timeout_;
  FrequencyDeadlineTimer timer_;
  TokenBucket rate_limiter_;

  Packet tx_;
  Packet rx_;
  Clock::Instant last_valid_;
  std::uint8_t roll_count_ = 0;
  std::uint8_t acknowledged_roll_count_ = 0;
  std::uint8_t last_received_roll_count_ = 0;
  std::uint16_t last_mcu_counter_ = 0;
  std::uint8_t handshake_state_ = kSyncStart;
  std::uint8_t own_sync_state_ = kSyncStart;
  std::optional<LinkResult> stop_request_;
  std::uint32_t send_count_ = 0;
  Phase phase_ = Phase::PacketExchange;

  // A faulty MCU repeats its fault at every exchange for as long as it lasts: each line below is
  // written once and then counted (the repeat rule), whatever bytes or roll counts it quotes.
  log::RepeatedLine retransmit_line_;
  log::RepeatedLine discard_line_;
  log::RepeatedLine silent_line_;
  log::RepeatedLine duplicate_line_;
  log::RepeatedLine unknown_line_;
};

}  // namespace vardel::mcu_comm
