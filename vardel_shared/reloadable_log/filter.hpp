#pragma once

// Log filters: which (level, target) pairs an output takes. Pure logic, no I/O.
//
// Syntax: comma-separated directives; each is a level alone ("debug": the default for targets that
// no other directive names), a target alone ("mcu_comm": every level of that target) or
// "target=level". A directive's target matches every event target that begins with it, and the
// longest matching target wins. A later directive for the same target (or a later level alone)
// replaces the earlier one, so directives appended to the base filter override it. Empty directives
// are ignored; a directive that cannot be parsed is skipped and reported through the note callback.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reloadable_log/log.hpp"

namespace vardel::reloadable_log {

// A level threshold: an event passes when its level is at least the threshold. Off takes nothing.
enum class LevelFilter : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

constexpr bool passes(log::Level level, LevelFilter threshold) noexcept {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(threshold);
}

std::string_view level_filter_name(LevelFilter filter) noexcept;  // "trace" ... "error", "off"
// Level names in any case, or the digits 0 (off) to 5 (trace).
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

// Longest directive text accepted; longer ones are skipped as invalid (a filter file is outside input).
inline constexpr std::size_t kMaxDirectiveBytes = 1024;
// Longest target accepted: its printed directive ("target=level", the longest level name has five
// letters) must stay within kMaxDirectiveBytes, so that text() always parses back.
inline constexpr std::size_t kMaxTargetBytes = kMaxDirectiveBytes - 6;
// Most directives kept from one filter text; the rest are skipped with a note.
inline constexpr std::size_t kMaxDirectives = 256;

class Filter {
 public:
  // Parses leniently: bad directives are skipped and each one reported through note (may be empty).
  static Filter parse(std::string_view text, LevelFilter default_level,
                      const std::function<void(std::string_view note)>& note = {});

  bool enabled(log::Level level, std::string_view target) const noexcept;
  // The most verbose threshold this filter passes for any target (Off when it passes nothing).
  LevelFilter most_verbose() const noexcept { return most_verbose_; }
  LevelFilter default_level() const noexcept { return default_; }
  // Text form: the default level, then "target=level" for each target in the order first named.
  std::string text() const;

 private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };
  LevelFilter default_ = LevelFilter::Info;
  LevelFilter most_verbose_ = LevelFilter::Info;
  std::vector<Directive> in_order_;   // as named, for the text form
  std::vector<Directive> by_length_;  // longest target first, for matching
};

// The fixed base of every program's main filter: info for every target, warn for the two database
// access libraries whose targets would otherwise be noisy in the services that carry them.
inline constexpr std::string_view kBaseDirectives = "info,database::orm=warn,database::sql=warn";

// The filter file's text with every comment, line break and the white space around them turned into
// one comma; the end of the text always yields one comma ("a=debug\nb=trace\n" gives
// "a=debug,b=trace,"). Nothing when the text is not valid UTF-8.
std::optional<std::string> clean_filter_text(std::string_view file_text);

// The directive text of the main filter for the cached directives: the base alone, or "{base},{directives}".
std::string main_filter_directives(const std::optional<std::string>& directives);

}  // namespace vardel::reloadable_log
