#pragma once

// The pure part of the MCU service tasks: what they make of the MCU's messages, without I/O.
// The tasks (service_tasks.hpp) feed messages in and log the lines that come out.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reloadable_log/log.hpp"
#include "rigbridge/can_messages/messages.hpp"

namespace vardel::rigbridge::main_mcu_comm {

inline constexpr const char* kLogTarget = "rigbridge::main_mcu_comm";

// One log line for the task to emit.
struct LogLine {
  log::Level level;
  std::string message;

  bool operator==(const LogLine&) const = default;
};

// "01_23_45_67_89_AB_CD_EF": each byte as two upper-case hex digits, joined by "_".
std::string unique_chip_id_text(const can_messages::Bytes8& id);

// ---- mcu_heartbeat ------------------------------------------------------------------------------

// The link is healthy when the MCU's counter changed and it acknowledged our packet within the
// window, and the identification handshake has completed.
bool link_healthy(std::chrono::steady_clock::time_point now,
                  std::optional<std::chrono::steady_clock::time_point> counter_changed,
                  std::optional<std::chrono::steady_clock::time_point> acknowledged, bool boot_finished,
                  std::chrono::steady_clock::duration window) noexcept;

// A healthy link whose MCU has had none of its packets taken for `window` (wrong checksums, repeated
// roll counts, unknown types): its acknowledgements keep the heartbeat up while nothing reaches the
// tasks.
bool link_starved(std::chrono::steady_clock::time_point now, bool healthy,
                  std::optional<std::chrono::steady_clock::time_point> packet_taken,
                  std::chrono::steady_clock::duration window) noexcept;

// ---- mcu_logs -----------------------------------------------------------------------------------

// One buffer per log id (0 to 31, five bits of the fragment).
inline constexpr std::size_t kLogIdCount = 32;
// Longest MCU log line kept. A log that never ends (only Partial fragments) would otherwise grow
// its buffer for as long as the MCU runs: at this size the line is logged as cut and started anew.
inline constexpr std::size_t kMaxLogLineBytes = 4096;

// Reassembles the MCU's log lines from their fragments. Fragments of different ids interleave.
class LogAssembler {
 public:
  // Appends the fragment's text to its id's buffer. A fragment of a level other than Partial
  // completes the line: a final NUL is removed, otherwise "..." marks a cut line. A buffer that
  // reaches kMaxLogLineBytes is emitted at once as a cut WARN line named Partial. So: no line, one
  // line, or (at the size limit) a cut line and then the completed one.
  std::vector<LogLine> feed(const can_messages::LogFragment& fragment);

  std::size_t buffered(std::size_t log_id) const noexcept { return log_id < kLogIdCount ? buffers_[log_id].size() : 0; }

 private:
  std::array<std::string, kLogIdCount> buffers_;
};

// The level at which a completed line of this MCU level is logged (Fatal as Error).
log::Level log_level_of(can_messages::LogLevels level) noexcept;

// ---- mcu_diagnostic_stats ------------------------------------------------------------------------

// Values 2 to 13 of one histogram.
inline constexpr std::size_t kHistogramSlots = 12;
// Keys 2 to 13 all present.
inline constexpr std::uint64_t kCompleteHistogramMask = 0x3FFC;

// "main_loop_time", "timer_overshoot", "adc_interval", otherwise the id in decimal.
std::string histogram_name(std::uint8_t id);

// Collects the histograms that the MCU sends one value at a time; key 0 ends one.
class DiagnosticCollector {
 public:
  // The line that ends a histogram (key 0), or nothing.
  std::optional<LogLine> feed(const can_messages::DiagnosticStats& stats);

 private:
  std::array<std::uint32_t, kHistogramSlots> slots_{};
  std::uint64_t mask_ = 0;
  std::uint8_t id_ = 0;
};

// An f32 as plain decimal, the shortest digits that read back to the same f32 and no exponent:
// 1 → "1", 0.1 → "0.1", 1e20 → "100000000000000000000", NaN → "NaN", infinities "inf"/"-inf".
std::string display_f32(float value);

// ---- mcu_debug_tracing -----------------------------------------------------------------------------

// Pairs the MCU's trace timestamps with their events.
class DebugTraceState {
 public:
  // The lines for one DebugTracingSnapshot, DebugTracingTimestamp or DebugTracingEvent (none for
  // any other message).
  std::vector<LogLine> feed(const can_messages::Messages& message);

  std::optional<std::uint64_t> pending_timestamp() const noexcept { return pending_; }

 private:
  std::optional<std::uint64_t> pending_;
};

}  // namespace vardel::rigbridge::main_mcu_comm
