#include "reloadable_log/log.hpp"

#include <cstdio>

namespace vardel::log {

// Until ReloadableLog::init installs the real outputs, INFO and above go to standard error so that
// nothing logged during start-up (or by a test that sets up no logging) is silently lost.

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool enabled(Level level, std::string_view target) noexcept {
  return level >= Level::Info && !(target.size() > 0 && target[0] == '>');
}

void emit(Level level, std::string_view target, const char* /*file*/, int /*line*/, std::string message,
          std::span<const Field> /*fields*/) {
  std::fprintf(stderr, "%5.*s %.*s: %s\n", static_cast<int>(level_name(level).size()), level_name(level).data(),
               static_cast<int>(target.size()), target.data(), message.c_str());
}

}  // namespace vardel::log
