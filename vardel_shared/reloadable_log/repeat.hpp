#pragma once

// The repeat rule. Every log call writes each occurrence as it happens, as worded, at its own level
// and target. Folding is for what a poll, a retry or a steady state repeats (a peer down for hours,
// nobody signed in, no field active): such a site is marked as a condition where it is written (the
// LOG_*_REPEAT forms below, through a `RepeatedLine`), and its repeats are counted.
//
// Every plain site keeps a flood bound that no real event reaches (`FloodBound`: a token bucket of
// kFloodBurst lines, refilled at kFloodPerMinute a minute, as journald's limiter): a pass of a few
// hundred backlog files, an update script of a thousand lines and twelve load cells readdressed twice
// are written whole. Past it the site's lines are counted; the count goes out once the rate is back
// under the bound (before the next line written, or by the timer), at the level and under the target
// of the lines it counts, and says "more than N a minute" only when the span it covers passed N:
//
//   Queuing "x.log" for upload (repeated 310 times in the last 95 s; more than 120 a minute; of these, ...)
//
// A peer's forwarded lines (the MCU's log, a child's standard error, a monitor's output) go through
// `VARDEL_LOG_FORWARD`: each distinct text (its figures masked) is a condition of its own, so a
// text is written as it comes at its own level, and the same text repeating is counted.
//
// A steady state's line: a condition is what one site (or one key of a line) reports. Its first
// occurrence goes out exactly as worded, and so does each text of another form: a text whose form
// with the figures masked (each run of letters and digits holding a digit) is new to the condition
// is news ("Modem Error: SIM not inserted" after "Modem Error: timeout after 1200 ms"), up to
// kRepeatTexts a window; in its first window the first kRepeatTexts texts are written as they come
// too. Repeats of a text already written, and after that texts that differ only in their figures,
// are counted. When the window ends, one line gives the count:
//
//   Active field ID not set... skipping `check_field_transitions` (repeated 612 times in the last 60 s)
//
// and, where several texts were counted, the count of each; texts counted together (a value that
// changes each time) are "lines of other texts", with the latest as their sample:
//
//   MCU heartbeat OK (repeated 60 times in the last 60 s; of these, "MCU heartbeat OK" 30 times, ...)
//   Loop took 99ms (repeated 63 times in the last 60 s; of these, 63 lines of other texts, the latest "Loop took 99ms")
//
// A span ("in the last 60 s") runs from the start of the counted window to the moment the line is
// written. A condition that goes on is counted in a window twice as long as the last (1, 2, 4 ...
// minutes, at most kMaxRepeatWindow), so a state that lasts costs less the longer it lasts. A window
// without an occurrence does not end it: a fault that comes back every few minutes is one condition.
// A condition ends when it has been gone for twice its window, and at least kRepeatRecall first
// windows; after that its next occurrence is written at once and its window starts again from the
// first length. What a line remembers of conditions that are gone is bounded by kMaxRepeatKeys and
// ages out with that spell. DEBUG and TRACE lines are never held back.
//
// `normal` says a condition is over: its open count is written at once, and its next occurrence is
// written as worded, the first time. A condition that keeps coming back within its windows (a
// flapping link) is counted after that.
//
// The counts are written by a timer thread when their window ends, also when no further event
// comes, and at the latest by `flush_repeated_lines` (the logging set-up calls it when a program
// ends). Any thread may log through a `RepeatedLine` (the SPI thread does): a repeat costs its
// formatting and one uncontended lock.
//
// Count lines are the program's, not each condition's: the counts that fall due while the
// program's count window is open are written together when it ends, one line for each target and
// level; that window grows as a condition's does (1, 2, 4 ... minutes, at most kMaxRepeatWindow)
// while counts keep falling due. A count is therefore written at most twice kMaxRepeatWindow (20
// minutes) after its occurrence: that is what a kill -9 or a power cut can lose. A single
// condition's count reads as above (its windows that ended meanwhile and its open one added up, so
// that two count lines of one condition never cover the same time). Several go out as one line
// under the logger's own target ("reloadable_log::repeat"), at the highest level among them, when
// the filter passes that line and every line it counts; else one line for each target and level,
// under that target, at that level, so a filter that passes the lines passes their count:
//
//   16 conditions went on (repeated 412 times in the last 240 s; of these, "Error: NetworkManager is
//   not running." 120 times, 80 lines of other texts, the latest "Loop took 99ms", ... and 11 more
//   texts 92 times)
//
// The count still open when a condition ends (`normal`), and those the final flush writes, go out at
// once, one line a condition.
//
// The named forms: one `RepeatedLine` per condition source (a static or a member); the macros take it
// first:
//
//   static log::RepeatedLine no_field;
//   LOG_WARN_REPEAT(no_field, kTarget, "Active field ID not set... skipping ...");
//   ...
//   no_field.normal();  // the field is set again
//
// Where several conditions share one line of code (a watcher each), the keyed form names them:
// `key` tells conditions apart, `same` is what must stay equal for a repeat (the error); the text
// counted is the latest one.
//
//   LOG_ERROR_REPEAT_KEY(failed, watcher_key, error_text, kTarget, "Failed watcher {}: {}", ...);
//   failed.normal(watcher_key);  // that watcher read well again
//
// Lines that only mean something together (a heading and the report under it) are one record:
// written together and counted together. After its first window, a new version of a record (the
// modem's report after each reboot of a lasting fault) is counted, and its count line quotes it:
//
//   LOG_WARN_REPEAT_RECORD(checks, kTarget, "----Report----", report);
//
// A line with fields (a status, a latency) is logged through `log` with them; they go out with the
// line and, those of the latest occurrence, with its count.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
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
// The longest window of a condition that goes on, and of the program's count lines: a count is
// written at most twice this after its occurrence, so a kill -9 or a power cut loses at most that
// much of what was counted (20 minutes).
inline constexpr std::chrono::milliseconds kMaxRepeatWindow{10 * 60'000};
// First windows a condition that is gone is remembered at least: a fault back within them (a
// restart that clears it for a few minutes) is one condition with the last.
inline constexpr int kRepeatRecall = 8;
// Texts of one condition written as worded within a window (a text is news when its form with the
// figures masked is new to the condition); the others are counted together.
inline constexpr std::size_t kRepeatTexts = 4;
// Forms (figures masked) a condition remembers: the latest ones.
inline constexpr std::size_t kRepeatShapes = 16;
// Conditions one RepeatedLine follows at once (keys); beyond that, new ones are counted together in
// one condition of the line, so a line whose key is made from outside data cannot grow without bound.
inline constexpr std::size_t kMaxRepeatKeys = 64;
// Conditions a RepeatedLine begins within a first window's length (kMaxRepeatKeys). Past them, new
// conditions are counted together with those past kMaxRepeatKeys, for as long as new ones keep
// coming: a line keyed by texts from outside (a monitor that prints a new line every few seconds)
// costs count lines, not a line for each text. While new ones keep coming, the window of this bound
// grows as a condition's does and the bound shrinks in step (half as many in a window twice as
// long); a spell as long as that window without a new condition starts it afresh.

// The first window of every RepeatedLine built without one (60 s). A process may change it before it
// logs (tests run the programs' code with windows of milliseconds).
std::chrono::milliseconds repeat_window() noexcept;
void set_repeat_window(std::chrono::milliseconds window) noexcept;

// " (repeated 612 times in the last 60 s)": the suffix of a count line.
std::string repeat_suffix(std::uint64_t count, std::chrono::steady_clock::duration span);

class RepeatedLine;

// The count lines of one program: the process has one (its lines are driven by the timer thread); a
// test builds one on a clock of its own for lines on that clock. It must outlive its lines.
class RepeatCounts {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();
  // A test's, on its clock; `window` is the first length of its count window.
  RepeatCounts(std::chrono::milliseconds window, Now clock);
  ~RepeatCounts();
  RepeatCounts(const RepeatCounts&) = delete;
  RepeatCounts& operator=(const RepeatCounts&) = delete;

  // Ends the windows of its lines that are due now and writes the counts that are due; returns when
  // something falls due next.
  std::optional<Clock::time_point> flush_due(Clock::time_point now);
  // Writes every count held and every open count of its lines now, one line a condition.
  void flush_all();
  // Forgets what it holds and its window (a test's capture starts afresh).
  void forget();

  // The process's.
  static RepeatCounts& process();

 private:
  friend class RepeatedLine;
  struct Held;
  RepeatCounts();
  void attach(RepeatedLine* line);
  void detach(RepeatedLine* line);
  Clock::duration window() const noexcept;
  // Takes counts of windows that ended, writes what is due now, and wakes the timer for the rest.
  void add(std::vector<Held>&& due, Clock::time_point now);
  // Takes the counts of windows that ended (of one line or several): into `out` the lines to write now.
  void hand(std::vector<Held>&& due, Clock::time_point now, std::vector<Held>& out);
  // Ends the program's window when it is due: what it held into `out`, as one line.
  void close_due(Clock::time_point now, std::vector<Held>& out);
  void take_held(std::vector<Held>& out);
  // The counts held for `line` (it is flushed or goes), one line a condition.
  void release(const RepeatedLine* line, std::vector<Held>& out);
  void write(const std::vector<Held>& lines) const;
  Clock::time_point clock_now() const { return now_ ? now_() : Clock::now(); }

  const std::optional<std::chrono::milliseconds> window_;
  const Now now_ = nullptr;
  std::mutex lines_mu_;
  std::vector<RepeatedLine*> lines_;  // guarded by lines_mu_
  std::mutex mu_;
  // guarded by mu_: the counts held for the window's end, the window (open until `window_end_`), its
  // length, and when the last one closed without a count
  std::vector<Held> held_;
  std::optional<Clock::time_point> window_end_;
  std::optional<Clock::duration> length_;
  Clock::time_point quiet_since_{};
};

class RepeatedLine {
 public:
  using Clock = std::chrono::steady_clock;
  // A clock of a test; a line with one is not driven by the timer thread (the test calls flush_due).
  using Now = Clock::time_point (*)();

  // Without a window, the process-wide one applies (read at each condition's start).
  RepeatedLine();
  explicit RepeatedLine(std::chrono::milliseconds window);
  RepeatedLine(std::chrono::milliseconds window, Now clock);
  // A line of a test's program, on its clock.
  RepeatedLine(std::chrono::milliseconds window, Now clock, RepeatCounts& counts);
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
  // The condition `key` is over: its open count is written now (the first time it ends).
  void normal(std::string_view key);
  // The same for every condition of this line.
  void normal();

  // Ends the windows due now, as the timer thread does, and writes the counts of its program that
  // are due; returns when something falls due next.
  std::optional<Clock::time_point> flush_due(Clock::time_point now);
  // Writes every open count now (at the end of a program) and forgets the conditions.
  void flush_all();
  // Forgets every condition without writing its count (a test that starts afresh).
  void forget();
  // Conditions this line remembers, those gone but not ended included (what it holds in memory).
  std::size_t remembered();

 private:
  struct OwnedField {
    std::string key;
    FieldValue value;
  };
  using OwnedFields = std::vector<OwnedField>;
  static OwnedFields own(std::span<const Field> fields);
  // One text (or record) of a condition and its occurrences counted in the current window.
  struct Variant {
    std::string same;
    std::vector<std::string> texts;  // the latest text: one line, or the lines of a record
    OwnedFields fields;              // the latest occurrence's
    Level level;
    std::string target;
    const char* file;
    int line;
    std::uint64_t count = 0;
  };
  struct Entry {
    std::string key;
    std::vector<Variant> variants;  // the texts written as worded, at most kRepeatTexts
    std::optional<Variant> others;  // the texts beyond, counted together: the latest and their count
    bool latest_other = false;      // the latest counted occurrence is among `others`
    std::size_t latest = 0;         // else its variant
    std::size_t admit = kRepeatTexts;  // new texts it may still write as worded (its first window only)
    std::size_t news = kRepeatTexts;   // texts of a new form it may still write this window (a record: its first only)
    bool record = false;
    std::vector<std::string> shapes;  // the latest forms (figures masked) it has written, at most kRepeatShapes
    Clock::time_point window_start;
    Clock::time_point window_end;
    Clock::duration window_length;
    Clock::time_point last_seen;
    bool ended = false;          // `normal` came after its latest occurrence
    bool ended_said = false;     // `normal` wrote its count already
    bool returned_said = false;  // an occurrence after `normal` was written already
    std::uint64_t total() const noexcept;
  };
  friend class RepeatCounts;
  // A count of one text (or record) of a condition, or of its texts counted together (`other`).
  struct Part {
    std::vector<std::string> texts;
    std::uint64_t count = 0;
    bool other = false;
  };
  // A condition's count, formatted when it is written (its span runs to that moment).
  struct Summary {
    Level level;
    std::string target;
    const char* file;
    int line;
    std::vector<std::string> latest;  // the latest text counted (the lines of a record)
    OwnedFields fields;
    std::vector<Part> parts;
    bool record = false;
    Clock::time_point since;
    std::string key;  // the condition's
  };
  static Summary summary_of(const Entry& e);
  // What tells a text's kind apart: its figures masked (a line's own text), else `same` as given.
  static std::string form_of(const Entry& e, std::string_view same, std::span<const std::string_view> texts);
  static std::vector<std::string> messages_of(const Summary& s, Clock::time_point now);
  static void emit_summary(const Summary& s, Clock::time_point now);
  void write(const std::vector<Summary>& lines) const;
  // Ends the windows due now: their counts into `out`; returns when the next one ends.
  std::optional<Clock::time_point> roll_due(Clock::time_point now, std::vector<Summary>& out);
  // Hands counts of ended windows to the program and writes what it says is due now.
  void hand(std::vector<Summary>&& due, Clock::time_point now);
  Clock::duration window() const noexcept;
  Clock::time_point clock_now() const { return now_ ? now_() : Clock::now(); }
  Entry fresh(std::string_view key, Clock::time_point now) const;
  // Counts one occurrence into `e`; true when it is to be written as worded (a text new to it).
  static bool take(Entry& e, bool spill, Level level, std::string_view target, const char* file, int line,
                   std::string_view same, std::span<const std::string_view> texts, std::span<const Field> fields);
  // Adds to `s` what its condition counted since its window began, and starts that window now: a
  // count written later than its window ended covers the time up to its writing, once.
  void absorb(Summary& s, Clock::time_point now);
  // Adds the counts of `from` (of the same condition) to `into`.
  static void merge(Summary& into, Summary&& from);
  // Zeroes what `e` counted (its texts are kept).
  static void clear_counts(Entry& e);
  // Takes back the latest occurrence's count (it is written instead).
  static void uncount(Entry& e);
  // Ends the window of `e` at `now`: its count into `out`; false when nothing was counted (the
  // condition is gone for now, and remembered until it ends).
  bool roll(Entry& e, Clock::time_point now, std::vector<Summary>& out) const;
  // A condition gone for a while is back: counted in the window it would have had next, from now.
  void resume(Entry& e, Clock::time_point now) const;
  Clock::duration longest() const noexcept { return std::max<Clock::duration>(kMaxRepeatWindow, window()); }
  // The condition has been gone for twice its window (at least kRepeatRecall first windows): it has
  // ended, and its next occurrence is news again. Shorter absences (a fault that a restart clears
  // for a few minutes) leave it one condition.
  bool ended(const Entry& e, Clock::time_point now) const {
    return now - e.last_seen >= std::max<Clock::duration>(2 * e.window_length, kRepeatRecall * window());
  }
  // The conditions past the bound have not occurred for their current window's length (at least a
  // first window): a monitor started again after a pause as long as a first window stays among them.
  bool spill_quiet(const Entry& e, Clock::time_point now) const {
    return now - e.last_seen >= std::max<Clock::duration>(window(), e.window_length);
  }
  // A condition new to the line comes now: true when it may begin (and counts it); else it joins
  // the others past the bound. `spilling`: they are counted together already.
  bool may_begin(Clock::time_point now, bool spilling);
  // Makes room for a new condition among kMaxRepeatKeys by forgetting the one gone the longest
  // without a count open; false when every one has a count open.
  bool make_room();

  const std::optional<std::chrono::milliseconds> window_;
  const Now now_ = nullptr;
  // A line on a test's clock without a program of the test's is a program of its own.
  std::unique_ptr<RepeatCounts> own_counts_;
  RepeatCounts* counts_ = nullptr;
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  std::optional<Entry> spill_;  // guarded by mu_: the conditions past kMaxRepeatKeys or the new ones' bound
  // guarded by mu_: the window of the bound on new conditions, those begun in it, and the latest new
  // condition (begun or counted with the others)
  std::size_t begun_ = 0;
  Clock::time_point begun_since_{};
  Clock::duration begun_window_{};
  std::optional<Clock::time_point> latest_new_;
};

// The flood bound of a plain site: lines it may write at once, and how fast that refills. No real
// burst reaches it (a few hundred backlog files in a minute, an update script of a thousand lines),
// so every line of one is written as it happens.
inline constexpr double kFloodBurst = 1200;
inline constexpr double kFloodPerMinute = 120;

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
};
}  // namespace detail

class FloodBound {
 public:
  using Clock = std::chrono::steady_clock;
  // A clock of a test; a bound with one is not driven by the timer thread (the test calls flush_due).
  using Now = Clock::time_point (*)();

  // The process's: its count is written by the timer thread and the final flush.
  FloodBound();
  explicit FloodBound(Now clock);
  ~FloodBound();
  FloodBound(const FloodBound&) = delete;
  FloodBound& operator=(const FloodBound&) = delete;

  // True when the site may write a line now (and takes it from the bucket); a count held from a
  // flood is written first. False: the line is past the bound and must be handed to `count`.
  bool take();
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
  // below the bucket's half-second refill).
  Clock::time_point clock_now() const { return now_ ? now_() : coarse_now(); }
  static Clock::time_point coarse_now() noexcept;
  // Lines the bucket holds at `now`.
  double tokens(Clock::time_point now) const;
  // The count line, if one is held and due at `now`. Caller holds mu_.
  std::optional<Counted> due(Clock::time_point now);
  static void write(const Counted& c, Clock::time_point now);

  const Now now_ = nullptr;
  // The bucket as the time it is empty up to (a theoretical arrival time, in clock ticks): a line
  // may be written while that is at most a burst's refill time ahead of now. One atomic, so a line
  // written costs no lock.
  std::atomic<Clock::rep> empty_until_{std::numeric_limits<Clock::rep>::min()};
  std::atomic<bool> holding_{false};            // a count is held
  std::atomic<std::uint64_t> written_held_{0};  // lines written while it is held
  std::mutex mu_;
  // guarded by mu_
  std::optional<Counted> counted_;
};

// Writes the open count of every RepeatedLine now.
void flush_repeated_lines();
// Forgets the conditions of every RepeatedLine, sites included, without writing (a test's log capture
// starts with it, so that a line another test wrote is written again).
void forget_repeated_lines();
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
#define VARDEL_LOG_REPEAT_RECORD(line, level, target, ...) \
  VARDEL_LOG_REPEAT_VIA(log_repeat_record, line, level, target, __VA_ARGS__)
#define VARDEL_LOG_REPEAT_KEY(line, key, same, level, target, ...)                                              \
  do {                                                                                                          \
    if (::vardel::log::enabled((level), (target))) {                                                            \
      ::vardel::log::detail::log_repeat_key((line), (key), (same), (level), (target), __FILE__, __LINE__,       \
                                            __VA_ARGS__);                                                       \
    }                                                                                                           \
  } while (0)

// A peer's forwarded line (the MCU's log, a child's standard error): written at its own level, each
// distinct text as it comes; the same text repeating is counted.
#define VARDEL_LOG_FORWARD(line, level, target, text)                                            \
  do {                                                                                           \
    if (::vardel::log::enabled((level), (target))) {                                             \
      ::vardel::log::detail::log_forward((line), (level), (target), __FILE__, __LINE__, (text)); \
    }                                                                                            \
  } while (0)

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
#define LOG_INFO_REPEAT_RECORD(line, target, ...) \
  VARDEL_LOG_REPEAT_RECORD(line, ::vardel::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN_REPEAT_RECORD(line, target, ...) \
  VARDEL_LOG_REPEAT_RECORD(line, ::vardel::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR_REPEAT_RECORD(line, target, ...) \
  VARDEL_LOG_REPEAT_RECORD(line, ::vardel::log::Level::Error, target, __VA_ARGS__)
