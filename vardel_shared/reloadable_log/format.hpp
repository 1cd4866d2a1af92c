#pragma once

// Line layouts of the log outputs. Formatting runs on the thread that logs; the writer threads only
// write bytes.
//
// Text:  "2026-03-01T07:05:09.042123Z  INFO mcu_comm::spi: mcu_comm/spi.cpp:42: message key=1 name=\"x\""
//        (the standard-output form leaves out the source location; the service form also the time)
// JSON:  {"timestamp":"...","level":"INFO","target":">can","filename":"...","line_number":42,
//         "fields":{"message":"...","key":1}}

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "reloadable_log/log.hpp"

namespace vardel::reloadable_log {

// Longest message (and longest text field) a log line carries; the rest is cut and marked, so an
// outside text logged whole cannot make one line arbitrarily large.
inline constexpr std::size_t kMaxLogMessageBytes = 16 * 1024;
inline constexpr std::string_view kTruncatedMark = "...(truncated)";

struct Event {
  log::Level level;
  std::string_view target;
  const char* file;  // may be null
  int line;
  std::string_view message;
  std::span<const log::Field> fields;
};

enum class TextLayout : std::uint8_t {
  Full,     // time stamp, level, target, source file and line (main.log)
  Console,  // time stamp, level, target (standard output)
  Service,  // level, target (standard output in service mode; the service manager adds the time)
};

// Microseconds since the Unix epoch, from the real-time clock.
std::int64_t now_micros() noexcept;
// "2026-03-01T07:05:09.042123Z" (digits = 6) or "2026-03-01T07:05:09.042Z" (digits = 3).
std::string utc_timestamp(std::int64_t micros, int fraction_digits);

std::string format_text_line(const Event& event, TextLayout layout, std::int64_t micros);
std::string format_json_line(const Event& event, std::int64_t micros);
// The same lines appended to out (the emitting thread reuses its buffers).
void append_text_line(std::string& out, const Event& event, TextLayout layout, std::int64_t micros);
void append_json_line(std::string& out, const Event& event, std::int64_t micros);

// The source file as shown in lines: relative to the repository when it lies inside it.
std::string_view short_source_path(const char* file) noexcept;

}  // namespace vardel::reloadable_log
