#pragma once

// Lines that a steady state repeats (a peer down for hours, nobody signed in, no field active) are
// written once and then counted: the first occurrence goes out exactly as worded; an identical
// repeat within the next window (60 s) is counted instead of written; when the window ends, one
// line gives the count:
//
//   Active field ID not set... skipping `check_field_transitions` (repeated 612 times in the last 60 s)
//
// and counting goes on in a fresh window, so a condition that never ends costs one line a window.
// A window that ends without a repeat forgets the line: its next occurrence is written at once. A
// different text, or the return to normal (`RepeatedLine::normal`), is written at once too, after
// the count of what it ends. DEBUG and TRACE lines are never held back.
//
// The counts are written by a timer thread when their window ends, also when no further event
// comes, and at the latest by `flush_repeated_lines` (the logging set-up calls it when a program
// ends). Any thread may log through a `RepeatedLine` (the SPI thread does): a repeat costs its
// formatting and one uncontended lock.
//
// Use: one `RepeatedLine` per line of code (a static or a member); the macros take it first:
//
//   static log::RepeatedLine no_field;
//   LOG_WARN_REPEAT(no_field, kTarget, "Active field ID not set... skipping ...");
//   ...
//   no_field.normal();  // the field is set again: the next occurrence is written at once
//
// The plain form counts repeats of the same formatted text. Where the text of one condition
// carries changing figures (a loop time) or state (a watcher's flags), the keyed form names the
// condition instead: `key` tells occurrences apart (a watcher), `same` is what must stay equal for a
// repeat (the error); the text of the summary is then the latest one.
//
//   LOG_ERROR_REPEAT_KEY(failed, watcher_key, error_text, kTarget, "Failed watcher {}: {}", ...);
//   failed.normal(watcher_key);  // that watcher read well again
//
// Lines that only mean something together (a heading and the report under it) are one record: one
// condition, written together and counted together, so that neither goes out without the other.
// Its count repeats each of its lines with the suffix, as a single line's count does. The record
// form takes the lines already formatted; a record differs from another when any of its lines does:
//
//   LOG_WARN_REPEAT_RECORD(checks, kTarget, "----Report----", report);
//
// A line with fields (a status, a latency) is logged through `log` with them; they go out with the
// line and, those of the latest occurrence, with its count (the key names the condition).

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reloadable_log/log.hpp"

namespace vardel::log {

inline constexpr std::chrono::milliseconds kDefaultRepeatWindow{60'000};
// Conditions one RepeatedLine follows at once; beyond that, new ones are written unlimited (never
// lost), so a line whose key is made from outside data cannot grow without bound.
inline constexpr std::size_t kMaxRepeatKeys = 64;

// The window of every RepeatedLine built without one (60 s). A process may change it before it logs
// (tests run the programs' code with windows of milliseconds).
std::chrono::milliseconds repeat_window() noexcept;
void set_repeat_window(std::chrono::milliseconds window) noexcept;

// " (repeated 612 times in the last 60 s)": the suffix of a count line.
std::string repeat_suffix(std::uint64_t count, std::chrono::steady_clock::duration span);

class RepeatedLine {
 public:
  using Clock = std::chrono::steady_clock;

  // Without a window, the process-wide one applies (read at each new window).
  RepeatedLine();
  explicit RepeatedLine(std::chrono::milliseconds window);
  // Writes the counts still open.
  ~RepeatedLine();
  RepeatedLine(const RepeatedLine&) = delete;
  RepeatedLine& operator=(const RepeatedLine&) = delete;

  // Writes `text` (with its fields) now, or counts it as a repeat of the condition `key` (see the
  // top of the file).
  void log(Level level, std::string_view target, const char* file, int line, std::string_view key,
           std::string_view same, std::string_view text, std::span<const Field> fields = {});
  // The same for a record of several lines (at least one), written or counted as one.
  void log_record(Level level, std::string_view target, const char* file, int line, std::string_view key,
                  std::string_view same, std::span<const std::string_view> texts, std::span<const Field> fields = {});
  // The condition `key` is over: its open count is written now, and its next occurrence at once.
  void normal(std::string_view key);
  // The same for every condition of this line.
  void normal();

  // Writes the counts whose window has ended and starts their next window; returns when the next
  // window of this line ends (for the timer thread).
  std::optional<Clock::time_point> flush_due(Clock::time_point now);
  // Writes every open count now (at the end of a program).
  void flush_all();

 private:
  struct OwnedField {
    std::string key;
    FieldValue value;
  };
  using OwnedFields = std::vector<OwnedField>;
  static OwnedFields own(std::span<const Field> fields);
  struct Entry {
    std::string key;
    std::string same;
    std::vector<std::string> texts;  // the latest text: one line, or the lines of a record
    OwnedFields fields;              // the latest occurrence's
    Level level;
    std::string target;
    const char* file;
    int line;
    Clock::time_point window_start;
    Clock::time_point window_end;
    std::uint64_t count = 0;
  };
  struct Summary {
    Level level;
    std::string target;
    const char* file;
    int line;
    std::vector<std::string> messages;
    OwnedFields fields;
  };
  static Summary summary_of(const Entry& e, Clock::time_point now);
  static void write(const std::vector<Summary>& lines);
  Clock::duration window() const noexcept;

  const std::optional<std::chrono::milliseconds> window_;
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// Writes the open count of every RepeatedLine now.
void flush_repeated_lines();
// Starts the timer thread that writes the counts (otherwise started by the first repeat). The
// logging set-up calls it on the main thread: a thread under deadline scheduling (the SPI thread)
// cannot start one.
void start_repeat_timer() noexcept;

namespace detail {
void vlog_repeat(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                 std::string_view key, std::string_view same, bool keyed, fmt::string_view format,
                 fmt::format_args args);

template <class... Args>
void log_repeat(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                fmt::format_string<Args...> format, Args&&... args) {
  vlog_repeat(line, level, target, file, lineno, {}, {}, false, format, fmt::make_format_args(args...));
}
// The record form without a key: the record's lines are its key.
void log_repeat_lines(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                      std::span<const std::string_view> texts);
template <class... Texts>
void log_repeat_record(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                       const Texts&... texts) {
  static_assert(sizeof...(Texts) > 0, "a record has at least one line");
  const std::string_view lines[] = {std::string_view(texts)...};
  log_repeat_lines(line, level, target, file, lineno, lines);
}
template <class... Args>
void log_repeat_key(RepeatedLine& line, std::string_view key, std::string_view same, Level level,
                    std::string_view target, const char* file, int lineno, fmt::format_string<Args...> format,
                    Args&&... args) {
  vlog_repeat(line, level, target, file, lineno, key, same, true, format, fmt::make_format_args(args...));
}
}  // namespace detail

}  // namespace vardel::log

// `call` is the function of detail that takes the line's arguments after the source location.
#define VARDEL_LOG_REPEAT_VIA(call, line, level, target, ...)                                  \
  do {                                                                                         \
    if (::vardel::log::enabled((level), (target))) {                                           \
      ::vardel::log::detail::call((line), (level), (target), __FILE__, __LINE__, __VA_ARGS__); \
    }                                                                                          \
  } while (0)
#define VARDEL_LOG_REPEAT(line, level, target, ...) VARDEL_LOG_REPEAT_VIA(log_repeat, line, level, target, __VA_ARGS__)
#define VARDEL_LOG_REPEAT_RECORD(line, level, target, ...) \
  VARDEL_LOG_REPEAT_VIA(log_repeat_record, line, level, target, __VA_ARGS__)
#define VARDEL_LOG_REPEAT_KEY(line, key, same, level, target, ...)                                              \
  do {                                                                                                          \
    if (::vardel::log::enabled((level), (target))) {                                                            \
      ::vardel::log::detail::log_repeat_key((line), (key), (same), (level), (target), __FILE__, __LINE__,       \
                                            __VA_ARGS__);                                                       \
    }                                                                                                           \
  } while (0)

#define LOG_INFO_REPEAT(line, target, ...) VARDEL_LOG_REPEAT(line, ::vardel::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN_REPEAT(line, target, ...) VARDEL_LOG_REPEAT(line, ::vardel::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR_REPEAT(line, target, ...) VARDEL_LOG_REPEAT(line, ::vardel::log::Level::Error, target, __VA_ARGS__)
#define LOG_INFO_REPEAT_KEY(line, key, same, target, ...) \
  VARDEL_LOG_REPEAT_KEY(line, key, same, ::vardel::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN_REPEAT_KEY(line, key, same, target, ...) \
  VARDEL_LOG_REPEAT_KEY(line, key, same, ::vardel::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR_REPEAT_KEY(line, key, same, target, ...) \
  VARDEL_LOG_REPEAT_KEY(line, key, same, ::vardel::log::Level::Error, target, __VA_ARGS__)
#define LOG_INFO_REPEAT_RECORD(line, target, ...) \
  VARDEL_LOG_REPEAT_RECORD(line, ::vardel::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN_REPEAT_RECORD(line, target, ...) \
  VARDEL_LOG_REPEAT_RECORD(line, ::vardel::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR_REPEAT_RECORD(line, target, ...) \
  VARDEL_LOG_REPEAT_RECORD(line, ::vardel::log::Level::Error, target, __VA_ARGS__)
