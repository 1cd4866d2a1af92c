#include "reloadable_log/repeat.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

#include <time.h>

namespace vardel::log {

namespace {

using RepeatClock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_repeat_window_ms{kDefaultRepeatWindow.count()};
// A test's clock for every site and line without one of its own.
std::atomic<RepeatNow> g_repeat_clock{nullptr};

// The process's clock: the coarse monotonic one (a few ns; its steps of a few ms are far below any
// span of the rule), or a test's.
RepeatClock::time_point repeat_now() noexcept {
  if (RepeatNow clock = g_repeat_clock.load(std::memory_order_relaxed)) return clock();
  // steady_clock is CLOCK_MONOTONIC: the coarse reading is on the same scale.
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return RepeatClock::now();
  return RepeatClock::time_point(std::chrono::duration_cast<RepeatClock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The live lines and bounds of the process, and the one timer thread that writes their counts when
// they fall due. Never destroyed: a line in a static of another library may outlive this file's statics.
struct RepeatRegistry {
  // Held by a pass over the lines and bounds (which write) and by their destructors, so that none is
  // destroyed during a pass; `mu` alone by their constructors (a sink may log a line's first time).
  std::mutex pass_mu;
  std::mutex mu;
  std::vector<RepeatedLine*> lines;  // guarded by mu
  std::vector<FloodBound*> bounds;   // guarded by mu
  std::vector<SiteLines*> sites;     // guarded by mu
  CountWindow window;                // guarded by pass_mu
  std::mutex due_mu;
  std::condition_variable due_cv;
  std::optional<RepeatClock::time_point> next_due;  // guarded by due_mu
  bool timer_started = false;                       // guarded by due_mu
  bool exit_flush_registered = false;               // guarded by due_mu
};

RepeatRegistry& registry() {
  static auto* r = new RepeatRegistry;
  return *r;
}

// Set once the exit handler has written the open counts: a line in a static of a library that
// outlives the program's own statics (an event sink among them) must not write from its destructor.
std::atomic<bool> g_process_ending{false};

// Calls `f` on every live line (or bound) while none may be destroyed.
template <class T, class F>
void each_live(std::vector<T*> RepeatRegistry::*list, F f) {
  RepeatRegistry& r = registry();
  std::lock_guard pass(r.pass_mu);
  std::vector<T*> items;
  {
    std::lock_guard lock(r.mu);
    items = r.*list;
  }
  for (T* item : items) f(*item);
}

template <class T>
void unregister(std::vector<T*> RepeatRegistry::*list, T* item) {
  std::lock_guard pass(registry().pass_mu);
  std::lock_guard lock(registry().mu);
  std::erase(registry().*list, item);
}

void earliest(std::optional<RepeatClock::time_point>& next, std::optional<RepeatClock::time_point> at) {
  if (at && (!next || *at < *next)) next = at;
}

// The process's lines: their counts due now, together.
std::optional<RepeatClock::time_point> process_pass(RepeatClock::time_point now) {
  RepeatRegistry& r = registry();
  std::lock_guard pass(r.pass_mu);
  std::vector<RepeatedLine*> lines;
  {
    std::lock_guard lock(r.mu);
    lines = r.lines;
  }
  return RepeatedLine::flush_due(lines, r.window, now);
}

// Every line, bound and site: their counts due at `now`; returns when the next one falls due.
std::optional<RepeatClock::time_point> pass_all(RepeatClock::time_point now) {
  std::optional<RepeatClock::time_point> next = process_pass(now);
  each_live(&RepeatRegistry::bounds, [&](FloodBound& b) { earliest(next, b.flush_due(now)); });
  each_live(&RepeatRegistry::sites, [&](SiteLines& s) { earliest(next, s.flush_due(now)); });
  return next;
}

void repeat_timer_main() {
  RepeatRegistry& r = registry();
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
    // Under a test's clock the test drives the counts (flush_due_repeated_lines).
    std::optional<RepeatClock::time_point> next;
    if (g_repeat_clock.load(std::memory_order_relaxed) == nullptr) next = pass_all(RepeatClock::now());
    due.lock();
    if (next && (!r.next_due || *next < *r.next_due)) r.next_due = next;
  }
}

void flush_at_exit() {
  flush_repeated_lines();
  g_process_ending.store(true, std::memory_order_release);
}

// Caller holds due_mu.
void start_repeat_timer_locked(RepeatRegistry& r) noexcept {
  if (!r.exit_flush_registered) {
    // Registered at the first count, so it runs before the destructors of the statics that were
    // there by then (the outputs and sinks a count goes to), and writes the counts while they live.
    r.exit_flush_registered = std::atexit(flush_at_exit) == 0;
  }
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

// Wakes the timer thread (started on first use) for a count that falls due at `at`.
void schedule_repeat_flush(RepeatClock::time_point at) {
  RepeatRegistry& r = registry();
  std::lock_guard due(r.due_mu);
  start_repeat_timer_locked(r);
  if (!r.next_due || at < *r.next_due) {
    r.next_due = at;
    r.due_cv.notify_one();
  }
}

// The target of a count line of several conditions.
constexpr std::string_view kRepeatTarget = "reloadable_log::repeat";
// Conditions a count line of several conditions names, the busiest first.
constexpr std::size_t kQuotedTexts = 4;

// A text quoted in a count line: each of its lines up to its first line break, cut short.
constexpr std::size_t kQuotedTextBytes = 120;

std::string quote_text(std::string_view text) {
  std::string joined;
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t nul = std::min(text.find('\0', from), text.size());
    std::string_view line = text.substr(from, nul - from);
    line.remove_prefix(std::min(line.find_first_not_of('\n'), line.size()));
    if (from > 0) joined += " / ";
    joined.append(line.substr(0, line.find('\n')));
    from = nul + 1;
  }
  if (joined.size() <= kQuotedTextBytes) return fmt::format("\"{}\"", joined);
  std::size_t cut = kQuotedTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return fmt::format("\"{}...\"", std::string_view(joined).substr(0, cut));
}

// " (repeated 612 times in the last 60 s": a count line's suffix up to what it adds.
std::string repeat_head(std::uint64_t count, RepeatClock::duration span) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return fmt::format(" (repeated {} {} in the last {} {}", count, count == 1 ? "time" : "times",
                     ms >= 1000 ? (ms + 500) / 1000 : ms, ms >= 1000 ? "s" : "ms");
}

// "; of these, 12 lines of other texts, the latest "..."": what texts counted together add.
std::string others_part(std::uint64_t count, std::string_view latest) {
  return fmt::format("{} {} of other texts, the latest {}", count, count == 1 ? "line" : "lines", quote_text(latest));
}

// A text's form with its figures masked: each run of letters, digits and the marks inside figures
// ("_", ".", ":", "-") that holds a digit (a count, a time, an address, an ID in hex) reads as "#".
std::string shape_of(std::string_view text) {
  constexpr std::size_t kShapeBytes = 200;
  const auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
           c == ':' || c == '-';
  };
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < kShapeBytes;) {
    if (!alnum(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i;
    bool digit = false;
    for (; j < text.size() && alnum(text[j]); ++j) digit = digit || (text[j] >= '0' && text[j] <= '9');
    out.append(digit ? std::string_view("#") : text.substr(i, j - i));
    i = j;
  }
  return out;
}

using OwnedFields = std::vector<std::pair<std::string, FieldValue>>;

void own(OwnedFields& into, std::span<const Field> fields) {
  into.clear();
  for (const Field& f : fields) into.emplace_back(std::string(f.key), f.value);
}

// Emits each line of `text` (lines of a record are separated by NULs).
void emit_lines(Level level, std::string_view target, const char* file, int line, std::string_view text,
                std::span<const Field> fields) {
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t nul = std::min(text.find('\0', from), text.size());
    emit(level, target, file, line, text.substr(from, nul - from), fields);
    from = nul + 1;
  }
}

void emit_owned(Level level, std::string_view target, const char* file, int line, std::string_view text,
                const OwnedFields& owned) {
  std::vector<Field> fields;
  fields.reserve(owned.size());
  for (const auto& [key, value] : owned) fields.push_back(Field{key, value});
  emit_lines(level, target, file, line, text, fields);
}

}  // namespace

void set_repeat_clock(RepeatNow clock) {
  g_repeat_clock.store(clock, std::memory_order_relaxed);
  // What was said on the other clock says nothing on this one.
  forget_repeated_lines();
}

void flush_due_repeated_lines() { pass_all(repeat_now()); }

void start_repeat_timer() noexcept {
  RepeatRegistry& r = registry();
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
  return repeat_head(count, span) + ')';
}

// ---- A condition's line.

RepeatedLine::RepeatedLine() : new_conditions_(kNewConditionRate) {
  std::lock_guard lock(registry().mu);
  registry().lines.push_back(this);
}

RepeatedLine::RepeatedLine(std::chrono::milliseconds window, Now clock)
    : window_(std::max(window, std::chrono::milliseconds(1))), now_(clock), new_conditions_(kNewConditionRate, clock) {
  if (clock != nullptr) return;
  std::lock_guard lock(registry().mu);
  registry().lines.push_back(this);
}

RepeatedLine::~RepeatedLine() {
  if (now_ == nullptr) unregister(&RepeatRegistry::lines, this);
  if (g_process_ending.load(std::memory_order_acquire)) {
    forget();
  } else {
    flush_all();
  }
}

RepeatedLine::Clock::time_point RepeatedLine::clock_now() const { return now_ ? now_() : repeat_now(); }

std::uint64_t RepeatedLine::Entry::total() const noexcept {
  std::uint64_t n = 0;
  for (const Variant& v : variants) n += v.count;
  return n;
}

void RepeatedLine::count_line(Entry& e, Clock::time_point now, std::vector<Out>& out) {
  const Variant& latest = e.variants[e.latest];
  Level level = latest.level;
  std::vector<std::pair<std::string, std::uint64_t>> parts;
  std::string each;
  for (const Variant& v : e.variants) {
    if (v.count == 0) continue;
    level = std::max(level, v.level);
    parts.emplace_back(v.other ? others_part(v.count, v.text)
                               : fmt::format("{} {} {}", quote_text(v.text), v.count, v.count == 1 ? "time" : "times"),
                       v.count);
    each += (each.empty() ? "" : ", ") + parts.back().first;
  }
  const auto head = [&](std::uint64_t n) { return repeat_head(n, now - e.window_start); };
  // Each line of a record carries its count, so that none goes out without the others.
  std::string text;
  const auto add = [&text](std::string_view record, const std::string& suffix) {
    for (std::size_t from = 0; from <= record.size();) {
      const std::size_t nul = std::min(record.find('\0', from), record.size());
      if (!text.empty()) text.push_back('\0');
      text.append(record.substr(from, nul - from)).append(suffix);
      from = nul + 1;
    }
  };
  if (latest.text.find('\0') != std::string::npos) {
    // Records that take turns: each whole, with its own count (a quote of a report says too little).
    for (const Variant& v : e.variants) {
      if (v.count == 0) continue;
      add(v.text,
          v.other ? fmt::format("{}; of these, {} of other records)", head(v.count), v.count) : head(v.count) + ")");
    }
  } else {
    // Several texts: the count of each, so that states which take turns read as such.
    add(latest.text, head(e.total()) + (parts.size() > 1 || latest.other ? "; of these, " + each : "") + ")");
  }
  out.push_back(Out{level, latest.target, latest.file, latest.line, std::move(text), latest.fields, e.total(),
                    std::move(parts), e.window_start});
  for (Variant& v : e.variants) v.count = 0;
  std::erase_if(e.variants, [](const Variant& v) { return v.other; });
  e.latest = 0;
  e.window_start = now;
}

bool RepeatedLine::take(Entry& e, Level level, std::string_view target, const char* file, int line,
                        std::string_view same, std::string_view text, std::span<const Field> fields) {
  const auto update = [&](Variant& v) {
    v.text.assign(text);
    own(v.fields, fields);
    v.level = level;
    v.target.assign(target);
    v.file = file;
    v.line = line;
  };
  const auto count = [&](std::vector<Variant>::iterator v) {
    update(*v);
    // The first return after `normal` is news: written, not counted.
    if (e.ended && !e.returned_said) {
      e.returned_said = true;
      return true;
    }
    ++v->count;
    e.latest = static_cast<std::size_t>(v - e.variants.begin());
    return false;
  };
  auto it = std::ranges::find_if(e.variants, [same](const Variant& v) { return !v.other && v.same == same; });
  if (it != e.variants.end()) return count(it);
  // A text of a form new to the condition is news (another error, not another figure); in its first
  // window a condition also writes its first few texts as they come.
  std::string shape = same == text ? shape_of(same) : std::string(same);
  const bool new_form = std::ranges::find(e.shapes, shape) == e.shapes.end();
  if ((new_form && e.news > 0) || e.admit > 0) {
    if (e.admit > 0) --e.admit;
    if (new_form) {
      if (e.news > 0) --e.news;
      if (e.shapes.size() >= kRepeatShapes) e.shapes.erase(e.shapes.begin());
      e.shapes.push_back(std::move(shape));
    }
    if (static_cast<std::size_t>(std::ranges::count_if(e.variants, [](const Variant& v) { return !v.other; })) <
        kRepeatTexts) {
      // Before the texts counted together, which a count line names last.
      it = e.variants.insert(std::ranges::find_if(e.variants, &Variant::other), Variant{.same = std::string(same)});
      update(*it);
      if (e.total() > 0 && e.latest >= static_cast<std::size_t>(it - e.variants.begin())) ++e.latest;
    }
    return true;
  }
  it = std::ranges::find_if(e.variants, &Variant::other);
  if (it == e.variants.end()) it = e.variants.insert(it, Variant{.other = true});
  return count(it);
}

bool RepeatedLine::roll(Entry& e, Clock::time_point now, std::vector<Out>& out) const {
  if (e.total() == 0) return false;
  // A text that did not come back in the window that ended is forgotten (its form is remembered).
  const bool other = e.variants[e.latest].other;
  const std::string same = e.variants[e.latest].same;
  std::erase_if(e.variants, [](const Variant& v) { return v.count == 0; });
  e.latest = static_cast<std::size_t>(
      std::ranges::find_if(e.variants,
                           [&](const Variant& v) { return v.other == other && (other || v.same == same); }) -
      e.variants.begin());
  count_line(e, now, out);
  // The condition goes on: counted in a longer window; a text of a new form is still news in it.
  e.admit = 0;
  e.news = kRepeatTexts;
  resume(e, now);
  return true;
}

void RepeatedLine::resume(Entry& e, Clock::time_point now) const {
  e.window_length =
      std::min<Clock::duration>(e.window_length * 2, std::max<Clock::duration>(kMaxRepeatWindow, window()));
  e.window_start = now;
  e.window_end = now + e.window_length;
}

bool RepeatedLine::make_room() {
  auto gone = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->total() == 0 && (gone == entries_.end() || it->last_seen < gone->last_seen)) gone = it;
  }
  if (gone == entries_.end()) return false;
  entries_.erase(gone);
  return true;
}

void RepeatedLine::write(const std::vector<Out>& lines) {
  for (const Out& o : lines) emit_owned(o.level, o.target, o.file, o.line, o.text, o.fields);
}

void RepeatedLine::log(Level level, std::string_view target, const char* file, int line, std::string_view key,
                       std::string_view same, std::string_view text, std::span<const Field> fields) {
  if (level < Level::Info) {
    emit_lines(level, target, file, line, text, fields);
    return;
  }
  std::vector<Out> counts;
  bool write_now = false;
  bool past_bound = false;
  std::optional<Clock::time_point> flush_at;
  const auto now = clock_now();
  {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.total() == 0 && ended(e, now); });
    auto it = std::ranges::find_if(entries_, [key](const Entry& e) { return e.key == key; });
    if (it != entries_.end() && ended(*it, now)) {
      // It ended a while ago with its count still open (no timer closed its window): the count, then
      // this occurrence as the first of a new condition.
      count_line(*it, now, counts);
      entries_.erase(it);
      it = entries_.end();
    } else if (it != entries_.end() && now >= it->window_end && it->total() == 0) {
      // Gone for a window and back before it ended: counted on, in a longer window. (A window with
      // counts goes on until the program's pass ends it.)
      resume(*it, now);
    }
    if (it == entries_.end()) {
      // A key made from outside data cannot grow the line without bound, nor write at its pace.
      if (new_conditions_.take(false) && (entries_.size() < kMaxRepeatKeys || make_room())) {
        it = entries_.insert(entries_.end(), Entry{.key = std::string(key)});
        it->window_start = now;
        it->window_length = window();
        it->window_end = now + it->window_length;
      } else {
        past_bound = true;
      }
    }
    if (!past_bound) {
      const std::uint64_t before = it->total();
      it->last_seen = now;
      write_now = take(*it, level, target, file, line, same, text, fields);
      it->ended = false;
      if (before == 0 && it->total() > 0 && now_ == nullptr) flush_at = it->window_end;
    }
  }
  write(counts);
  if (past_bound) {
    std::string lines(text);
    std::ranges::replace(lines, '\0', '\n');
    new_conditions_.count(level, target, file, line, lines, fields);
  } else if (write_now) {
    emit_lines(level, target, file, line, text, fields);
  }
  if (flush_at) schedule_repeat_flush(*flush_at);
}

void RepeatedLine::normal(std::string_view key) { end(key); }

void RepeatedLine::normal() { end(std::nullopt); }

void RepeatedLine::end(std::optional<std::string_view> key) {
  std::vector<Out> counts;
  {
    std::lock_guard lock(mu_);
    for (Entry& e : entries_) {
      if (key && e.key != *key) continue;
      // The end of a condition is news once; a condition that keeps coming back (a flapping link) is
      // counted until its window ends, and a quiet spell ends it.
      e.ended = true;
      if (e.ended_said || e.total() == 0) continue;
      count_line(e, clock_now(), counts);
      e.ended_said = true;
    }
  }
  write(counts);
}

std::optional<RepeatedLine::Clock::time_point> RepeatedLine::roll_due(Clock::time_point now, std::vector<Out>& out) {
  std::optional<Clock::time_point> next;
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](Entry& e) {
    if (now >= e.window_end) roll(e, now, out);
    if (e.total() == 0) return ended(e, now);
    earliest(next, e.window_end);
    return false;
  });
  return next;
}

std::optional<RepeatedLine::Clock::time_point> RepeatedLine::flush_due(std::span<RepeatedLine* const> lines,
                                                                       CountWindow& window, Clock::time_point now) {
  if (window.open_until && now < *window.open_until) return window.open_until;
  std::vector<Out> counts;
  std::optional<Clock::time_point> next;
  Clock::duration first = kMaxRepeatWindow;
  for (RepeatedLine* line : lines) {
    earliest(next, line->roll_due(now, counts));
    first = std::min(first, line->window());
  }
  if (counts.empty()) {
    // A window without a count closes; the next count goes out when it falls due.
    if (window.open_until) window.quiet_since = *window.open_until;
    window.open_until.reset();
    return next;
  }
  // Counts that keep falling due (within a short quiet spell too, as a condition's) grow the window.
  if (!window.open_until &&
      (window.length == Clock::duration{} ||
       now - window.quiet_since >= std::max<Clock::duration>(2 * window.length, kRepeatRecall * first))) {
    window.length = first;
  }
  write_together(std::move(counts), now);
  window.length = std::min<Clock::duration>(2 * window.length, std::max<Clock::duration>(kMaxRepeatWindow, first));
  window.open_until = now + window.length;
  return window.open_until;
}

std::optional<RepeatedLine::Clock::time_point> RepeatedLine::flush_due(Clock::time_point now) {
  if (now_ == nullptr) return process_pass(now);
  RepeatedLine* self = this;
  std::optional<Clock::time_point> next = flush_due(std::span(&self, 1), own_window_, now);
  earliest(next, new_conditions_.flush_due(now));
  return next;
}

void RepeatedLine::write_together(std::vector<Out>&& counts, Clock::time_point now) {
  // Lines of a target with ">" go to an output of their own: never folded into the main log's line.
  const auto prefixed = [](const Out& o) { return o.target.starts_with('>'); };
  Level highest = Level::Info;
  std::vector<Out> together;
  std::vector<Out> alone;
  for (Out& o : counts) {
    if (!prefixed(o)) highest = std::max(highest, o.level);
    (prefixed(o) ? alone : together).push_back(std::move(o));
  }
  const bool one_line = together.size() > 1 && enabled(highest, kRepeatTarget) &&
                        std::ranges::all_of(together, [](const Out& o) { return enabled(o.level, o.target); });
  if (!one_line) {
    write(together);
    write(alone);
    return;
  }
  // The busiest conditions each named by its most repeated text, with that text's count; the rest
  // summed up.
  std::ranges::stable_sort(together, [](const Out& a, const Out& b) { return a.total > b.total; });
  std::uint64_t total = 0;
  Clock::time_point since = together.front().since;
  std::size_t texts = 0;
  for (const Out& o : together) {
    total += o.total;
    since = std::min(since, o.since);
    texts += o.parts.size();
  }
  std::string line =
      fmt::format("{} conditions went on{}; of these, ", together.size(), repeat_head(total, now - since));
  std::uint64_t quoted = 0;
  for (std::size_t k = 0; k < std::min(together.size(), kQuotedTexts); ++k) {
    const auto& [text, count] =
        *std::ranges::max_element(together[k].parts, {}, [](const auto& p) { return p.second; });
    line += (k > 0 ? ", " : "") + text;
    quoted += count;
  }
  const std::size_t named = std::min(together.size(), kQuotedTexts);
  if (texts > named) {
    fmt::format_to(std::back_inserter(line), " and {} more texts {} {}", texts - named, total - quoted,
                   total - quoted == 1 ? "time" : "times");
  }
  line += ')';
  emit(highest, kRepeatTarget, together.front().file, together.front().line, line);
  write(alone);
}

void RepeatedLine::flush_all() {
  std::vector<Out> counts;
  {
    std::lock_guard lock(mu_);
    own_window_ = {};
    const auto now = clock_now();
    for (Entry& e : entries_) {
      if (e.total() > 0) count_line(e, now, counts);
    }
    entries_.clear();
  }
  write(counts);
  new_conditions_.flush_all();
}

void RepeatedLine::forget() {
  {
    std::lock_guard lock(mu_);
    entries_.clear();
    own_window_ = {};
  }
  new_conditions_.forget();
}

std::size_t RepeatedLine::remembered() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void flush_repeated_lines() {
  each_live(&RepeatRegistry::lines, [](RepeatedLine& line) { line.flush_all(); });
  each_live(&RepeatRegistry::bounds, [](FloodBound& bound) { bound.flush_all(); });
  each_live(&RepeatRegistry::sites, [](SiteLines& site) { site.flush_all(); });
  std::lock_guard pass(registry().pass_mu);
  registry().window = {};
}

void forget_repeated_lines() {
  each_live(&RepeatRegistry::lines, [](RepeatedLine& line) { line.forget(); });
  each_live(&RepeatRegistry::bounds, [](FloodBound& bound) { bound.forget(); });
  each_live(&RepeatRegistry::sites, [](SiteLines& site) { site.forget(); });
  std::lock_guard pass(registry().pass_mu);
  registry().window = {};
}

// ---- The flood bound.

namespace {
// A flood is over once no line of its site has been past the bound this long.
constexpr std::chrono::seconds kFloodQuiet{10};
// The longest span of a flood's count line while the flood goes on.
constexpr std::chrono::seconds kFloodCountSpan{60};

RepeatClock::rep refill_ticks(const FloodRate& rate) {
  return std::chrono::duration_cast<RepeatClock::duration>(std::chrono::duration<double>(60.0 / rate.per_minute))
      .count();
}
}  // namespace

FloodBound::FloodBound(FloodRate rate, Now clock)
    : rate_(rate),
      interval_(refill_ticks(rate)),
      tolerance_(interval_ * (static_cast<Clock::rep>(rate.burst) - 1)),
      now_(clock) {
  if (clock != nullptr) return;
  std::lock_guard lock(registry().mu);
  registry().bounds.push_back(this);
}

FloodBound::~FloodBound() {
  if (now_ == nullptr) unregister(&RepeatRegistry::bounds, this);
  if (!g_process_ending.load(std::memory_order_acquire)) flush_all();
}

FloodBound::Clock::time_point FloodBound::coarse_now() noexcept { return repeat_now(); }

std::optional<FloodBound::Counted> FloodBound::due(Clock::time_point now) {
  // Due once no line has been past the bound for a while, or a minute into a flood that goes on.
  if (!counted_ || (now - counted_->last < kFloodQuiet && now - counted_->since < kFloodCountSpan)) return std::nullopt;
  std::optional<Counted> out = std::move(counted_);
  counted_.reset();
  out->seen += written_held_.exchange(0, std::memory_order_relaxed);
  holding_.store(false, std::memory_order_relaxed);
  return out;
}

bool FloodBound::take(bool write_held) {
  const auto now = clock_now();
  if (write_held && holding_.load(std::memory_order_relaxed)) {
    std::optional<Counted> count;
    {
      std::lock_guard lock(mu_);
      count = due(now);
    }
    if (count) write(*count, now);
  }
  const Clock::rep n = now.time_since_epoch().count();
  Clock::rep until = empty_until_.load(std::memory_order_relaxed);
  for (;;) {
    const Clock::rep from = std::max(until, n);
    if (from - n > tolerance_) return false;
    if (empty_until_.compare_exchange_weak(until, from + interval_, std::memory_order_relaxed)) break;
  }
  if (holding_.load(std::memory_order_relaxed)) written_held_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void FloodBound::count(Level level, std::string_view target, const char* file, int line, std::string_view text,
                       std::span<const Field> fields) {
  const auto now = clock_now();
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!counted_) {
      counted_.emplace();
      counted_->since = now;
      counted_->latest.assign(text);
      first = true;
      written_held_.store(0, std::memory_order_relaxed);
      holding_.store(true, std::memory_order_relaxed);
    } else if (counted_->one_text && counted_->latest != text) {
      counted_->one_text = false;
    }
    Counted& c = *counted_;
    c.level = std::max(c.level, level);
    c.target.assign(target);
    c.file = file;
    c.line = line;
    c.latest.assign(text);
    c.last = now;
    own(c.fields, fields);
    ++c.count;
    ++c.seen;
  }
  if (first && now_ == nullptr) schedule_repeat_flush(now + kFloodQuiet);
}

std::optional<FloodBound::Clock::time_point> FloodBound::flush_due(Clock::time_point now) {
  std::optional<Counted> count;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(mu_);
    count = due(now);
    if (counted_) next = std::min(counted_->last + kFloodQuiet, counted_->since + kFloodCountSpan);
  }
  if (count) write(*count, now);
  return next;
}

void FloodBound::flush_all() {
  std::optional<Counted> count;
  {
    std::lock_guard lock(mu_);
    count = std::move(counted_);
    counted_.reset();
    holding_.store(false, std::memory_order_relaxed);
    if (count) count->seen += written_held_.exchange(0, std::memory_order_relaxed);
  }
  if (count) write(*count, clock_now());
}

void FloodBound::forget() {
  std::lock_guard lock(mu_);
  counted_.reset();
  holding_.store(false, std::memory_order_relaxed);
  empty_until_.store(std::numeric_limits<Clock::rep>::min(), std::memory_order_relaxed);
}

void FloodBound::write(const Counted& c, Clock::time_point now) const {
  const auto span = now - c.since;
  // The rate is said only of a span that passed it.
  const double minutes = std::chrono::duration<double>(span).count() / 60.0;
  const bool past = minutes > 0 && static_cast<double>(c.seen) / minutes > rate_.per_minute;
  std::string message = c.latest + repeat_head(c.count, span);
  if (past) fmt::format_to(std::back_inserter(message), "; more than {} a minute", rate_.per_minute);
  if (!c.one_text) message += "; of these, " + others_part(c.count, c.latest);
  message += ')';
  emit_owned(c.level, c.target, c.file, c.line, message, c.fields);
}

SiteLines& Site::lines() {
  SiteLines* lines = lines_.load(std::memory_order_acquire);
  if (lines != nullptr) return *lines;
  // Never deleted: the timer thread and the final flush may reach it until the process ends.
  auto* made = new SiteLines();
  if (lines_.compare_exchange_strong(lines, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *lines;
}

void vemit_site(Site& site, Level level, std::string_view target, const char* file, int line, fmt::string_view format,
                fmt::format_args args, std::span<const Field> fields) {
  if (level < Level::Info) {
    vemit(level, target, file, line, format, args, fields);
    return;
  }
  // Formatted once: the text decides, and is what is written.
  fmt::memory_buffer text;
  fmt::vformat_to(fmt::appender(text), format, args);
  site.lines().log(level, target, file, line, std::string_view(text.data(), text.size()), fields);
}

// ---- What a site said lately.

namespace {
// What a site compares: the text, its level and its fields (a field names an identity, such as the
// channel a subscription was confirmed for, that the text leaves out).
std::uint64_t text_hash(Level level, std::string_view text, std::span<const Field> fields) noexcept {
  const auto mix = [](std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x100000001B3ULL + 0x9E3779B97F4A7C15ULL; };
  std::uint64_t h = mix(std::hash<std::string_view>{}(text), static_cast<std::uint64_t>(level));
  for (const Field& f : fields) {
    h = mix(h, std::hash<std::string_view>{}(f.key));
    h = mix(h, f.value.index());
    h = mix(h, std::visit([](const auto& v) -> std::uint64_t { return std::hash<std::decay_t<decltype(v)>>{}(v); },
                          f.value));
  }
  return h;
}
}  // namespace

SiteLines::SiteLines() {
  std::lock_guard lock(registry().mu);
  registry().sites.push_back(this);
}

SiteLines::~SiteLines() {
  unregister(&RepeatRegistry::sites, this);
  if (!g_process_ending.load(std::memory_order_acquire)) flush_all();
}

std::uint64_t SiteLines::Count::total() const noexcept {
  std::uint64_t n = 0;
  for (const Counted& c : texts) n += c.count;
  return n;
}

bool SiteLines::take_token(Clock::time_point now) {
  if (refilled_) {
    const double minutes = std::chrono::duration<double>(now - *refilled_).count() / 60.0;
    tokens_ = std::min(kNewTextRate.burst, tokens_ + std::max(0.0, minutes) * kNewTextRate.per_minute);
  }
  refilled_ = now;
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

std::optional<SiteLines::Count> SiteLines::take_count(Clock::time_point now, bool due) {
  if (!count_) return std::nullopt;
  const bool stopped = now - count_->last >= kRepeatSpan;
  if (!due && !stopped && now < count_->window_end) return std::nullopt;
  std::optional<Count> out = std::move(count_);
  count_.reset();
  // Repeats that go on are counted in a longer window; once they stopped, the next starts short.
  window_ = stopped ? Clock::duration{} : std::min<Clock::duration>(2 * window_, kMaxRepeatWindow);
  return out;
}

void SiteLines::log(Level level, std::string_view target, const char* file, int line, std::string_view text,
                    std::span<const Field> fields) {
  const auto now = repeat_now();
  const std::uint64_t hash = text_hash(level, text, fields);
  std::optional<Count> before;  // a count to write before this line
  bool write_now = false;
  bool first_count = false;
  {
    std::lock_guard lock(mu_);
    // Due already, with no timer to close it: it goes first.
    before = take_count(now, false);
    auto said = std::ranges::find_if(said_, [hash](const Said& s) { return s.hash == hash; });
    const bool repeat = said != said_.end() && now >= said->at && now - said->at < kRepeatSpan;
    // A new text passes the site's bucket; past it (a site that keeps saying new texts) it is held
    // back and counted.
    write_now = !repeat && take_token(now);
    if (said != said_.end()) {
      said->at = now;
    } else {
      std::erase_if(said_, [now](const Said& s) { return now - s.at >= kRepeatSpan; });
      if (said_.size() >= kSiteTexts) said_.erase(std::ranges::min_element(said_, {}, &Said::at));
      said_.push_back(Said{hash, now});
    }
    if (write_now) {
      // The open count goes first, so that the site's latest line is what it said last.
      if (!before) before = take_count(now, true);
      window_ = {};
    } else {
      if (!count_) {
        if (window_ == Clock::duration{}) window_ = repeat_window();
        count_ = Count{};
        count_->since = now;
        count_->window_end = now + window_;
        first_count = true;
      }
      Count& c = *count_;
      c.level = std::max(c.level, level);
      c.target.assign(target);
      c.file = file;
      c.line = line;
      c.last = now;
      own(c.fields, fields);
      auto it = std::ranges::find_if(c.texts, [&](const Counted& t) { return !t.other && t.hash == hash; });
      if (it == c.texts.end()) {
        const bool room = repeat && std::ranges::count_if(c.texts, [](const Counted& t) { return !t.other; }) <
                                        static_cast<std::ptrdiff_t>(kCountTexts);
        it = room ? c.texts.insert(std::ranges::find_if(c.texts, &Counted::other), Counted{.hash = hash})
                  : std::ranges::find_if(c.texts, &Counted::other);
        if (it == c.texts.end()) it = c.texts.insert(it, Counted{.other = true});
      }
      it->text.assign(text);
      ++it->count;
      c.latest = static_cast<std::size_t>(it - c.texts.begin());
    }
  }
  if (before) write(*before, now);
  if (write_now) emit(level, target, file, line, text, fields);
  if (first_count && g_repeat_clock.load(std::memory_order_relaxed) == nullptr) schedule_repeat_flush(now + kRepeatSpan);
}

std::optional<SiteLines::Clock::time_point> SiteLines::flush_due(Clock::time_point now) {
  std::optional<Count> count;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(mu_);
    count = take_count(now, false);
    if (count_) next = std::min(count_->last + kRepeatSpan, count_->window_end);
  }
  if (count) write(*count, now);
  return next;
}

void SiteLines::flush_all() {
  std::optional<Count> count;
  {
    std::lock_guard lock(mu_);
    count = take_count(repeat_now(), true);
    window_ = {};
  }
  if (count) write(*count, repeat_now());
}

void SiteLines::forget() {
  std::lock_guard lock(mu_);
  said_.clear();
  count_.reset();
  window_ = {};
  tokens_ = kNewTextRate.burst;
  refilled_.reset();
}

std::size_t SiteLines::remembered() {
  std::lock_guard lock(mu_);
  return said_.size();
}

void SiteLines::write(const Count& c, Clock::time_point now) {
  // "<latest text> (repeated N times in the last S s)", and the count of each text where it names
  // several, so that texts which take turns read as such.
  const Counted& latest = c.texts[c.latest];
  std::string each;
  std::size_t parts = 0;
  for (const Counted& t : c.texts) {
    if (t.count == 0) continue;
    ++parts;
    each += each.empty() ? "" : ", ";
    each += t.other ? others_part(t.count, t.text)
                    : fmt::format("{} {} {}", quote_text(t.text), t.count, t.count == 1 ? "time" : "times");
  }
  std::string message = latest.text + repeat_head(c.total(), now - c.since);
  if (parts > 1 || latest.other) message += "; of these, " + each;
  message += ')';
  emit_owned(c.level, c.target, c.file, c.line, message, c.fields);
}

// ---- The forms of the macros.

namespace detail {

void vlog_repeat(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                 std::optional<std::string_view> key, std::string_view same, fmt::string_view format,
                 fmt::format_args args) {
  fmt::memory_buffer text;
  fmt::vformat_to(fmt::appender(text), format, args);
  const std::string_view view(text.data(), text.size());
  if (key) {
    line.log(level, target, file, lineno, *key, same, view);
    return;
  }
  // The statement (its source location) is the condition.
  char site[sizeof file + sizeof lineno];
  std::memcpy(site, &file, sizeof file);
  std::memcpy(site + sizeof file, &lineno, sizeof lineno);
  line.log(level, target, file, lineno, std::string_view(site, sizeof site), view, view);
}

void log_repeat_lines(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                      std::initializer_list<std::string_view> texts) {
  // A line may hold line breaks (a report does); no text line holds a NUL.
  std::string joined;
  for (std::string_view text : texts) {
    if (!joined.empty()) joined.push_back('\0');
    joined.append(text);
  }
  line.log(level, target, file, lineno, {}, joined, joined);
}

void log_forward(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                 std::string_view text) {
  // Texts that differ only in figures are one condition, counted; each level apart.
  std::string key = shape_of(text);
  key.push_back('\0');
  key.push_back(static_cast<char>(level));
  line.log(level, target, file, lineno, key, text, text);
}

}  // namespace detail

}  // namespace vardel::log
