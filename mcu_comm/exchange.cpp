/*
 * Runs the SPI link to the MCU as an alternation of two exchanges, a packet each way and then a
 * short acknowledgement each way. Each step prepares the outgoing bytes, waits for the timer,
 * transfers, evaluates the reply and switches the phase; the loop repeats this until it is
 * cancelled or a result ends the link. CAN frames move between the queues and the packet slots
 * only once the identification handshake allows it. A packet is repeated until its roll count is
 * acknowledged, and signs of life from the MCU go into the shared Heartbeat.
 */
#include "mcu_comm/exchange.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::mcu_comm {

namespace {

constexpr const char* kExchangeTarget = "mcu_comm";

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// The rate must not be 0, since it divides. 500 exchanges a second give a period of 2 ms.
nanoseconds period_of(const McuCommSettings& settings) {
  return nanoseconds(std::chrono::seconds(1)) / settings.spi_buffer_hz;
}

// At 500 exchanges a second the line reports 500 * 10 / 2 = 2500 messages; the rate is widened to
// 64 bits first so that the product cannot overflow.
FrequencyDeadlineTimer start_pacing(const McuCommSettings& settings, Clock& clock) {
  const nanoseconds period = period_of(settings);
  // Ten slots per packet, one packet per two exchanges.
  LOG_INFO(kExchangeTarget, "Attempting SPI buffer exchange every {}, max bandwidth is {} messages/second",
           duration_text(period), std::uint64_t{settings.spi_buffer_hz} * 10 / 2);
  auto timer =
      FrequencyDeadlineTimer::init_thread(ExchangeLoop::kTimerName, period, microseconds(settings.spi_sleep_us),
                                          microseconds(settings.spi_realtime_us), clock);
  LOG_INFO(kExchangeTarget, "Sleeping for {} after every buffer", duration_text(microseconds(settings.spi_sleep_us)));
  return timer;
}

std::string bytes_text(std::span<const std::uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

// The first bytes of a block and how many more there were: a line a faulty MCU repeats stays short.
std::string bytes_preview(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= ExchangeLoop::kQuotedBytes) return bytes_text(bytes);
  return fmt::format("[{}, ... {} more]", fmt::join(bytes.first(ExchangeLoop::kQuotedBytes), ", "),
                     bytes.size() - ExchangeLoop::kQuotedBytes);
}

// Each of these lines is one condition however its figures change (a roll count, a send count).
constexpr std::string_view kRetransmitKey = "retransmit";
constexpr std::string_view kDuplicateKey = "duplicate";
constexpr std::string_view kUnknownKey = "unknown command";

bool all_equal(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
}

}  // namespace

// last_valid_ starts at construction time, so an MCU that never acknowledges anything still runs
// into the acknowledgement timeout.
ExchangeLoop::ExchangeLoop(Spi& spi, FrameQueues& queues, Heartbeat& heartbeat, const McuCommSettings& settings,
                           std::string product, std::string version, Clock& clock, const std::atomic<bool>* cancelled)
    : spi_(spi),
      queues_(queues),
      heartbeat_(heartbeat),
      clock_(clock),
      cancelled_(cancelled),
      product_(std::move(product)),
      version_(std::move(version)),
      ack_timeout_(microseconds(settings.spi_ack_timeout_us)),
      timer_(start_pacing(settings, clock)),
      rate_limiter_(kRateLimitBurst, kRateLimitInterval, clock.now()),
      last_valid_(clock.now()) {
  tx_.fill(kFill);
  rx_.fill(kFill);
}

// Cancellation, an acknowledgement timeout and bootloader mode all end with a result that holds no
// error; I/O, format and boot sync failures carry an McuError.
LinkResult ExchangeLoop::run() {
  while (!is_cancelled()) {
    if (auto end = step()) {
      return *end;
    }
  }
  return {};
}

// Does one exchange. Nothing returned means go on; a value is the end of the link.
std::optional<LinkResult> ExchangeLoop::step() {
  std::size_t length = kPacketSize;
  if (phase_ == Phase::PacketExchange) {
    // A new packet is due when the MCU has acknowledged the current one, or when none has been
    // built yet (roll count 0). With roll count 5 out and 4 acknowledged, packet 5 is sent again.
    if (acknowledged_roll_count_ == roll_count_ || roll_count_ == 0) {
      build_packet();
    } else {
      // Sent again unchanged; bytes 131 to 134 still hold the last acknowledgement, outside all slots.
      ++send_count_;
      LOG_WARN_REPEAT_KEY(retransmit_line_, kRetransmitKey, std::string_view(), kExchangeTarget, "Retransmit #{}: {}",
                          roll_count_, send_count_);
    }
    tx_[kRollCountByte] = roll_count_;
    put_checksum(std::span(tx_).first(kRollCountByte + 1), tx_.data() + kChecksumByte);

    // The packet is complete before the wait, so the time spent building it does not delay the
    // transfer.
    timer_.sleep();
    LOG_TRACE(kExchangeTarget, "SPI TX: {}", bytes_text(tx_));
    if (auto done = spi_.transfer(tx_, rx_); !done) {
      return LinkResult(std::unexpected(McuError::io_error(done.error())));
    }
    LOG_TRACE(kExchangeTarget, "SPI RX: {}", bytes_text(rx_));
  } else {
    // Our acknowledgement, built in place in the last 8 bytes; 135 and 136 keep the packet's bytes.
    tx_[kAckOffset] = kTypeAck;
    // A damaged packet never updates this number, so the MCU gets the old one again and can tell
    // that its packet was not taken.
    tx_[kAckOffset + 1] = last_received_roll_count_;
    // Loaded once, so that both bytes come from the same value: 0x1234 goes out as 0x12, 0x34.
    const std::uint16_t counter = heartbeat_.controller_counter.load(std::memory_order_acquire);
    tx_[kAckOffset + 2] = static_cast<std::uint8_t>(counter >> 8);
    tx_[kAckOffset + 3] = static_cast<std::uint8_t>(counter);
    put_checksum(std::span(tx_).subspan(kAckOffset, 6), tx_.data() + kAckOffset + 6);

    const auto ack = std::span<const std::uint8_t>(tx_).subspan(kAckOffset, kAckSize);
    const auto reply = std::span(rx_).first(kAckSize);
    timer_.sleep();
    LOG_TRACE(kExchangeTarget, "SPI TX: {}", bytes_text(ack));
    if (auto done = spi_.transfer(ack, reply); !done) {
      return LinkResult(std::unexpected(McuError::io_error(done.error())));
    }
    LOG_TRACE(kExchangeTarget, "SPI RX: {}", bytes_text(reply));
    length = kAckSize;
  }

  const auto evaluated = evaluate(length, clock_.now());
  if (!evaluated) {
    return evaluated.error();
  }
  const bool valid = *evaluated;

  // last_valid_ moves only when the current roll count is acknowledged, so an MCU that sends good
  // packets but never acknowledges ours times out too.
  if (clock_.now() - last_valid_ > ack_timeout_) {
    LOG_ERROR_CONDITION(kExchangeTarget, "Acknowledgement timeout");
    return LinkResult{};
  }
  // A stop found in a packet waits for that packet's acknowledgement exchange.
  if (phase_ == Phase::AckExchange && stop_request_) {
    LOG_INFO(kExchangeTarget, "Stopping SPI");
    return *stop_request_;
  }
  // Unusable replies are slowed down by the rate limiter, so a faulty link does not spin at full
  // speed.
  if (!valid) {
    sleep_unless_cancelled(rate_limiter_.take(clock_.now()));
  }
  // The phase changes after an unusable reply as well; the alternation does not depend on what was
  // received.
  phase_ = phase_ == Phase::PacketExchange ? Phase::AckExchange : Phase::PacketExchange;
  return std::nullopt;
}

// Frames taken from the queue exist only in tx_ from here on, so the slots must stay untouched
// until the MCU acknowledges this roll count.
void ExchangeLoop::build_packet() {
  tx_.fill(kFill);
  if (handshake_state_ == kSyncDone) {
    tx_[kTypeByte] = kTypeFrames;
    // Frames left in the queue wait for the next packet.
    for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
      auto frame = queues_.try_take_outgoing();
      if (!frame) break;
      encode_slot(slot_of(tx_, slot), *frame);
    }
  } else {
    write_identification(tx_, own_sync_state_, product_, version_);
  }
  // Runs 1 to 255 and back to 1. 0 is left out because it means that nothing has been sent yet.
  roll_count_ = roll_count_ == 255 ? 1 : static_cast<std::uint8_t>(roll_count_ + 1);
  send_count_ = 1;
}

// True is a usable reply, false one that was ignored or discarded, and the error side holds the
// result that ends the link.
std::expected<bool, LinkResult> ExchangeLoop::evaluate(std::size_t length, Clock::Instant now) {
  const auto block = std::span<const std::uint8_t>(rx_).first(length);
  if (rx_[kTypeByte] == kTypeAck) {
    return evaluate_ack(now);
  }
  // After an acknowledgement exchange bytes 8 to 138 are still those of the previous packet: a
  // repeated head of that packet reads as its duplicate.
  if (checksum_matches(std::span(rx_).first(kRollCountByte + 1), rx_.data() + kChecksumByte)) {
    return evaluate_packet(now);
  }
  if (rx_[0] == 0xFC && rx_[1] == 0xFD && rx_[2] == 0xFE) {
    LOG_ERROR_CONDITION(kExchangeTarget, "MCU is in bootloader mode! [{:02x}]", fmt::join(block.first(4), ", "));
    return std::unexpected(LinkResult{});
  }
  // A block of one repeated idle value means nobody is driving the line, so it is reported as
  // silence and not as a checksum error.
  if (all_equal(block, 0xFF) || all_equal(block, 0x00)) {
    LOG_WARN_REPEAT(silent_line_, kExchangeTarget, "MCU isn't responding to SPI");
  } else {
    discard(block);
  }
  return false;
}

void ExchangeLoop::discard(std::span<const std::uint8_t> block) {
  // An acknowledgement and a packet are two conditions: a link can lose either alone.
  const std::string_view key = block.size() == kAckSize ? "acknowledgement" : "packet";
  LOG_WARN_REPEAT_KEY(discard_line_, key, std::string_view(), kExchangeTarget,
                      "Discarding incoming SPI buffer because checksum is incorrect: {}", bytes_preview(block));
}

bool ExchangeLoop::evaluate_ack(Clock::Instant now) {
  // The last checksum byte of the MCU's acknowledgement arrives XORed with kAckMask; this undoes
  // it before the comparison.
  rx_[7] ^= kAckMask;
  if (!checksum_matches(std::span(rx_).first(6), rx_.data() + 6)) {
    discard(std::span(rx_).first(kAckSize));
    return false;
  }
  // Stored even when it is not the current roll count; the next packet exchange then sees the
  // difference and retransmits.
  acknowledged_roll_count_ = rx_[1];
  if (roll_count_ != 0 && rx_[1] == roll_count_) {
    heartbeat_.mcu_acknowledged.store(now, std::memory_order_release);
    last_valid_ = now;
  }
  const std::uint16_t mcu_counter = static_cast<std::uint16_t>((rx_[2] << 8) | rx_[3]);
  // Only a change counts as a sign of life: an MCU that keeps acknowledging with a frozen counter
  // does not refresh this time.
  if (mcu_counter != last_mcu_counter_) {
    heartbeat_.mcu_counter_changed.store(now, std::memory_order_release);
    last_mcu_counter_ = mcu_counter;
  }
  return true;
}

std::expected<bool, LinkResult> ExchangeLoop::evaluate_packet(Clock::Instant now) {
  // A packet seen before is not delivered twice. Its roll count stays in
  // last_received_roll_count_, so the next acknowledgement names it again.
  if (rx_[kRollCountByte] == last_received_roll_count_) {
    LOG_WARN_REPEAT_KEY(duplicate_line_, kDuplicateKey, std::string_view(), kExchangeTarget,
                        "Ignoring duplicate buffer with roll count {}", rx_[kRollCountByte]);
    return false;
  }
  // Set before the type is looked at, so a packet of unknown type is acknowledged too.
  last_received_roll_count_ = rx_[kRollCountByte];
  if (rx_[kTypeByte] == kTypeFrames || rx_[kTypeByte] == kTypeIdentification) {
    heartbeat_.mcu_packet_taken.store(now, std::memory_order_release);
  }
  switch (rx_[kTypeByte]) {
    case kTypeFrames:
      if (handshake_state_ == kSyncStart) {
        return true;  // frames before the MCU's identification are not ours to forward
      }
      // Frames from the MCU at this point show that it has finished its side of the handshake, so
      // no further identification is awaited.
      if (handshake_state_ == kSyncSeen) {
        heartbeat_.boot_finished.store(true, std::memory_order_release);
        own_sync_state_ = kSyncDone;
      }
      deliver_slots();
      handshake_state_ = kSyncDone;
      return true;
    case kTypeIdentification:
      if (auto end = handle_identification()) {
        return std::unexpected(*end);
      }
      return true;
    default:
      LOG_ERROR_REPEAT_KEY(unknown_line_, kUnknownKey, std::string_view(), kExchangeTarget, "Unknown command: {}",
                           rx_[kTypeByte]);
      return false;
  }
}

void ExchangeLoop::deliver_slots() {
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    auto frame = decode_slot(slot_of(std::as_const(rx_), slot));
    // An undecodable slot is passed over and the later ones are still read.
    if (!frame) continue;
    if (is_reset_announcement(*frame)) {
      // The MCU is about to reset: the link ends after this packet's acknowledgement exchange.
      stop_request_ = LinkResult{};
    }
    // The reset announcement is delivered like any other frame.
    queues_.deliver(*frame);
  }
}

// Our state goes from kSyncStart to kSyncSeen at the first identification, and on to kSyncDone
// when the MCU reports kSyncSeen itself.
std::optional<LinkResult> ExchangeLoop::handle_identification() {
  const std::uint8_t mcu_sync_state = rx_[kSyncStateByte];
  switch (own_sync_state_) {
    case kSyncStart: {
      try {
        const auto comparison = compare_software(read_identification(rx_), product_, version_);
        if (comparison.matches) {
          LOG_INFO(kExchangeTarget, "MCU software match. {}", comparison.text);
        } else {
          // A mismatch is only logged; the handshake goes on.
          LOG_ERROR(kExchangeTarget, "MCU software mismatch. {}", comparison.text);
        }
      } catch (const std::exception& e) {
        // An identification that cannot be read ends the link at once, as an error value instead
        // of an exception leaving the loop.
        return LinkResult(std::unexpected(McuError::fmt_error(e.what())));
      }
      handshake_state_ = kSyncSeen;
      own_sync_state_ = kSyncSeen;
      return std::nullopt;
    }
    case kSyncSeen:
      if (mcu_sync_state == kSyncSeen) {
        heartbeat_.boot_finished.store(true, std::memory_order_release);
        handshake_state_ = kSyncDone;
        own_sync_state_ = kSyncDone;
      }
      return std::nullopt;
    default:
      if (mcu_sync_state == kSyncStart) {
        // The MCU has started over: this link is finished.
        stop_request_ = LinkResult(std::unexpected(McuError::boot_sync_error()));
      }
      return std::nullopt;
  }
}

// Sleeps in pieces of at most kCancelCheck, so a cancellation is noticed after one piece at the
// latest. A pause of two and a half times that length takes two full pieces and a half one.
void ExchangeLoop::sleep_unless_cancelled(nanoseconds duration) {
  while (duration > nanoseconds::zero() && !is_cancelled()) {
    const nanoseconds chunk = std::min<nanoseconds>(duration, kCancelCheck);
    clock_.sleep_for(chunk);
    duration -= chunk;
  }
}

}  // namespace vardel::mcu_comm
