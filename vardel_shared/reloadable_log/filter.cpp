/*
 * Turns filter text into thresholds and answers whether an event of a given level and target
 * passes. A file's text first goes through clean_filter_text(), which leaves comma-separated
 * directives; main_filter_directives() puts the fixed base in front, and Filter::parse() reads the
 * result from left to right. Parsing keeps the directives twice: in the order named for text(),
 * and longest target first for enabled().
 */
#include "reloadable_log/filter.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "reloadable_log/text.hpp"
#include "text/ascii.hpp"

namespace vardel::reloadable_log {

std::string_view level_filter_name(LevelFilter filter) noexcept {
  switch (filter) {
    case LevelFilter::Trace:
      return "trace";
    case LevelFilter::Debug:
      return "debug";
    case LevelFilter::Info:
      return "info";
    case LevelFilter::Warn:
      return "warn";
    case LevelFilter::Error:
      return "error";
    case LevelFilter::Off:
      return "off";
  }
  // Reached only by a value outside the enumerators.
  return "info";
}

namespace {

std::string_view trim(std::string_view s) noexcept {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Target names are module paths ("mcu_comm::spi"); anything that could not be one is refused so that
// a typo in the filter file is reported rather than silently matching nothing.
bool valid_target(std::string_view target) noexcept {
  if (target.empty()) return false;
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || u == 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"trace", LevelFilter::Trace}, {"debug", LevelFilter::Debug}, {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},   {"error", LevelFilter::Error}, {"off", LevelFilter::Off},
  };
  for (const auto& [name, level] : kNames) {
    if (utils::ascii_iequals(text, name)) return level;
  }
  // Digits run against the enum's numbering: "3" gives 5 - 3 = 2, which is Info, and "0" gives 5,
  // Off.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    return static_cast<LevelFilter>(5 - (text[0] - '0'));
  }
  return std::nullopt;
}

Filter Filter::parse(std::string_view text, LevelFilter default_level,
                     const std::function<void(std::string_view note)>& note) {
  Filter filter;
  filter.default_ = default_level;
  auto report = [&](std::string_view directive, std::string_view why) {
    if (note) {
      // The cut at 80 bytes may fall inside a multi-byte character, so sanitizing comes after it.
      std::string shown = sanitize_utf8(directive.substr(0, std::min<std::size_t>(directive.size(), 80)));
      note("ignoring `" + shown + "`: " + std::string(why));
    }
  };
  std::size_t kept = 0;
  std::size_t pos = 0;
  // With <= an empty text, or one that ends in a comma, gets a last pass with an empty directive;
  // after the last directive pos is size + 1, which ends the loop.
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view directive = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (directive.empty()) continue;
    if (directive.size() > kMaxDirectiveBytes) {
      report(directive, "directive too long");
      continue;
    }
    // Repeats and bare levels count too, so the table cannot grow past kMaxDirectives targets.
    if (kept >= kMaxDirectives) {
      report(directive, "too many directives");
      continue;
    }
    auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // Level names win over targets: "debug" alone sets the default and cannot name a target.
      if (auto level = parse_level_filter(directive)) {
        filter.default_ = *level;
        ++kept;
        continue;
      }
      if (!valid_target(directive)) {
        report(directive, "invalid filter directive");
        continue;
      }
      // A target alone takes every level of that target.
      eq = directive.size();
    }
    std::string_view target = trim(directive.substr(0, eq));
    std::optional<LevelFilter> level = LevelFilter::Trace;
    // eq equals the size only for a bare target, so "mcu_comm" keeps Trace while "mcu_comm=" is
    // refused for its empty level.
    if (eq < directive.size()) level = parse_level_filter(trim(directive.substr(eq + 1)));
    if (!level) {
      report(directive, "invalid level");
      continue;
    }
    if (!valid_target(target)) {
      report(directive, "invalid target");
      continue;
    }
    // A bare target can pass the directive limit and still be too long to print: 1020 bytes plus
    // "=trace" would make 1026.
    if (target.size() > kMaxTargetBytes) {
      report(directive, "target too long");
      continue;
    }
    auto same = std::find_if(filter.in_order_.begin(), filter.in_order_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != filter.in_order_.end()) {
      // Changed in place, so the target keeps its first position in text().
      same->level = *level;
    } else {
      filter.in_order_.push_back({std::string(target), *level});
    }
    ++kept;
  }
  filter.by_length_ = filter.in_order_;
  // Targets are unique here, and two different ones of equal length cannot both begin the same
  // event target, so the first match in enabled() is the longest.
  std::stable_sort(filter.by_length_.begin(), filter.by_length_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.most_verbose_ = filter.default_;
  // Lower means more verbose: "info,a=warn,b=trace" ends at Trace.
  for (const auto& d : filter.in_order_) filter.most_verbose_ = std::min(filter.most_verbose_, d.level);
  return filter;
}

bool Filter::enabled(log::Level level, std::string_view target) const noexcept {
  for (const auto& d : by_length_) {
    // With "info,a=warn,a::b=trace" the target "a::b::c" gets trace, "a::x" gets warn and "z"
    // falls through to info.
    if (target.starts_with(d.target)) return passes(level, d.level);
  }
  return passes(level, default_);
}

std::string Filter::text() const {
  std::string out(level_filter_name(default_));
  for (const auto& d : in_order_) {
    out += ',';
    out += d.target;
    out += '=';
    out += level_filter_name(d.level);
  }
  return out;
}

std::optional<std::string> clean_filter_text(std::string_view file_text) {
  // Checked first because RE2 reads its input as UTF-8 by default.
  if (!is_valid_utf8(file_text)) return std::nullopt;
  // Optional white space, an optional comment up to the end of its line, a line break or the end of
  // the text, optional white space. Compiled once for the process.
  static const RE2 kFilterSyntax(R"(\s*(#[^\r\n]*)?(?:\r?\n|$)\s*)");
  // "# base\na=debug # noisy\n\nb=trace" becomes ",a=debug,b=trace,"; parse() skips the empty
  // directives at both ends.
  std::string out(file_text);
  // GlobalReplace refuses an empty match right where the previous match ended, so a text ending in a
  // line break yields exactly one trailing comma, not two.
  RE2::GlobalReplace(&out, kFilterSyntax, ",");
  return out;
}

std::string main_filter_directives(const std::optional<std::string>& directives) {
  if (!directives || directives->empty()) return std::string(kBaseDirectives);
  return std::string(kBaseDirectives) + "," + *directives;
}

}  // namespace vardel::reloadable_log
