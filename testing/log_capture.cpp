#include "testing/log_capture.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "reloadable_log/repeat.hpp"

namespace vardel::testing {

std::string describe(const CapturedEvent& event) {
  return std::string(log::level_name(event.level)) + " " + event.target + ": " + event.message;
}

LogCapture::LogCapture(log::Level min_level) {
  // Each capture starts afresh: a line that an earlier test wrote is written as worded again.
  log::forget_repeated_lines();
  reloadable_log::add_event_sink(this, min_level);
}

LogCapture::~LogCapture() { reloadable_log::remove_event_sink(this); }

void LogCapture::on_event(const reloadable_log::Event& event) {
  CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}};
  for (const auto& field : event.fields) captured.fields.emplace_back(std::string(field.key), field.value);
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(captured));
  }
  added_.notify_all();
}

namespace {

constexpr std::string_view kCountMark = " (repeated ";
constexpr std::string_view kEachMark = "; of these, ";

// A count line of several conditions ("3 conditions went on (repeated ...; of these, ...)"): it goes
// out under the logger's own target, so it is read for any target.
bool counts_conditions(std::string_view message) {
  const std::size_t digits = message.find_first_not_of("0123456789");
  return digits > 0 && digits != std::string_view::npos &&
         message.substr(digits).starts_with(" conditions went on (") && message.ends_with(")");
}

// The quoted texts of a count line's "of these" and the count of each: ("text", 12) for
// `"text" 12 times`. A text cut short ends in "...".
std::vector<std::pair<std::string_view, std::uint64_t>> quoted_counts(std::string_view message) {
  std::vector<std::pair<std::string_view, std::uint64_t>> out;
  const auto each = message.find(kEachMark);
  if (each == std::string_view::npos) return out;
  // Texts counted together: `<k> lines of other texts, the latest "<text>"`, read as the latest's.
  constexpr std::string_view kOther = " of other texts, the latest \"";
  for (std::size_t o = message.find(kOther, each); o != std::string_view::npos; o = message.find(kOther, o + 1)) {
    std::size_t digits = message.rfind(' ', message.rfind(' ', o - 1) - 1);  // "<k> line(s)"
    std::uint64_t n = 0;
    if (digits == std::string_view::npos ||
        std::from_chars(message.data() + digits + 1, message.data() + o, n).ec != std::errc()) {
      continue;
    }
    const std::size_t open = o + kOther.size();
    std::size_t close = open;
    while ((close = message.find('"', close)) != std::string_view::npos) {
      const std::string_view after = message.substr(close + 1);
      if (after.starts_with(")") || after.starts_with(", ") || after.starts_with(" and ")) break;
      ++close;
    }
    if (close == std::string_view::npos) break;
    out.emplace_back(message.substr(open, close - open), n);
  }
  const std::size_t others = out.size();
  std::size_t at = each + kEachMark.size();
  while ((at = message.find('"', at)) != std::string_view::npos) {
    // The latest of texts counted together was read above.
    if (message.substr(0, at).ends_with(kOther.substr(0, kOther.size() - 1))) {
      const auto it = std::find_if(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(others),
                                   [&](const auto& t) { return t.first.data() == message.data() + at + 1; });
      at = it == out.begin() + static_cast<std::ptrdiff_t>(others)
               ? at + 1
               : static_cast<std::size_t>(it->first.data() + it->first.size() - message.data()) + 1;
      continue;
    }
    // The closing quote is the first one followed by " <digits> time".
    std::size_t close = at + 1;
    for (;;) {
      close = message.find("\" ", close);
      if (close == std::string_view::npos) return out;
      const char* digits = message.data() + close + 2;
      std::uint64_t n = 0;
      const auto parsed = std::from_chars(digits, message.data() + message.size(), n);
      if (parsed.ec == std::errc() &&
          std::string_view(parsed.ptr, message.data() + message.size()).starts_with(" time")) {
        out.emplace_back(message.substr(at + 1, close - at - 1), n);
        at = static_cast<std::size_t>(parsed.ptr - message.data());
        break;
      }
      ++close;
    }
  }
  return out;
}

}  // namespace

RepeatTally LogCapture::tally(log::Level level, std::string_view target, std::string_view prefix) const {
  RepeatTally tally;
  std::lock_guard lock(mu_);
  for (const auto& e : events_) {
    if (e.level >= level && counts_conditions(e.message) && !e.message.starts_with(prefix)) {
      // The texts it quotes that begin with `prefix`.
      bool any = false;
      for (const auto& [text, n] : quoted_counts(e.message)) {
        if (!text.starts_with(prefix)) continue;
        any = true;
        tally.counted += n;
      }
      tally.count_lines += any ? 1 : 0;
      continue;
    }
    if (e.level != level || e.target != target || !e.message.starts_with(prefix)) continue;
    const auto mark = e.message.rfind(kCountMark);
    std::uint64_t n = 0;
    const char* digits = e.message.data() + (mark == std::string::npos ? 0 : mark + kCountMark.size());
    const char* end = e.message.data() + e.message.size();
    const bool count_line = mark != std::string::npos && std::from_chars(digits, end, n).ec == std::errc() &&
                            e.message.ends_with(")");
    if (count_line) {
      ++tally.count_lines;
      tally.counted += n;
    } else {
      ++tally.written;
    }
  }
  return tally;
}

std::uint64_t LogCapture::occurrences(log::Level level, std::string_view target, std::string_view message) const {
  log::flush_repeated_lines();
  const std::string quoted = "\"" + std::string(message) + "\" ";
  std::uint64_t n = 0;
  std::lock_guard lock(mu_);
  for (const auto& e : events_) {
    // A count of several texts goes out at the highest level among them (an OK counted with a
    // timeout comes at WARN): it is read for a text of its level or below.
    if (e.level < level || (e.target != target && !counts_conditions(e.message))) continue;
    if (e.level == level && e.message == message) {
      ++n;
      continue;
    }
    const auto mark = e.message.rfind(kCountMark);
    if (mark == std::string::npos || !e.message.ends_with(")")) continue;
    const std::string_view counts = std::string_view(e.message).substr(mark + kCountMark.size());
    std::uint64_t k = 0;
    const auto each = counts.find(kEachMark);
    if (each == std::string_view::npos) {
      // One text: the count line is that text with the count.
      if (e.level != level || std::string_view(e.message).substr(0, mark) != message) continue;
      std::from_chars(counts.data(), counts.data() + counts.size(), k);
    } else {
      // Several: "..., "<text>" <k> times, ...".
      const auto at = counts.find(quoted, each);
      if (at == std::string_view::npos) continue;
      const char* digits = counts.data() + at + quoted.size();
      std::from_chars(digits, counts.data() + counts.size(), k);
    }
    n += k;
  }
  return n;
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<CapturedEvent> LogCapture::events_for(std::string_view target) const {
  std::lock_guard lock(mu_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.target == target) out.push_back(e);
  }
  return out;
}

std::vector<std::pair<log::Level, std::string>> LogCapture::lines_for(std::string_view target) const {
  std::vector<std::pair<log::Level, std::string>> out;
  for (const auto& e : events_for(target)) out.emplace_back(e.level, e.message);
  return out;
}

std::size_t LogCapture::count(log::Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : events_) {
    if (e.level == level && e.target == target && e.message == message) ++n;
  }
  return n;
}

namespace {

constexpr std::size_t kShownLines = 10;

bool matches(const CapturedEvent& e, log::Level level, std::string_view target, std::string_view message) {
  return e.level == level && e.target == target && e.message == message;
}

// The answer when no event matched: the line looked for, then the latest lines of its target.
::testing::AssertionResult absent(const std::vector<CapturedEvent>& events, log::Level level, std::string_view target,
                                  std::string_view message) {
  const CapturedEvent wanted{level, std::string(target), std::string(message), {}};
  std::vector<const CapturedEvent*> same_target;
  for (const auto& e : events) {
    if (e.target == target) same_target.push_back(&e);
  }
  auto result = ::testing::AssertionFailure() << "no line \"" << describe(wanted) << "\" among the " << events.size()
                                              << " captured; ";
  if (same_target.empty()) return result << target << " logged none";
  const std::size_t shown = std::min(same_target.size(), kShownLines);
  result << target << " logged " << same_target.size() << (shown < same_target.size() ? ", the latest:" : ":");
  for (std::size_t i = same_target.size() - shown; i < same_target.size(); ++i) {
    result << "\n    " << describe(*same_target[i]);
  }
  return result;
}

}  // namespace

::testing::AssertionResult LogCapture::contains(log::Level level, std::string_view target,
                                                std::string_view message) const {
  std::lock_guard lock(mu_);
  if (std::ranges::any_of(events_, [&](const auto& e) { return matches(e, level, target, message); })) {
    return ::testing::AssertionSuccess();
  }
  return absent(events_, level, target, message);
}

::testing::AssertionResult LogCapture::wait_for(log::Level level, std::string_view target, std::string_view message,
                                                std::chrono::milliseconds timeout) const {
  // Told of each event as it comes, rather than looking every few milliseconds.
  std::unique_lock lock(mu_);
  if (added_.wait_for(lock, timeout, [&] {
        return std::ranges::any_of(events_, [&](const auto& e) { return matches(e, level, target, message); });
      })) {
    return ::testing::AssertionSuccess();
  }
  return absent(events_, level, target, message);
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace vardel::testing
