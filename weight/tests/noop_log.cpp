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

bool enabled(Level, std::string_view) noexcept { return false; }

void emit(Level, std::string_view, const char*, int, std::string, std::span<const Field>) {}

}  // namespace vardel::log
