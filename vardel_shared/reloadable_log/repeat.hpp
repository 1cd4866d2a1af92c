#pragma once

// The repeat rule (README.md beside this file gives it whole, with the sites it marks).
//
// Every log call writes each occurrence as it happens, at its own level and target. A plain site
// keeps only a flood bound that no real event reaches (`FloodBound`, a token bucket as journald's
// limiter); past it the site's lines are counted, and the count goes out once the site is back under
// the rate.
//
// What a poll, a retry or a steady state repeats is a condition, logged through a `RepeatedLine` (the
// LOG_*_CONDITION, LOG_*_REPEAT and LOG_*_REPEAT_KEY forms below). Its first occurrence is written as
// worded, and so is a text of a new form (its figures masked); repeats are counted, and one line at
// the end of the window gives the count:
//
//   Active field ID not set... skipping `check_field_transitions` (repeated 612 times in the last 60 s)
//   MCU heartbeat OK (repeated 60 times in the last 60 s; of these, "MCU heartbeat OK" 30 times, ...)
//
// A condition that goes on is counted in a window twice as long as the last (up to kMaxRepeatWindow);
// `normal` writes its count at once and makes its next occurrence news. The counts that fall due
// while the program's count window is open go out together when it ends: one line under
// "reloadable_log::repeat" where the filter passes it and every line it counts, else each under the
// target and at the level of the lines it counts. A count covers the time since the last one.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reloadable_log/log.hpp"

namespace vardel::log {

inline constexpr std::chrono::milliseconds kDefaultRepeatWindow{60'000};
// The longest window of a condition that goes on, and of the program's count window: a count is
// written at most twice this after its occurrence (what a kill -9 or a power cut can lose).
inline constexpr std::chrono::milliseconds kMaxRepeatWindow{10 * 60'000};
// A condition gone this many first windows (and twice its window) has ended: its next occurrence is
// news. Back sooner (a fault a restart clears for a few minutes), it is the same condition.
inline constexpr int kRepeatRecall = 8;
// Texts of one condition written as worded within a window; its others are counted together.
inline constexpr std::size_t kRepeatTexts = 4;
// Forms (figures masked) a condition remembers.
inline constexpr std::size_t kRepeatShapes = 16;
// Conditions one RepeatedLine follows at once; past them (a key made from outside data) a new one is
// counted by the line's bound on new conditions, as a flood.
inline constexpr std::size_t kMaxRepeatKeys = 64;

// The first window of every RepeatedLine built without one (60 s). Tests set milliseconds.
std::chrono::milliseconds repeat_window() noexcept;
void set_repeat_window(std::chrono::milliseconds window) noexcept;

// " (repeated 612 times in the last 60 s)": the suffix of a count line.
std::string repeat_suffix(std::uint64_t count, std::chrono::steady_clock::duration span);

// A rate a bound lets through: lines at once, and lines a minute that refill it continuously.
struct FloodRate {
  double burst;
  double per_minute;
};
// The new texts of one site: a burst above the largest ordinary one (an update script's thousand
// lines, a 240-file backlog), then about one a minute.
inline constexpr FloodRate kNewTextRate{1280, 1};
// New conditions of one RepeatedLine (a peer's distinct texts): far above a peer's real variety.
inline constexpr FloodRate kNewConditionRate{static_cast<double>(kMaxRepeatKeys), 8};

// A line repeats when its site said the same text (at the same level) this recently, whatever came
// between: longer than the board's polls of a second or two, shorter than the gap between two
// ordinary events (two unloads, a reconnection, a refusal the operator tries again).
inline constexpr std::chrono::seconds kRepeatSpan{10};
// The texts a site remembers at once (each as a hash and a time); past them the one said longest ago
// is forgotten.
inline constexpr std::size_t kSiteTexts = 64;
// Texts a site's count line names with a count of their own; the others are counted together.
inline constexpr std::size_t kCountTexts = 4;

// The clock every site and line without one of its own reads. A test sets its own (and then drives
// the counts with flush_due_repeated_lines); nullptr goes back to the monotonic clock. Either way
// what the sites and lines remember is forgotten, without writing.
using RepeatNow = std::chrono::steady_clock::time_point (*)();
void set_repeat_clock(RepeatNow clock);

namespace detail {
// What a flood bound counted past it.
struct FloodCount {
  Level level = Level::Info;
  std::string target;
  const char* file = nullptr;
  int line = 0;
  std::string latest;
  std::vector<std::pair<std::string, FieldValue>> fields;
  std::uint64_t count = 0;
  std::uint64_t seen = 0;  // the lines of its span, written ones included
  bool one_text = true;
  std::chrono::steady_clock::time_point since;
  std::chrono::steady_clock::time_point last;  // the latest line counted
};
}  // namespace detail

class FloodBound {
 public:
  using Clock = std::chrono::steady_clock;
  // A clock of a test; a bound with one is not driven by the timer thread (the test calls flush_due).
  using Now = Clock::time_point (*)();

  explicit FloodBound(FloodRate rate, Now clock = nullptr);
  ~FloodBound();
  FloodBound(const FloodBound&) = delete;
  FloodBound& operator=(const FloodBound&) = delete;

  // True when the site may write a line now (and takes it from the bucket); a count held from a
  // flood is written first unless `write_held` is false (the caller holds a lock). False: the line
  // is past the bound and must be handed to `count`.
  bool take(bool write_held = true);
  // Counts a line past the bound.
  void count(Level level, std::string_view target, const char* file, int line, std::string_view text,
             std::span<const Field> fields);
  // Writes the count once the rate is back under the bound; returns when that will be.
  std::optional<Clock::time_point> flush_due(Clock::time_point now);
  // Writes the count held now (at the end of a program).
  void flush_all();
  // Forgets the count and fills the bucket (a test that starts afresh).
  void forget();

 private:
  using Counted = detail::FloodCount;
  // The process's bound reads the coarse monotonic clock (a few ns; its steps of a few ms are far
  // below the bucket's refill).
  Clock::time_point clock_now() const { return now_ ? now_() : coarse_now(); }
  static Clock::time_point coarse_now() noexcept;
  // The count line, if one is held and due at `now`. Caller holds mu_.
  std::optional<Counted> due(Clock::time_point now);
  void write(const Counted& c, Clock::time_point now) const;

  const FloodRate rate_;
  const Clock::rep interval_;   // the refill time of one line
  const Clock::rep tolerance_;  // how far ahead of now the bucket may be empty up to
  const Now now_ = nullptr;
  // The bucket as the time it is empty up to (a theoretical arrival time, in clock ticks). One
  // atomic, so a line written costs no lock.
  std::atomic<Clock::rep> empty_until_{std::numeric_limits<Clock::rep>::min()};
  std::atomic<bool> holding_{false};            // a count is held
  std::atomic<std::uint64_t> written_held_{0};  // lines written while it is held
  std::mutex mu_;
  std::optional<Counted> counted_;  // guarded by mu_
};

// What one call site said lately, and the rule for its lines at INFO and above: a text said here
// within kRepeatSpan (at the same level) is a repeat and is counted; any other is written at once,
// as long as the site's bucket of new texts (kNewTextRate) holds one, else it is held back and
// counted too. The count goes out as one line when the repeats stop (kRepeatSpan without one), when
// its window ends (a minute, then twice as long while they go on, up to kMaxRepeatWindow), or just
// before the site writes another text, so that the latest line of a site is what it said last:
//
//   MCU heartbeat OK (repeated 58 times in the last 60 s; of these, "MCU heartbeat timed out" 29 times,
//   "MCU heartbeat OK" 29 times)
//
// under the target and at the (highest) level of the lines it counts.
class SiteLines {
 public:
  using Clock = std::chrono::steady_clock;

  SiteLines();
  ~SiteLines();
  SiteLines(const SiteLines&) = delete;
  SiteLines& operator=(const SiteLines&) = delete;

  // Writes the line or counts it.
  void log(Level level, std::string_view target, const char* file, int line, std::string_view text,
           std::span<const Field> fields);
  // Writes the count if it is due at `now`; returns when the next one will be.
  std::optional<Clock::time_point> flush_due(Clock::time_point now);
  // Writes the open count now (at the end of a program).
  void flush_all();
  // Forgets what the site said, its count and its bucket (a test that starts afresh).
  void forget();
  // Texts the site remembers now.
  std::size_t remembered();

 private:
  struct Said {
    std::uint64_t hash;
    Clock::time_point at;
  };
  struct Counted {
    std::string text;
    std::uint64_t hash = 0;
    std::uint64_t count = 0;
    bool other = false;  // the texts past kCountTexts (and those held back), with the latest as sample
  };
  struct Count {
    Level level = Level::Info;
    std::string target;
    const char* file = nullptr;
    int line = 0;
    std::vector<std::pair<std::string, FieldValue>> fields;  // the latest line's
    std::vector<Counted> texts;
    std::size_t latest = 0;
    Clock::time_point since;  // the first line counted
    Clock::time_point last;   // the latest
    Clock::time_point window_end;
    std::uint64_t total() const noexcept;
  };
  // The count line, if one is open and `due` says so. Caller holds mu_.
  std::optional<Count> take_count(Clock::time_point now, bool due);
  static void write(const Count& c, Clock::time_point now);
  bool take_token(Clock::time_point now);

  std::mutex mu_;
  std::vector<Said> said_;       // guarded by mu_
  std::optional<Count> count_;   // guarded by mu_
  Clock::duration window_{};     // the current count window's length; guarded by mu_
  double tokens_ = kNewTextRate.burst;
  std::optional<Clock::time_point> refilled_;
};

// A program's count window (or a test's): counts that fall due while it is open wait for its end;
// it grows (1, 2, 4 ... kMaxRepeatWindow) while counts keep falling due, so a program in a steady
// state of many conditions costs about a count line a window.
struct CountWindow {
  std::optional<std::chrono::steady_clock::time_point> open_until;
  std::chrono::steady_clock::duration length{};
  std::chrono::steady_clock::time_point quiet_since{};
};

class RepeatedLine {
 public:
  using Clock = std::chrono::steady_clock;
  // A clock of a test; a line with one is not driven by the timer thread (the test calls flush_due).
  using Now = Clock::time_point (*)();

  // Without a window, the process-wide one applies (read at each condition's start).
  RepeatedLine();
  explicit RepeatedLine(std::chrono::milliseconds window, Now clock = nullptr);
  // Writes the counts still open.
  ~RepeatedLine();
  RepeatedLine(const RepeatedLine&) = delete;
  RepeatedLine& operator=(const RepeatedLine&) = delete;

  // Writes `text` (with its fields) now, or counts it as a repeat of the condition `key`: `same` is
  // what tells its texts apart (the text itself where the line names no other). A text of several
  // lines (a heading and its report) holds them separated by NULs: written and counted as one.
  void log(Level level, std::string_view target, const char* file, int line, std::string_view key,
           std::string_view same, std::string_view text, std::span<const Field> fields = {});
  // The condition `key` is over: its open count is written now (the first time it ends).
  void normal(std::string_view key);
  // The same for every condition of this line.
  void normal();

  // Writes the counts of `lines` whose windows ended by `now`, together, when `window` ends; returns
  // when to call again. The timer thread does it for the process's lines.
  static std::optional<Clock::time_point> flush_due(std::span<RepeatedLine* const> lines, CountWindow& window,
                                                    Clock::time_point now);
  // The same for the process's lines, or for this line of a test's clock alone.
  std::optional<Clock::time_point> flush_due(Clock::time_point now);
  // Writes every open count now (at the end of a program) and forgets the conditions.
  void flush_all();
  // Forgets every condition without writing its count (a test that starts afresh).
  void forget();
  // Conditions this line remembers, those gone but not ended included.
  std::size_t remembered();

 private:
  // One text of a condition and its occurrences in the current window; `other` holds the texts past
  // kRepeatTexts, counted together with the latest as their sample.
  struct Variant {
    std::string same;
    std::string text;
    std::vector<std::pair<std::string, FieldValue>> fields;  // the latest occurrence's
    Level level;
    std::string target;
    const char* file;
    int line;
    std::uint64_t count = 0;
    bool other = false;
  };
  struct Entry {
    std::string key;
    std::vector<Variant> variants;
    std::size_t latest = 0;            // the variant of the latest occurrence counted
    std::size_t admit = kRepeatTexts;  // texts it may still write as they come (its first window only)
    std::size_t news = kRepeatTexts;   // texts of a new form it may still write this window
    std::vector<std::string> shapes;   // the forms it has written, the latest kRepeatShapes
    Clock::time_point window_start;
    Clock::time_point window_end;
    Clock::duration window_length;
    Clock::time_point last_seen;
    bool ended = false;          // `normal` came after its latest occurrence
    bool ended_said = false;     // `normal` wrote its count already
    bool returned_said = false;  // an occurrence after `normal` was written already
    std::uint64_t total() const noexcept;
  };
  // A condition's count, ready to be emitted once the lock is let go: its own line, and what a line
  // of several conditions quotes of it.
  struct Out {
    Level level;
    std::string target;
    const char* file;
    int line;
    std::string text;
    std::vector<std::pair<std::string, FieldValue>> fields;
    std::uint64_t total;
    // Each text's part of the count: (`"text" 5 times`, 5), (`3 lines of other texts, the latest "..."`, 3).
    std::vector<std::pair<std::string, std::uint64_t>> parts;
    Clock::time_point since;
  };

  Clock::duration window() const noexcept { return window_ ? *window_ : Clock::duration(repeat_window()); }
  Clock::time_point clock_now() const;
  // The count line of what `e` counted since its window began, into `out`; its counts start again now.
  static void count_line(Entry& e, Clock::time_point now, std::vector<Out>& out);
  // Counts one occurrence into `e`; true when it is to be written as worded.
  static bool take(Entry& e, Level level, std::string_view target, const char* file, int line, std::string_view same,
                   std::string_view text, std::span<const Field> fields);
  // Ends the window of `e`: its count into `out` and a longer window; false when nothing was counted.
  bool roll(Entry& e, Clock::time_point now, std::vector<Out>& out) const;
  void resume(Entry& e, Clock::time_point now) const;
  bool ended(const Entry& e, Clock::time_point now) const {
    return now - e.last_seen >= std::max<Clock::duration>(2 * e.window_length, kRepeatRecall * window());
  }
  // Ends the condition `key`, or every one.
  void end(std::optional<std::string_view> key);
  // Forgets the condition gone the longest without a count open; false when each has one.
  bool make_room();
  static void write(const std::vector<Out>& lines);
  // Several counts that fell due together: one line where the filter passes it and each line counted.
  static void write_together(std::vector<Out>&& counts, Clock::time_point now);
  // Ends the windows due by `now`: their counts into `out`; returns when the next one with a count ends.
  std::optional<Clock::time_point> roll_due(Clock::time_point now, std::vector<Out>& out);

  const std::optional<std::chrono::milliseconds> window_;
  const Now now_ = nullptr;
  FloodBound new_conditions_;
  CountWindow own_window_;  // a test's line: its own program
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// Writes the open count of every site, RepeatedLine and bound now.
void flush_repeated_lines();
// Writes the counts due at the process's clock (a test's, set_repeat_clock), as the timer thread does.
void flush_due_repeated_lines();
// Forgets every condition and flood count without writing (a test's log capture starts with it).
void forget_repeated_lines();
// Starts the timer thread that writes the counts (otherwise started by the first count). The logging
// set-up calls it on the main thread: a thread under deadline scheduling (the SPI thread) cannot.
void start_repeat_timer() noexcept;

namespace detail {
// `key` absent: the statement is the condition, its texts its states.
void vlog_repeat(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                 std::optional<std::string_view> key, std::string_view same, fmt::string_view format,
                 fmt::format_args args);

template <class... Args>
void log_repeat(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                fmt::format_string<Args...> format, Args&&... args) {
  vlog_repeat(line, level, target, file, lineno, std::nullopt, {}, format, fmt::make_format_args(args...));
}
template <class... Args>
void log_repeat_key(RepeatedLine& line, std::string_view key, std::string_view same, Level level,
                    std::string_view target, const char* file, int lineno, fmt::format_string<Args...> format,
                    Args&&... args) {
  vlog_repeat(line, level, target, file, lineno, key, same, format, fmt::make_format_args(args...));
}
// Lines that say something only together (a heading and its report), as one text.
void log_repeat_lines(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                      std::initializer_list<std::string_view> texts);
// A peer's line: a condition of its own for each text (figures masked) and level.
void log_forward(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                 std::string_view text);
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
#define VARDEL_LOG_REPEAT_KEY(line, key, same, level, target, ...)                                        \
  do {                                                                                                    \
    if (::vardel::log::enabled((level), (target))) {                                                      \
      ::vardel::log::detail::log_repeat_key((line), (key), (same), (level), (target), __FILE__, __LINE__, \
                                            __VA_ARGS__);                                                 \
    }                                                                                                     \
  } while (0)

// A peer's forwarded line (the MCU's log, a child's standard error): written at its own level, each
// distinct text as it comes; the same text repeating is counted.
#define VARDEL_LOG_FORWARD(line, level, target, text) VARDEL_LOG_REPEAT_VIA(log_forward, line, level, target, text)

// A site that is a condition of its own (a poll's or a retry's failure): a plain call's form, with a
// RepeatedLine kept at the site; its texts are the condition's states.
#define VARDEL_LOG_CONDITION(level, target, ...)                            \
  do {                                                                      \
    if (::vardel::log::enabled((level), (target))) {                        \
      static ::vardel::log::RepeatedLine vardel_log_condition_;             \
      VARDEL_LOG_REPEAT(vardel_log_condition_, level, target, __VA_ARGS__); \
    }                                                                       \
  } while (0)
#define LOG_INFO_CONDITION(target, ...) VARDEL_LOG_CONDITION(::vardel::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN_CONDITION(target, ...) VARDEL_LOG_CONDITION(::vardel::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR_CONDITION(target, ...) VARDEL_LOG_CONDITION(::vardel::log::Level::Error, target, __VA_ARGS__)

#define LOG_INFO_REPEAT(line, target, ...) VARDEL_LOG_REPEAT(line, ::vardel::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN_REPEAT(line, target, ...) VARDEL_LOG_REPEAT(line, ::vardel::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR_REPEAT(line, target, ...) VARDEL_LOG_REPEAT(line, ::vardel::log::Level::Error, target, __VA_ARGS__)
#define LOG_INFO_REPEAT_KEY(line, key, same, target, ...) \
  VARDEL_LOG_REPEAT_KEY(line, key, same, ::vardel::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN_REPEAT_KEY(line, key, same, target, ...) \
  VARDEL_LOG_REPEAT_KEY(line, key, same, ::vardel::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR_REPEAT_KEY(line, key, same, target, ...) \
  VARDEL_LOG_REPEAT_KEY(line, key, same, ::vardel::log::Level::Error, target, __VA_ARGS__)
// A heading and the report under it, written and counted as one.
#define LOG_WARN_REPEAT_RECORD(line, target, ...) \
  VARDEL_LOG_REPEAT_VIA(log_repeat_lines, line, ::vardel::log::Level::Warn, target, {__VA_ARGS__})
