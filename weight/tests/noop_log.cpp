// A logging back end that takes nothing: the cross-built replay runner links it instead of the
// shared library's logging core (the replay compares written values, not log lines).

#include "reloadable_log/log.hpp"

namespace vardel::log {

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

namespace detail {
// Above every level: the inline check refuses each event before any formatting.
std::atomic<std::uint8_t> g_plain_min{0xFF};
std::atomic<bool> g_prefixed_any{false};
bool enabled_slow(Level, std::string_view) noexcept { return false; }
}  // namespace detail

void emit(Level, std::string_view, const char*, int, std::string_view, std::span<const Field>) {}

void vemit(Level, std::string_view, const char*, int, fmt::string_view, fmt::format_args, std::span<const Field>) {}

void vemit_site(Site&, Level, std::string_view, const char*, int, fmt::string_view, fmt::format_args,
                std::span<const Field>) {}

}  // namespace vardel::log
