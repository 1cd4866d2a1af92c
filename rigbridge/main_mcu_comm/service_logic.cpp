/*
 * Turns link timestamps and decoded MCU messages into yes/no answers and finished log lines. The
 * link checks are plain functions of the times passed in, so the caller supplies the clock. The
 * three feed methods keep state between calls: partial text per log id, the slots of the current
 * histogram, and one waiting trace timestamp. Their results depend on messages being fed in
 * arrival order. Nothing here locks, so an object must not be fed from two threads at once.
 */
#include "rigbridge/main_mcu_comm/service_logic.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace vardel::rigbridge::main_mcu_comm {

namespace cm = can_messages;

// The zero-padded format keeps every byte two digits wide, so 0x01 gives "01" and ids of equal
// size give texts of equal length.
std::string unique_chip_id_text(const cm::Bytes8& id) {
  std::string out;
  out.reserve(id.size() * 3);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i != 0) out += '_';
    fmt::format_to(std::back_inserter(out), "{:02X}", id[i]);
  }
  return out;
}

// A time that was never recorded counts as stale, so the link starts out unhealthy. The comparison
// is strict: with a window of 300 ms, an age of 299 ms is fresh and one of 300 ms is not.
bool link_healthy(std::chrono::steady_clock::time_point now,
                  std::optional<std::chrono::steady_clock::time_point> counter_changed,
                  std::optional<std::chrono::steady_clock::time_point> acknowledged, bool boot_finished,
                  std::chrono::steady_clock::duration window) noexcept {
  const auto fresh = [&](const std::optional<std::chrono::steady_clock::time_point>& at) {
    return at.has_value() && now - *at < window;
  };
  return fresh(counter_changed) && fresh(acknowledged) && boot_finished;
}

// An unhealthy link is never reported as starved, so a dead link shows only as a lost heartbeat. A
// link that is healthy but has never had a packet taken is starved at once, without waiting for
// the window.
bool link_starved(std::chrono::steady_clock::time_point now, bool healthy,
                  std::optional<std::chrono::steady_clock::time_point> packet_taken,
                  std::chrono::steady_clock::duration window) noexcept {
  return healthy && (!packet_taken.has_value() || now - *packet_taken >= window);
}

// ---- mcu_logs -----------------------------------------------------------------------------------

log::Level log_level_of(cm::LogLevels level) noexcept {
  switch (level) {
    case cm::LogLevels::Trace:
      return log::Level::Trace;
    case cm::LogLevels::Debug:
      return log::Level::Debug;
    case cm::LogLevels::Info:
      return log::Level::Info;
    case cm::LogLevels::Warn:
      return log::Level::Warn;
    case cm::LogLevels::Error:
    case cm::LogLevels::Fatal:
      return log::Level::Error;
    case cm::LogLevels::Partial:
      break;
  }
  // Only a completed line is logged; a level the codec does not define cannot arrive.
  return log::Level::Info;
}

namespace {

// A level without a name would otherwise produce a line that starts with a bare ": ".
std::string_view level_text(cm::LogLevels level) {
  const std::string_view name = cm::enum_name(level);
  return name.empty() ? std::string_view("Unknown") : name;
}

// Takes the buffer by reference and leaves it empty, ready for the next line of the same log id.
// The cut may fall inside a multi-byte character, hence the lossy UTF-8 conversion.
LogLine cut_line(std::string_view level_name, std::string& buffer, log::Level level) {
  buffer += "...";
  LogLine line{level, fmt::format("{}: {}", level_name, utils::utf8_lossy(buffer))};
  buffer.clear();
  return line;
}

}  // namespace

// Between calls each buffer holds fewer than kMaxLogLineBytes bytes, because a full one is either
// cut in the loop or emitted as the completed line. That keeps the room at 1 or more, so every
// pass of the loop makes progress.
std::vector<LogLine> LogAssembler::feed(const cm::LogFragment& fragment) {
  std::vector<LogLine> lines;
  if (fragment.log_id >= kLogIdCount) return lines;  // five bits on the wire: never above 31
  std::string& buffer = buffers_[fragment.log_id];
  const auto text = fragment.log_text.span();
  std::size_t taken = 0;
  while (taken < text.size()) {
    const std::size_t room = kMaxLogLineBytes - buffer.size();
    const std::size_t n = std::min(room, text.size() - taken);
    buffer.append(reinterpret_cast<const char*>(text.data() + taken), n);
    taken += n;
    // With 4090 bytes buffered, an 8-byte fragment adds 6, the line is cut, and the other 2 start
    // the next one. A completing fragment that fills the buffer exactly is not cut here: it must
    // still reach the check for the final NUL below.
    if (buffer.size() >= kMaxLogLineBytes && (taken < text.size() || fragment.log_level == cm::LogLevels::Partial)) {
      lines.push_back(cut_line(level_text(cm::LogLevels::Partial), buffer, log::Level::Warn));
    }
  }
  if (fragment.log_level == cm::LogLevels::Partial) return lines;

  const std::string_view name = level_text(fragment.log_level);
  // Only the last byte is examined, and one NUL at most is removed. A completing fragment with no
  // text on an empty buffer still gives a line, "...".
  if (!buffer.empty() && buffer.back() == '\0') {
    buffer.pop_back();
    lines.push_back(LogLine{log_level_of(fragment.log_level), fmt::format("{}: {}", name, utils::utf8_lossy(buffer))});
    buffer.clear();
  } else {
    lines.push_back(cut_line(name, buffer, log_level_of(fragment.log_level)));
  }
  return lines;
}

// ---- mcu_diagnostic_stats ------------------------------------------------------------------------

std::string histogram_name(std::uint8_t id) {
  switch (id) {
    case 0:
      return "main_loop_time";
    case 1:
      return "timer_overshoot";
    case 2:
      return "adc_interval";
    default:
      return std::to_string(id);
  }
}

// Without a precision argument, to_chars yields the shortest digits that round-trip. The code
// splits them from the exponent and places the decimal point itself. Zero comes out as "0" and
// negative zero as "-0".
std::string display_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[48];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // "-d.ddde+XX": sign, significant digits, decimal exponent of the first digit.
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars rejects a leading plus sign. Left in place, it would make the parse fail and the
  // exponent stay 0, so 1e20 would print as "1".
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const int n = static_cast<int>(digits.size());
  // No digits fall after the point: 1500 is "1.5e+03", so digits "15" with exponent 3 get two
  // zeros appended.
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    // The point falls inside the digits: 12.5 has digits "125" and exponent 1, so two digits go
    // before it.
    out += std::string_view(digits).substr(0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out += std::string_view(digits).substr(static_cast<std::size_t>(exponent + 1));
  } else {
    // Below one, zeros fill the gap after the point: 0.025 has digits "25" and exponent -2, which
    // gives one zero.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// Slots are not wiped between histograms; the mask alone tells which of them belong to the current
// one. A repeated key overwrites its slot, and keys 1 and above 13 store nothing.
std::optional<LogLine> DiagnosticCollector::feed(const cm::DiagnosticStats& stats) {
  if (stats.id != id_) {
    // A histogram cut short by the next one is dropped without a line.
    id_ = stats.id;
    mask_ = 0;
  }
  if (stats.key >= 2 && stats.key <= 13) {
    const auto& b = stats.value;
    // Bytes arrive least significant first: 78 56 34 12 becomes 0x12345678.
    slots_[stats.key - 2] = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    mask_ |= std::uint64_t{1} << stats.key;
  }
  if (stats.key != 0) return std::nullopt;

  const std::string name = histogram_name(id_);
  std::optional<LogLine> line;
  if (mask_ == kCompleteHistogramMask) {
    // Slots 0, 4 and 11 are printed as integers; the other nine hold float bit patterns. Only
    // those are scaled, and only for id 1, where a raw 40 prints as "1".
    const float scale = id_ == 1 ? 0.025F : 1.0F;
    const auto f = [&](std::size_t slot) { return display_f32(std::bit_cast<float>(slots_[slot]) * scale); };
    line = LogLine{
        log::Level::Info,
        fmt::format("{}: Histogram(buckets={}, range={}..{}, precision={}, count={}, average={}, stddev={}, "
                    "p10={}, p90={}, min={}, max={}, outliers={})",
                    name, slots_[0], f(1), f(2), f(3), slots_[4], f(5), f(6), f(7), f(8), f(9), f(10), slots_[11])};
  } else {
    line = LogLine{log::Level::Debug, fmt::format("{}: Histogram incomplete", name)};
  }
  // Without this reset, a following histogram with the same id could pass as complete on values
  // left from this one.
  id_ = 0;
  mask_ = 0;
  return line;
}

// ---- mcu_debug_tracing -----------------------------------------------------------------------------

std::vector<LogLine> DebugTraceState::feed(const cm::Messages& message) {
  std::vector<LogLine> lines;
  if (const auto* snapshot = message.get_if<cm::MessageKind::DebugTracingSnapshot>()) {
    // Kinds other than 1 and 2 give no line; the snapshot request itself is sent with kind 0.
    if (snapshot->kind == 1) {
      lines.push_back({log::Level::Info, fmt::format("Debug trace start, sending {}", snapshot->count)});
    } else if (snapshot->kind == 2) {
      // A timestamp still waiting at the end is reported and dropped, so it cannot be paired with
      // the first event of the next snapshot.
      if (auto stale = std::exchange(pending_, std::nullopt)) {
        lines.push_back({log::Level::Warn, fmt::format("Debug trace timestamp without event ID: {}", *stale)});
      }
      lines.push_back({log::Level::Info, fmt::format("Debug trace end, buffer size {}", snapshot->count)});
    }
  } else if (const auto* stamp = message.get_if<cm::MessageKind::DebugTracingTimestamp>()) {
    // The newer timestamp always takes the place of the waiting one: after 100 and then 200
    // without an event between them, 100 is warned about and 200 waits.
    if (auto stale = std::exchange(pending_, stamp->timestamp)) {
      lines.push_back({log::Level::Warn, fmt::format("Debug trace timestamp without event ID: {}", *stale)});
    }
  } else if (const auto* event = message.get_if<cm::MessageKind::DebugTracingEvent>()) {
    const std::string text =
        utils::utf8_lossy(std::string_view(reinterpret_cast<const char*>(event->event.data()), event->event.size()));
    if (auto stamp_value = std::exchange(pending_, std::nullopt)) {
      lines.push_back({log::Level::Info, fmt::format("Debug trace {}: {}", *stamp_value, text)});
    } else {
      lines.push_back({log::Level::Warn, fmt::format("Debug trace event ID without timestamp: {}", text)});
    }
  }
  return lines;
}

}  // namespace vardel::rigbridge::main_mcu_comm
