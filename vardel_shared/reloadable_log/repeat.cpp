#include "reloadable_log/repeat.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

namespace vardel::log {

namespace {

using RepeatClock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_repeat_window_ms{kDefaultRepeatWindow.count()};

// Every live RepeatedLine, and the one timer thread that writes the counts of ended windows. Never
// destroyed: a line in a static of another library may outlive this file's statics.
struct RepeatRegistry {
  std::mutex lines_mu;  // held while a timer pass or a final flush walks the lines
  std::vector<RepeatedLine*> lines;
  std::mutex due_mu;
  std::condition_variable due_cv;
  std::optional<RepeatClock::time_point> next_due;  // guarded by due_mu
  bool timer_started = false;                       // guarded by due_mu
};

RepeatRegistry& repeat_registry() {
  static auto* registry = new RepeatRegistry;
  return *registry;
}

void repeat_timer_main() {
  RepeatRegistry& r = repeat_registry();
  std::unique_lock due(r.due_mu);
  for (;;) {
    if (!r.next_due) {
      r.due_cv.wait(due);
      continue;
    }
    if (RepeatClock::now() < *r.next_due) {
      r.due_cv.wait_until(due, *r.next_due);
      continue;
    }
    r.next_due.reset();
    due.unlock();
    std::optional<RepeatClock::time_point> next;
    {
      std::lock_guard lines(r.lines_mu);
      const auto now = RepeatClock::now();
      for (RepeatedLine* line : r.lines) {
        const auto at = line->flush_due(now);
        if (at && (!next || *at < *next)) next = at;
      }
    }
    due.lock();
    if (next && (!r.next_due || *next < *r.next_due)) r.next_due = next;
  }
}

// Caller holds due_mu.
void start_repeat_timer_locked(RepeatRegistry& r) noexcept {
  if (r.timer_started) return;
  try {
    // Detached: it only waits on the registry, which lives as long as the process.
    std::thread(repeat_timer_main).detach();
    r.timer_started = true;
  } catch (const std::system_error&) {
    // A thread under deadline scheduling (the SPI thread) may not start threads. Until another
    // thread starts the timer, a count goes out with the next occurrence after its window or with
    // the final flush.
  }
}

// Wakes the timer thread (started on first use) for a window that ends at `at`.
void schedule_repeat_flush(RepeatClock::time_point at) {
  RepeatRegistry& r = repeat_registry();
  std::lock_guard due(r.due_mu);
  start_repeat_timer_locked(r);
  if (!r.next_due || at < *r.next_due) {
    r.next_due = at;
    r.due_cv.notify_one();
  }
}

void register_repeated_line(RepeatedLine* line) {
  RepeatRegistry& r = repeat_registry();
  std::lock_guard lines(r.lines_mu);
  r.lines.push_back(line);
}

void unregister_repeated_line(RepeatedLine* line) {
  RepeatRegistry& r = repeat_registry();
  std::lock_guard lines(r.lines_mu);
  std::erase(r.lines, line);
}

std::vector<std::string> texts_of(std::span<const std::string_view> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

}  // namespace

void start_repeat_timer() noexcept {
  RepeatRegistry& r = repeat_registry();
  std::lock_guard due(r.due_mu);
  start_repeat_timer_locked(r);
}

std::chrono::milliseconds repeat_window() noexcept {
  return std::chrono::milliseconds(g_repeat_window_ms.load(std::memory_order_relaxed));
}

void set_repeat_window(std::chrono::milliseconds window) noexcept {
  g_repeat_window_ms.store(std::max<std::int64_t>(window.count(), 1), std::memory_order_relaxed);
}

std::string repeat_suffix(std::uint64_t count, std::chrono::steady_clock::duration span) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto ms = duration_cast<milliseconds>(span).count();
  const std::string_view times = count == 1 ? "time" : "times";
  if (ms >= 1000) return fmt::format(" (repeated {} {} in the last {} s)", count, times, (ms + 500) / 1000);
  return fmt::format(" (repeated {} {} in the last {} ms)", count, times, ms);
}

RepeatedLine::RepeatedLine() : window_(std::nullopt) { register_repeated_line(this); }

RepeatedLine::RepeatedLine(std::chrono::milliseconds window) : window_(std::max(window, std::chrono::milliseconds(1))) {
  register_repeated_line(this);
}

RepeatedLine::~RepeatedLine() {
  unregister_repeated_line(this);
  flush_all();
}

RepeatedLine::Clock::duration RepeatedLine::window() const noexcept { return window_ ? *window_ : repeat_window(); }

RepeatedLine::Summary RepeatedLine::summary_of(const Entry& e, Clock::time_point now) {
  const auto span = std::min(now, e.window_end) - e.window_start;
  const std::string suffix = repeat_suffix(e.count, span);
  Summary summary{e.level, e.target, e.file, e.line, {}, e.fields};
  summary.messages.reserve(e.texts.size());
  for (const std::string& text : e.texts) summary.messages.push_back(text + suffix);
  return summary;
}

RepeatedLine::OwnedFields RepeatedLine::own(std::span<const Field> fields) {
  OwnedFields out;
  out.reserve(fields.size());
  for (const Field& f : fields) out.push_back(OwnedField{std::string(f.key), f.value});
  return out;
}

void RepeatedLine::write(const std::vector<Summary>& lines) {
  for (const Summary& s : lines) {
    std::vector<Field> fields;
    fields.reserve(s.fields.size());
    for (const OwnedField& f : s.fields) fields.push_back(Field{f.key, f.value});
    for (const std::string& message : s.messages) emit(s.level, s.target, s.file, s.line, message, fields);
  }
}

void RepeatedLine::log(Level level, std::string_view target, const char* file, int line, std::string_view key,
                       std::string_view same, std::string_view text, std::span<const Field> fields) {
  log_record(level, target, file, line, key, same, std::span<const std::string_view>(&text, 1), fields);
}

void RepeatedLine::log_record(Level level, std::string_view target, const char* file, int line, std::string_view key,
                              std::string_view same, std::span<const std::string_view> texts,
                              std::span<const Field> fields) {
  const auto write_texts = [&] {
    for (std::string_view text : texts) emit(level, target, file, line, text, fields);
  };
  if (level < Level::Info) {
    write_texts();
    return;
  }
  // The condition's first occurrence in a window of its own.
  const auto fresh = [&](Clock::time_point now) {
    return Entry{
        std::string(key), std::string(same), texts_of(texts), own(fields), level, std::string(target), file, line, now,
        now + window()};
  };
  std::vector<Summary> counts;
  bool write_now = true;
  std::optional<Clock::time_point> flush_at;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    // A window that ended without a repeat forgets its condition.
    std::erase_if(entries_, [now](const Entry& e) { return e.count == 0 && now >= e.window_end; });
    auto it = std::find_if(entries_.begin(), entries_.end(), [key](const Entry& e) { return e.key == key; });
    if (it != entries_.end() && now < it->window_end && it->same == same) {
      write_now = false;
      it->texts.resize(texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) it->texts[i].assign(texts[i]);
      it->fields = own(fields);
      if (++it->count == 1) flush_at = it->window_end;
    } else if (it != entries_.end() && it->same == same && it->count > 0) {
      // The window ended and the timer has not closed it yet (a flood outruns the timer thread):
      // close it as the timer would, its count now and this occurrence counted in the next window,
      // so that a condition that never ends still costs one line a window.
      write_now = false;
      counts.push_back(summary_of(*it, now));
      it->texts.resize(texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) it->texts[i].assign(texts[i]);
      it->fields = own(fields);
      it->count = 1;
      it->window_start = now;
      it->window_end = now + window();
      flush_at = it->window_end;
    } else if (it != entries_.end()) {
      // The same condition with something else that must stay equal (another error): the count of
      // what it ends first, then the line itself, in a new window.
      if (it->count > 0) counts.push_back(summary_of(*it, now));
      *it = fresh(now);
    } else if (entries_.size() < kMaxRepeatKeys) {
      entries_.push_back(fresh(now));
    }
  }
  write(counts);
  if (write_now) write_texts();
  if (flush_at) schedule_repeat_flush(*flush_at);
}

void RepeatedLine::normal(std::string_view key) {
  std::vector<Summary> counts;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    auto it = std::find_if(entries_.begin(), entries_.end(), [key](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) return;
    if (it->count > 0) counts.push_back(summary_of(*it, now));
    entries_.erase(it);
  }
  write(counts);
}

void RepeatedLine::normal() {
  std::vector<Summary> counts;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (const Entry& e : entries_) {
      if (e.count > 0) counts.push_back(summary_of(e, now));
    }
    entries_.clear();
  }
  write(counts);
}

void RepeatedLine::flush_all() { normal(); }

std::optional<RepeatedLine::Clock::time_point> RepeatedLine::flush_due(Clock::time_point now) {
  std::vector<Summary> counts;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [now](const Entry& e) { return e.count == 0 && now >= e.window_end; });
    for (Entry& e : entries_) {
      if (e.count > 0 && now >= e.window_end) {
        counts.push_back(summary_of(e, now));
        // The condition goes on: counting goes on in a new window, without writing the line again.
        e.count = 0;
        e.window_start = now;
        e.window_end = now + window();
      } else if (e.count > 0 && (!next || e.window_end < *next)) {
        next = e.window_end;
      }
    }
  }
  write(counts);
  return next;
}

void flush_repeated_lines() {
  RepeatRegistry& r = repeat_registry();
  std::lock_guard lines(r.lines_mu);
  for (RepeatedLine* line : r.lines) line->flush_all();
}

namespace detail {

void vlog_repeat(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                 std::string_view key, std::string_view same, bool keyed, fmt::string_view format,
                 fmt::format_args args) {
  fmt::memory_buffer text;
  fmt::vformat_to(fmt::appender(text), format, args);
  const std::string_view view(text.data(), text.size());
  line.log(level, target, file, lineno, keyed ? key : view, keyed ? same : std::string_view(), view);
}

void log_repeat_lines(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                      std::span<const std::string_view> texts) {
  // A line may hold line breaks (a report does), so the lines are joined by a NUL, which no text
  // line holds.
  std::string key;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) key.push_back('\0');
    key.append(texts[i]);
  }
  line.log_record(level, target, file, lineno, key, {}, texts);
}

}  // namespace detail

}  // namespace vardel::log
