#include "reloadable_log/repeat.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ranges>
#include <system_error>
#include <thread>

#include <time.h>

namespace vardel::log {

struct RepeatCounts::Held {
  RepeatedLine* line;  // null for a line of several conditions
  RepeatedLine::Summary summary;
};

namespace {

using RepeatClock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_repeat_window_ms{kDefaultRepeatWindow.count()};

// Every live RepeatedLine, and the one timer thread that writes the counts of ended windows. Never
// destroyed: a line in a static of another library may outlive this file's statics.
struct RepeatRegistry {
  std::mutex due_mu;
  std::condition_variable due_cv;
  std::optional<RepeatClock::time_point> next_due;  // guarded by due_mu
  bool timer_started = false;                       // guarded by due_mu
  bool exit_flush_registered = false;               // guarded by due_mu
};

// Set once the exit handler has written the open counts: a line in a static of a library that
// outlives the program's own statics (an event sink among them) must not write from its destructor.
std::atomic<bool> g_process_ending{false};

// The counts of the plain sites' flood bounds (defined with them below).
void flush_due_bounds(RepeatClock::time_point now, std::optional<RepeatClock::time_point>& next);
void flush_flood_bounds();
void forget_flood_bounds();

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
    std::optional<RepeatClock::time_point> next = RepeatCounts::process().flush_due(RepeatClock::now());
    flush_due_bounds(RepeatClock::now(), next);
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
    // Registered at the first repeat, so it runs before the destructors of the statics that were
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

RepeatedLine::RepeatedLine() : window_(std::nullopt), counts_(&RepeatCounts::process()) { counts_->attach(this); }

RepeatedLine::RepeatedLine(std::chrono::milliseconds window)
    : window_(std::max(window, std::chrono::milliseconds(1))), counts_(&RepeatCounts::process()) {
  counts_->attach(this);
}

RepeatedLine::RepeatedLine(std::chrono::milliseconds window, Now clock)
    : window_(std::max(window, std::chrono::milliseconds(1))),
      now_(clock),
      own_counts_(std::make_unique<RepeatCounts>(*window_, clock)),
      counts_(own_counts_.get()) {
  counts_->attach(this);
}

RepeatedLine::RepeatedLine(std::chrono::milliseconds window, Now clock, RepeatCounts& counts)
    : window_(std::max(window, std::chrono::milliseconds(1))), now_(clock), counts_(&counts) {
  counts_->attach(this);
}

RepeatedLine::~RepeatedLine() {
  counts_->detach(this);
  if (g_process_ending.load(std::memory_order_acquire)) {
    forget();
  } else {
    flush_all();
  }
}

RepeatedLine::Clock::duration RepeatedLine::window() const noexcept { return window_ ? *window_ : repeat_window(); }

std::uint64_t RepeatedLine::Entry::total() const noexcept {
  std::uint64_t n = others ? others->count : 0;
  for (const Variant& v : variants) n += v.count;
  return n;
}

namespace {

// A text quoted in a count line: its first line, cut short.
constexpr std::size_t kQuotedTextBytes = 120;

std::string quoted(const std::vector<std::string>& texts) {
  std::string joined;  // a record's lines, each up to its first line break
  for (const std::string& line : texts) {
    if (!joined.empty()) joined += " / ";
    std::string_view text = line;
    text.remove_prefix(std::min(text.find_first_not_of('\n'), text.size()));
    joined.append(text.substr(0, text.find('\n')));
  }
  std::string_view text = joined;
  if (text.size() <= kQuotedTextBytes) return fmt::format("\"{}\"", text);
  std::size_t cut = kQuotedTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return fmt::format("\"{}...\"", text.substr(0, cut));
}

// " (repeated 612 times in the last 60 s": a count line's suffix up to what it adds.
std::string repeat_head(std::uint64_t count, std::chrono::steady_clock::duration span) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return fmt::format(" (repeated {} {} in the last {} {}", count, count == 1 ? "time" : "times",
                     ms >= 1000 ? (ms + 500) / 1000 : ms, ms >= 1000 ? "s" : "ms");
}

}  // namespace

std::string repeat_suffix(std::uint64_t count, std::chrono::steady_clock::duration span) {
  return repeat_head(count, span) + ')';
}

// A text's form with its figures masked: each run of letters, digits and the marks inside figures
// ("_", ".", ":", "-") that holds a digit (a count, a time, an address, an ID in hex) reads as "#".
// Two texts of one form differ only in their figures.
namespace {
std::string shape_of(std::string_view text) {
  constexpr std::size_t kShapeBytes = 200;
  std::string out;
  const auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
           c == ':' || c == '-';
  };
  std::size_t i = 0;
  while (i < text.size() && out.size() < kShapeBytes) {
    if (!alnum(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i;
    bool digit = false;
    for (; j < text.size() && alnum(text[j]); ++j) digit = digit || (text[j] >= '0' && text[j] <= '9');
    if (digit) {
      out.push_back('#');
    } else {
      out.append(text.substr(i, j - i));
    }
    i = j;
  }
  return out;
}
}  // namespace

std::string RepeatedLine::form_of(const Entry& e, std::string_view same, std::span<const std::string_view> texts) {
  const bool plain = !e.record && texts.size() == 1 && texts.front() == same;
  return plain ? shape_of(same) : std::string(same);
}

RepeatedLine::Summary RepeatedLine::summary_of(const Entry& e) {
  const Variant& latest = e.latest_other ? *e.others : e.variants[e.latest];
  Summary summary{latest.level, latest.target, latest.file, latest.line, latest.texts, latest.fields};
  for (const Variant& v : e.variants) {
    if (v.count == 0) continue;
    summary.level = std::max(summary.level, v.level);
    summary.parts.push_back(Part{v.texts, v.count, false});
  }
  if (e.others) {
    summary.level = std::max(summary.level, e.others->level);
    summary.parts.push_back(Part{e.others->texts, e.others->count, true});
  }
  summary.record = e.record;
  summary.since = e.window_start;
  summary.key = e.key;
  return summary;
}

std::vector<std::string> RepeatedLine::messages_of(const Summary& s, Clock::time_point now) {
  if (s.parts.empty()) return s.latest;  // a count line of several conditions, made as it goes out
  std::uint64_t total = 0;
  for (const Part& p : s.parts) total += p.count;
  const auto head = [&](std::uint64_t n) { return repeat_head(n, now - s.since); };
  std::vector<std::string> out;
  if (s.record) {
    // Records that take turns: each whole, with its own count, so that no line of one goes out
    // without the others and the count reads against the record it belongs to.
    for (const Part& p : s.parts) {
      const std::string suffix =
          p.other ? fmt::format("{}; of these, {} of other records)", head(p.count), p.count) : head(p.count) + ")";
      for (const std::string& text : p.texts) out.push_back(text + suffix);
    }
    return out;
  }
  std::string suffix = head(total);
  if (s.parts.size() > 1 || (s.parts.size() == 1 && s.parts.front().other)) {
    // Several texts: the count of each, so that states which take turns read as such.
    suffix += "; of these,";
    const char* sep = " ";
    for (const Part& p : s.parts) {
      if (p.other) {
        fmt::format_to(std::back_inserter(suffix), "{}{} {} of other texts, the latest {}", sep, p.count,
                       p.count == 1 ? "line" : "lines", quoted(p.texts));
      } else {
        fmt::format_to(std::back_inserter(suffix), "{}{} {} {}", sep, quoted(p.texts), p.count,
                       p.count == 1 ? "time" : "times");
      }
      sep = ", ";
    }
  }
  suffix += ')';
  for (const std::string& text : s.latest) out.push_back(text + suffix);
  return out;
}

RepeatedLine::OwnedFields RepeatedLine::own(std::span<const Field> fields) {
  OwnedFields out;
  out.reserve(fields.size());
  for (const Field& f : fields) out.push_back(OwnedField{std::string(f.key), f.value});
  return out;
}

void RepeatedLine::emit_summary(const Summary& s, Clock::time_point now) {
  std::vector<Field> fields;
  fields.reserve(s.fields.size());
  for (const OwnedField& f : s.fields) fields.push_back(Field{f.key, f.value});
  for (const std::string& message : messages_of(s, now)) emit(s.level, s.target, s.file, s.line, message, fields);
}

void RepeatedLine::write(const std::vector<Summary>& lines) const {
  const auto now = clock_now();
  for (const Summary& s : lines) emit_summary(s, now);
}

RepeatedLine::Entry RepeatedLine::fresh(std::string_view key, Clock::time_point now) const {
  Entry e;
  e.key.assign(key);
  e.window_start = now;
  e.window_length = window();
  e.window_end = now + e.window_length;
  e.last_seen = now;
  return e;
}

bool RepeatedLine::take(Entry& e, bool spill, Level level, std::string_view target, const char* file, int line,
                        std::string_view same, std::span<const std::string_view> texts,
                        std::span<const Field> fields) {
  const auto update = [&](Variant& v) {
    v.texts.resize(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) v.texts[i].assign(texts[i]);
    if (!fields.empty() || !v.fields.empty()) v.fields = own(fields);
    v.level = level;
    if (v.target != target) v.target.assign(target);
    v.file = file;
    v.line = line;
  };
  if (!spill) {
    const auto it = std::find_if(e.variants.begin(), e.variants.end(), [same](const Variant& v) { return v.same == same; });
    if (it != e.variants.end()) {
      update(*it);
      ++it->count;
      e.latest = static_cast<std::size_t>(it - e.variants.begin());
      e.latest_other = false;
      return false;
    }
    // A text of a form new to the condition is news (another error, not another figure); a record
    // (a report of a state) is news as a whole in its first window, and so is what a keyed line
    // names as what must stay equal (a status).
    // In its first window a condition also writes its first few texts as they come.
    std::string shape = form_of(e, same, texts);
    const bool new_form = std::ranges::find(e.shapes, shape) == e.shapes.end();
    if ((new_form && e.news > 0) || e.admit > 0) {
      if (e.admit > 0) --e.admit;
      if (new_form) {
        if (e.news > 0) --e.news;
        if (e.shapes.size() >= kRepeatShapes) e.shapes.erase(e.shapes.begin());
        e.shapes.push_back(std::move(shape));
      }
      if (e.variants.size() < kRepeatTexts) {
        Variant& v = e.variants.emplace_back();
        v.same.assign(same);
        update(v);
      }
      return true;
    }
  }
  if (!e.others) e.others = Variant{};
  update(*e.others);
  ++e.others->count;
  e.latest_other = true;
  return false;
}

void RepeatedLine::clear_counts(Entry& e) {
  for (Variant& v : e.variants) v.count = 0;
  e.others.reset();
  e.latest = 0;
  e.latest_other = false;
}

void RepeatedLine::uncount(Entry& e) {
  Variant& v = e.latest_other ? *e.others : e.variants[e.latest];
  --v.count;
  if (v.count > 0) return;
  if (e.latest_other) e.others.reset();
  // The latest of what is still counted stands for the condition in its count line.
  e.latest_other = e.others.has_value();
  e.latest = 0;
  for (std::size_t i = 0; i < e.variants.size(); ++i) {
    if (e.variants[i].count > 0) e.latest = i;
  }
}

bool RepeatedLine::roll(Entry& e, Clock::time_point now, std::vector<Summary>& out) const {
  if (e.total() == 0) return false;
  out.push_back(summary_of(e));
  // The condition goes on: counting goes on in a longer window, without writing its texts again.
  // A text that did not come back in the window that ended is forgotten (its form is remembered).
  std::erase_if(e.variants, [](const Variant& v) { return v.count == 0; });
  clear_counts(e);
  // A text of a new form is still news in the next window. A record is a report of a state that a
  // fault repeats (a diagnostic report each cycle): while the fault goes on, a new version of it is
  // counted and quoted in its count line, so that a lasting fault's cycles (a modem rebooted every
  // few minutes) do not write its report again.
  e.admit = 0;
  e.news = e.record ? 0 : kRepeatTexts;
  resume(e, now);
  return true;
}

void RepeatedLine::resume(Entry& e, Clock::time_point now) const {
  e.window_length = std::min<Clock::duration>(e.window_length * 2, longest());
  e.window_start = now;
  e.window_end = now + e.window_length;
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
  std::vector<Summary> counts;  // written at once: the last count of a condition that has ended
  std::vector<Summary> rolled;  // of windows that ended: the program's to write
  bool write_now = false;
  std::optional<Clock::time_point> flush_at;
  const auto now = clock_now();
  {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.total() == 0 && ended(e, now); });
    auto it = std::find_if(entries_.begin(), entries_.end(), [key](const Entry& e) { return e.key == key; });
    if (it != entries_.end() && ended(*it, now)) {
      // It ended a while ago and its count is still open (no timer closed its window): the count,
      // then this occurrence as worded in a first window.
      counts.push_back(summary_of(*it));
      entries_.erase(it);
      it = entries_.end();
    } else if (it != entries_.end() && now >= it->window_end && !roll(*it, now, rolled)) {
      // (Else the window ended and the timer had not closed it yet, as when a flood outruns the
      // timer thread: closed as the timer would, so that a condition that never ends still costs one
      // line a window.) Nothing was counted in it: the condition was gone and is back before it
      // ended, so it is counted on, in a longer window.
      resume(*it, now);
    }
    Entry* e = nullptr;
    bool spill = false;
    if (it != entries_.end()) {
      e = &*it;
    } else {
      if (spill_ && spill_quiet(*spill_, now)) {
        if (spill_->total() > 0) counts.push_back(summary_of(*spill_));
        spill_.reset();
      } else if (spill_ && now >= spill_->window_end && !roll(*spill_, now, rolled)) {
        spill_.reset();
      }
      // While conditions past the bound go on, new ones join them, though older ones have ended
      // meanwhile: a line whose keys come from outside costs count lines while they keep coming.
      if (may_begin(now, spill_.has_value()) && (entries_.size() < kMaxRepeatKeys || make_room())) {
        e = &entries_.emplace_back(fresh(key, now));
      } else {
        // More conditions than a line follows: the rest are one condition of the line.
        if (!spill_) spill_ = fresh({}, now);
        e = &*spill_;
        spill = true;
      }
    }
    const std::uint64_t before = e->total();
    e->last_seen = now;
    e->record = e->record || texts.size() > 1;
    write_now = take(*e, spill, level, target, file, line, same, texts, fields);
    if (e->ended && !write_now && !e->returned_said) {
      // The first return after the end is news as well: written, not counted.
      uncount(*e);
      write_now = true;
      e->returned_said = true;
    }
    e->ended = false;
    if (before == 0 && e->total() > 0 && now_ == nullptr) flush_at = e->window_end;
  }
  write(counts);
  if (!rolled.empty()) hand(std::move(rolled), now);
  if (write_now) write_texts();
  if (flush_at) schedule_repeat_flush(*flush_at);
}

void RepeatedLine::merge(Summary& into, Summary&& from) {
  for (Part& p : from.parts) {
    const auto it = std::ranges::find_if(
        into.parts, [&](const Part& q) { return q.other == p.other && (p.other || q.texts == p.texts); });
    if (it == into.parts.end()) {
      into.parts.push_back(std::move(p));
    } else {
      it->count += p.count;
      if (p.other) it->texts = std::move(p.texts);  // the latest
    }
  }
  into.level = std::max(into.level, from.level);
  into.since = std::min(into.since, from.since);
  into.record = into.record || from.record;
  into.latest = std::move(from.latest);
  into.fields = std::move(from.fields);
  into.file = from.file;
  into.line = from.line;
}

void RepeatedLine::absorb(Summary& s, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == s.key; });
  Entry* e = it != entries_.end() ? &*it : (spill_ && spill_->key == s.key ? &*spill_ : nullptr);
  if (e == nullptr) return;
  if (e->total() > 0) {
    merge(s, summary_of(*e));
    clear_counts(*e);
  }
  e->window_start = now;
}

void RepeatedLine::hand(std::vector<Summary>&& due, Clock::time_point now) {
  std::vector<RepeatCounts::Held> held;
  held.reserve(due.size());
  for (Summary& s : due) held.push_back(RepeatCounts::Held{this, std::move(s)});
  counts_->add(std::move(held), now);
}

bool RepeatedLine::may_begin(Clock::time_point now, bool spilling) {
  if (!latest_new_ || now - *latest_new_ >= begun_window_) {
    // The first new condition, or the first after a spell as long as the bound's window without one.
    begun_window_ = window();
    begun_since_ = now;
    begun_ = 0;
  } else if (now - begun_since_ >= begun_window_) {
    // New conditions keep coming: the next window of the bound is twice as long, with no more in it.
    begun_window_ = std::min<Clock::duration>(begun_window_ * 2, longest());
    begun_since_ = now;
    begun_ = 0;
  }
  latest_new_ = now;
  if (spilling) return false;
  // The bound of a first window, in step with the window's growth (at least one).
  const auto steps = std::max<std::int64_t>(begun_window_ / window(), 1);
  const std::size_t bound = std::max<std::size_t>(kMaxRepeatKeys / static_cast<std::size_t>(steps), 1);
  if (begun_ >= bound) return false;
  ++begun_;
  return true;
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

void RepeatedLine::normal(std::string_view key) {
  std::vector<Summary> counts;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [key](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) return;
    // The end of a condition is news once; a condition that keeps coming back (a flapping link) is
    // counted until its window ends, and a quiet spell ends it.
    it->ended = true;
    if (it->ended_said || it->total() == 0) return;
    counts.push_back(summary_of(*it));
    it->ended_said = true;
    clear_counts(*it);
  }
  write(counts);
}

void RepeatedLine::normal() {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) keys.push_back(e.key);
  }
  for (const std::string& key : keys) normal(key);
}

void RepeatedLine::flush_all() {
  // The counts its program holds for it first: they are the older.
  std::vector<RepeatCounts::Held> held;
  counts_->release(this, held);
  // One line for a condition: what was held for it and what it counted since.
  std::vector<Summary> counts;
  const auto add = [&](Summary&& s) {
    const auto it = std::ranges::find_if(counts, [&](const Summary& c) { return c.key == s.key; });
    if (it == counts.end()) {
      counts.push_back(std::move(s));
    } else {
      merge(*it, std::move(s));
    }
  };
  for (RepeatCounts::Held& h : held) add(std::move(h.summary));
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e.total() > 0) add(summary_of(e));
    }
    if (spill_ && spill_->total() > 0) counts.push_back(summary_of(*spill_));
    entries_.clear();
    spill_.reset();
    begun_ = 0;
    latest_new_.reset();
  }
  write(counts);
}

void RepeatedLine::forget() {
  std::lock_guard lock(mu_);
  entries_.clear();
  spill_.reset();
  begun_ = 0;
  latest_new_.reset();
}

std::size_t RepeatedLine::remembered() {
  std::lock_guard lock(mu_);
  return entries_.size() + (spill_ ? 1 : 0);
}

std::optional<RepeatedLine::Clock::time_point> RepeatedLine::flush_due(Clock::time_point now) {
  return counts_->flush_due(now);
}

std::optional<RepeatedLine::Clock::time_point> RepeatedLine::roll_due(Clock::time_point now,
                                                                      std::vector<Summary>& out) {
  std::optional<Clock::time_point> next;
  std::lock_guard lock(mu_);
  const auto due = [&](Entry& e, bool spill) {
    // Returns false when the condition is over. A condition gone for a window is remembered until
    // it ends; the conditions past the bound are over with a window without one.
    if (now >= e.window_end && !roll(e, now, out) && spill) return false;
    if (e.total() == 0 && (spill ? spill_quiet(e, now) : ended(e, now))) return false;
    if (e.total() > 0 && (!next || e.window_end < *next)) next = e.window_end;
    return true;
  };
  std::erase_if(entries_, [&](Entry& e) { return !due(e, false); });
  if (spill_ && !due(*spill_, true)) spill_.reset();
  return next;
}

void flush_repeated_lines() {
  RepeatCounts::process().flush_all();
  flush_flood_bounds();
}

void forget_repeated_lines() {
  RepeatCounts::process().forget();
  forget_flood_bounds();
}

// ---- The program's count lines.

namespace {

// Texts a count line of several conditions quotes; the rest are summed up.
constexpr std::size_t kQuotedConditionTexts = 4;
// The target of a count line of several targets' conditions.
constexpr std::string_view kRepeatTarget = "reloadable_log::repeat";

}  // namespace

RepeatCounts::RepeatCounts() : window_(std::nullopt) {}

RepeatCounts::RepeatCounts(std::chrono::milliseconds window, Now clock)
    : window_(std::max(window, std::chrono::milliseconds(1))), now_(clock) {}

RepeatCounts::~RepeatCounts() = default;

RepeatCounts& RepeatCounts::process() {
  // Never destroyed: a line in a static of another library may outlive this file's statics.
  static auto* counts = new RepeatCounts();
  return *counts;
}

RepeatCounts::Clock::duration RepeatCounts::window() const noexcept { return window_ ? *window_ : repeat_window(); }

void RepeatCounts::attach(RepeatedLine* line) {
  std::lock_guard lines(lines_mu_);
  lines_.push_back(line);
}

void RepeatCounts::detach(RepeatedLine* line) {
  std::lock_guard lines(lines_mu_);
  std::erase(lines_, line);
}

void RepeatCounts::write(const std::vector<Held>& lines) const {
  const auto now = clock_now();
  for (const Held& h : lines) RepeatedLine::emit_summary(h.summary, now);
}

void RepeatCounts::take_held(std::vector<Held>& out) {
  const auto now = clock_now();
  std::vector<Held> held = std::move(held_);
  held_.clear();
  // A condition whose windows ended more than once meanwhile is one count, and so is what it counted
  // since its last window began: two count lines of one condition never cover the same time.
  std::vector<Held> merged;
  for (Held& h : held) {
    const auto it =
        std::ranges::find_if(merged, [&](const Held& m) { return m.line == h.line && m.summary.key == h.summary.key; });
    if (it == merged.end()) {
      merged.push_back(std::move(h));
    } else {
      RepeatedLine::merge(it->summary, std::move(h.summary));
    }
  }
  for (Held& h : merged) {
    if (h.line != nullptr) h.line->absorb(h.summary, now);
  }
  held = std::move(merged);
  // One line for the main outputs, under the logger's own target at the highest level among them,
  // when the filter passes that line and every line counted (lines of a target with ">" go to an
  // output of their own: counted apart). Else one line for each target and level, so that a filter
  // that passes the lines counted passes their count.
  const auto prefixed = [](const Held& h) { return !h.summary.target.empty() && h.summary.target[0] == '>'; };
  Level highest = Level::Info;
  for (const Held& h : held) {
    if (!prefixed(h)) highest = std::max(highest, h.summary.level);
  }
  const bool one_line = enabled(highest, kRepeatTarget) && std::ranges::all_of(held, [&](const Held& h) {
                          return prefixed(h) || enabled(h.summary.level, h.summary.target);
                        });
  const auto group_of = [&](const Held& h) {
    if (one_line && !prefixed(h)) return std::pair{kRepeatTarget, highest};
    return std::pair{std::string_view(h.summary.target), h.summary.level};
  };
  std::vector<bool> done(held.size(), false);
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (done[i]) continue;
    const auto group = group_of(held[i]);
    std::vector<std::size_t> members;
    for (std::size_t j = i; j < held.size(); ++j) {
      if (!done[j] && group_of(held[j]) == group) {
        members.push_back(j);
        done[j] = true;
      }
    }
    if (members.size() == 1) {
      out.push_back(std::move(held[members.front()]));
      continue;
    }
    const auto same_condition = [&](const Held& a, const Held& b) {
      return a.line == b.line && a.summary.key == b.summary.key;
    };
    // Each text of each condition with its count (a condition's windows that ended more than once
    // added up), the most repeated first.
    // `other`: a condition's texts counted together (a changing figure), quoted as such.
    struct Text {
      const Held* from;
      std::string quoted;
      std::uint64_t count;
      bool other;
    };
    std::vector<Text> texts;
    std::uint64_t total = 0;
    auto since = held[members.front()].summary.since;
    for (std::size_t j : members) {
      const Held& h = held[j];
      since = std::min(since, h.summary.since);
      for (const RepeatedLine::Part& p : h.summary.parts) {
        total += p.count;
        std::string quoted_text = quoted(p.texts);
        const auto it = std::ranges::find_if(texts, [&](const Text& t) {
          return same_condition(*t.from, h) && t.other == p.other && (p.other || t.quoted == quoted_text);
        });
        if (it != texts.end()) {
          it->count += p.count;
          if (p.other) it->quoted = std::move(quoted_text);  // the latest
        } else {
          texts.push_back(Text{&h, std::move(quoted_text), p.count, p.other});
        }
      }
    }
    std::ranges::stable_sort(texts, [](const Text& a, const Text& b) { return a.count > b.count; });
    std::string line =
        fmt::format("{} conditions went on{}; of these,", members.size(), repeat_head(total, now - since));
    // The quoted texts: the most repeated of each condition first, so that the busiest conditions
    // are each named (one condition with many texts must not crowd the others out of the line), then
    // the next most repeated; the rest are summed up.
    std::vector<bool> quoted(texts.size(), false);
    std::size_t n_quoted = 0;
    for (std::size_t k = 0; k < texts.size() && n_quoted < kQuotedConditionTexts; ++k) {
      const bool named = std::ranges::any_of(std::views::iota(std::size_t{0}, k), [&](std::size_t q) {
        return quoted[q] && same_condition(*texts[q].from, *texts[k].from);
      });
      if (!named) {
        quoted[k] = true;
        ++n_quoted;
      }
    }
    for (std::size_t k = 0; k < texts.size() && n_quoted < kQuotedConditionTexts; ++k) {
      if (!quoted[k]) {
        quoted[k] = true;
        ++n_quoted;
      }
    }
    const char* sep = " ";
    std::uint64_t rest = 0;
    for (std::size_t k = 0; k < texts.size(); ++k) {
      if (quoted[k] && texts[k].other) {
        fmt::format_to(std::back_inserter(line), "{}{} {} of other texts, the latest {}", sep, texts[k].count,
                       texts[k].count == 1 ? "line" : "lines", texts[k].quoted);
        sep = ", ";
      } else if (quoted[k]) {
        fmt::format_to(std::back_inserter(line), "{}{} {} {}", sep, texts[k].quoted, texts[k].count,
                       texts[k].count == 1 ? "time" : "times");
        sep = ", ";
      } else {
        rest += texts[k].count;
      }
    }
    if (texts.size() > n_quoted) {
      fmt::format_to(std::back_inserter(line), " and {} more texts {} {}", texts.size() - n_quoted, rest,
                     rest == 1 ? "time" : "times");
    }
    line += ')';
    // Under the target and at the level of the lines it counts, or the logger's own.
    const Held& first = held[members.front()];
    RepeatedLine::Summary shared{group.second,       std::string(group.first), first.summary.file,
                                 first.summary.line, {std::move(line)},        {}};
    shared.since = since;
    out.push_back(Held{nullptr, std::move(shared)});
  }
}

void RepeatCounts::close_due(Clock::time_point now, std::vector<Held>& out) {
  if (!window_end_ || now < *window_end_) return;
  if (held_.empty()) {
    // A window without a count closes; the next count goes out when it falls due.
    quiet_since_ = *window_end_;
    window_end_.reset();
    return;
  }
  take_held(out);
  // Counts keep falling due: the next window is twice as long.
  length_ = std::min<Clock::duration>(2 * *length_, std::max<Clock::duration>(kMaxRepeatWindow, window()));
  window_end_ = now + *length_;
}

void RepeatCounts::hand(std::vector<Held>&& due, Clock::time_point now, std::vector<Held>& out) {
  for (Held& h : due) held_.push_back(std::move(h));
  // Those due now go with what the window held, as it ends; else they are held until it ends.
  close_due(now, out);
  if (window_end_ || held_.empty()) return;
  // No window open: written now, as the end of a window, and the next one is twice as long. The
  // length is kept over a short quiet spell, as a condition's is (counts that fall due every few
  // windows are a state that goes on); a single condition's counts go out as its windows end.
  const auto first = window();
  if (!length_ || now - quiet_since_ >= std::max<Clock::duration>(2 * *length_, kRepeatRecall * first)) {
    length_ = first;
  }
  take_held(out);
  length_ = std::min<Clock::duration>(2 * *length_, std::max<Clock::duration>(kMaxRepeatWindow, first));
  window_end_ = now + *length_;
}

void RepeatCounts::add(std::vector<Held>&& due, Clock::time_point now) {
  std::vector<Held> out;
  std::optional<Clock::time_point> wake;
  {
    std::lock_guard lock(mu_);
    hand(std::move(due), now, out);
    if (!held_.empty()) wake = window_end_;
  }
  write(out);
  if (wake && now_ == nullptr) schedule_repeat_flush(*wake);
}

std::optional<RepeatCounts::Clock::time_point> RepeatCounts::flush_due(Clock::time_point now) {
  std::vector<Held> due;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lines(lines_mu_);
    std::vector<RepeatedLine::Summary> rolled;
    for (RepeatedLine* line : lines_) {
      const auto at = line->roll_due(now, rolled);
      if (at && (!next || *at < *next)) next = at;
      for (auto& s : rolled) due.push_back(Held{line, std::move(s)});
      rolled.clear();
    }
  }
  std::vector<Held> out;
  {
    std::lock_guard lock(mu_);
    hand(std::move(due), now, out);
    if (!held_.empty() && window_end_ && (!next || *window_end_ < *next)) next = window_end_;
  }
  write(out);
  return next;
}

void RepeatCounts::release(const RepeatedLine* line, std::vector<Held>& out) {
  std::lock_guard lock(mu_);
  for (Held& h : held_) {
    if (h.line == line) out.push_back(std::move(h));
  }
  std::erase_if(held_, [line](const Held& h) { return h.line == line; });
}

void RepeatCounts::flush_all() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mu_);
    held = std::move(held_);
    held_.clear();
    window_end_.reset();
    length_.reset();
  }
  write(held);
  std::lock_guard lines(lines_mu_);
  for (RepeatedLine* line : lines_) line->flush_all();
}

void RepeatCounts::forget() {
  {
    std::lock_guard lock(mu_);
    held_.clear();
    window_end_.reset();
    length_.reset();
  }
  std::lock_guard lines(lines_mu_);
  for (RepeatedLine* line : lines_) line->forget();
}

// ---- The flood bound of a plain site.

namespace {

// Every live FloodBound of the process: the timer thread writes their counts, the final flush too.
struct FloodRegistry {
  std::mutex mu;
  std::vector<FloodBound*> bounds;  // guarded by mu
};

FloodRegistry& flood_registry() {
  // Never destroyed: a site's bound lives as long as the process.
  static auto* registry = new FloodRegistry;
  return *registry;
}

constexpr double kFloodPerSecond = kFloodPerMinute / 60.0;
// A flood is over once its site has been back under the rate this long (seconds).
constexpr double kFloodQuiet = 10;
// The longest span of a flood's count line while the flood goes on.
constexpr std::chrono::seconds kFloodCountSpan{60};

}  // namespace

FloodBound::FloodBound() {
  FloodRegistry& r = flood_registry();
  std::lock_guard lock(r.mu);
  r.bounds.push_back(this);
}

FloodBound::FloodBound(Now clock) : now_(clock) {}

FloodBound::~FloodBound() {
  if (now_ == nullptr) {
    FloodRegistry& r = flood_registry();
    std::lock_guard lock(r.mu);
    std::erase(r.bounds, this);
  }
  if (!g_process_ending.load(std::memory_order_acquire)) flush_all();
}

namespace {
constexpr auto kFloodInterval =
    std::chrono::duration_cast<RepeatClock::duration>(std::chrono::duration<double>(1 / kFloodPerSecond));
constexpr auto kFloodTolerance = kFloodInterval * (static_cast<std::int64_t>(kFloodBurst) - 1);
}  // namespace

FloodBound::Clock::time_point FloodBound::coarse_now() noexcept {
  // steady_clock is CLOCK_MONOTONIC: the coarse reading is on the same scale.
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return Clock::now();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

double FloodBound::tokens(Clock::time_point now) const {
  const Clock::rep until = empty_until_.load(std::memory_order_relaxed);
  const Clock::rep n = now.time_since_epoch().count();
  const Clock::rep ahead = until > n ? until - n : 0;
  return std::min(kFloodBurst, static_cast<double>(kFloodTolerance.count() + kFloodInterval.count() - ahead) /
                                   static_cast<double>(kFloodInterval.count()));
}

std::optional<FloodBound::Counted> FloodBound::due(Clock::time_point now) {
  // Due once the site has been back under its rate for a while (the bucket refilled for
  // kFloodQuiet), or a minute into a flood that goes on.
  if (!counted_ || (tokens(now) < kFloodQuiet * kFloodPerSecond && now - counted_->since < kFloodCountSpan)) {
    return std::nullopt;
  }
  std::optional<Counted> out = std::move(counted_);
  counted_.reset();
  out->seen += written_held_.exchange(0, std::memory_order_relaxed);
  holding_.store(false, std::memory_order_relaxed);
  return out;
}

bool FloodBound::take() {
  const auto now = clock_now();
  if (holding_.load(std::memory_order_relaxed)) {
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
    if (from - n > kFloodTolerance.count()) return false;
    if (empty_until_.compare_exchange_weak(until, from + kFloodInterval.count(), std::memory_order_relaxed)) break;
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
    if (c.target != target) c.target.assign(target);
    c.file = file;
    c.line = line;
    if (!first) c.latest.assign(text);
    c.fields.clear();
    for (const Field& f : fields) c.fields.emplace_back(std::string(f.key), f.value);
    ++c.count;
    ++c.seen;
  }
  if (first && now_ == nullptr) schedule_repeat_flush(now + std::chrono::seconds(static_cast<int>(kFloodQuiet)));
}

std::optional<FloodBound::Clock::time_point> FloodBound::flush_due(Clock::time_point now) {
  std::optional<Counted> count;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(mu_);
    count = due(now);
    if (counted_) {
      const double missing = std::max(0.0, kFloodQuiet * kFloodPerSecond - tokens(now));
      next = std::min(now + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(missing / kFloodPerSecond)),
                      counted_->since + kFloodCountSpan) +
             std::chrono::milliseconds(1);
    }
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

void FloodBound::write(const Counted& c, Clock::time_point now) {
  const auto span = now - c.since;
  // The rate is said only of a span that passed it.
  const double minutes = std::chrono::duration<double>(span).count() / 60.0;
  const bool past = minutes > 0 && static_cast<double>(c.seen) / minutes > kFloodPerMinute;
  std::string message = c.latest + repeat_head(c.count, span);
  if (past) fmt::format_to(std::back_inserter(message), "; more than {} a minute", kFloodPerMinute);
  if (!c.one_text) {
    fmt::format_to(std::back_inserter(message), "; of these, {} {} of other texts, the latest {}", c.count,
                   c.count == 1 ? "line" : "lines", quoted({c.latest}));
  }
  message += ')';
  std::vector<Field> fields;
  fields.reserve(c.fields.size());
  for (const auto& [key, value] : c.fields) fields.push_back(Field{key, value});
  emit(c.level, c.target, c.file, c.line, message, fields);
}

namespace {

std::vector<FloodBound*> flood_bounds() {
  FloodRegistry& r = flood_registry();
  std::lock_guard lock(r.mu);
  return r.bounds;
}

void flush_due_bounds(RepeatClock::time_point now, std::optional<RepeatClock::time_point>& next) {
  for (FloodBound* b : flood_bounds()) {
    const auto at = b->flush_due(now);
    if (at && (!next || *at < *next)) next = at;
  }
}

void flush_flood_bounds() {
  for (FloodBound* b : flood_bounds()) b->flush_all();
}

void forget_flood_bounds() {
  for (FloodBound* b : flood_bounds()) b->forget();
}

}  // namespace

FloodBound& Site::bound() {
  FloodBound* bound = bound_.load(std::memory_order_acquire);
  if (bound != nullptr) return *bound;
  // Never deleted: the timer thread and the final flush may reach it until the process ends.
  auto* made = new FloodBound();
  if (bound_.compare_exchange_strong(bound, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *bound;
}

namespace detail {

namespace {

// The call site of an unkeyed line, as a key: each statement that logs through a line is a condition
// of its own, whose texts are its states.
struct SiteKey {
  char bytes[sizeof(const char*) + sizeof(int)];
  SiteKey(const char* file, int line) {
    std::memcpy(bytes, &file, sizeof file);
    std::memcpy(bytes + sizeof file, &line, sizeof line);
  }
  std::string_view view() const { return std::string_view(bytes, sizeof bytes); }
};

}  // namespace

void vlog_repeat(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                 std::string_view key, std::string_view same, bool keyed, fmt::string_view format,
                 fmt::format_args args) {
  fmt::memory_buffer text;
  fmt::vformat_to(fmt::appender(text), format, args);
  const std::string_view view(text.data(), text.size());
  // Unkeyed, the statement is the condition and its texts tell its states apart.
  const SiteKey site(file, lineno);
  line.log(level, target, file, lineno, keyed ? key : site.view(), keyed ? same : view, view);
}

void log_forward(RepeatedLine& line, Level level, std::string_view target, const char* file, int lineno,
                 std::string_view text) {
  // Texts that differ only in figures are one condition, counted; each level apart.
  std::string key = shape_of(text);
  key.push_back('\0');
  key.push_back(static_cast<char>(level));
  line.log(level, target, file, lineno, key, text, text);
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
  line.log_record(level, target, file, lineno, SiteKey(file, lineno).view(), key, texts);
}

}  // namespace detail

void vemit_site(Site& site, Level level, std::string_view target, const char* file, int line, fmt::string_view format,
                fmt::format_args args, std::span<const Field> fields) {
  if (level < Level::Info || site.bound().take()) {
    vemit(level, target, file, line, format, args, fields);
    return;
  }
  fmt::memory_buffer text;
  fmt::vformat_to(fmt::appender(text), format, args);
  site.bound().count(level, target, file, line, std::string_view(text.data(), text.size()), fields);
}

}  // namespace vardel::log
