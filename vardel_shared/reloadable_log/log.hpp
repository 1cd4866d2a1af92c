#pragma once

// The logging front every module uses. An event has a level, a target ("mcu_comm::spi", ">can"),
// its source location, a message and optional fields. The level check comes before any formatting,
// so a filtered-out event costs only the check (the SPI thread logs too). Events at INFO and above
// then pass the repeat rule of their call site (reloadable_log/repeat.hpp).

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace vardel::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level) noexcept;  // "TRACE" ... "ERROR"

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;
struct Field {
  std::string_view key;
  FieldValue value;
};

namespace detail {
// The most verbose level any output or sink takes for targets without ">", and whether anything
// takes targets with ">" (kept by the logging core). Read inline, so a filtered-out event costs two
// relaxed loads and no call.
extern std::atomic<std::uint8_t> g_plain_min;
extern std::atomic<bool> g_prefixed_any;
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

// True when some output would take an event of this level and target.
inline bool enabled(Level level, std::string_view target) noexcept {
  if (!target.empty() && target[0] == '>') {
    if (!detail::g_prefixed_any.load(std::memory_order_relaxed)) return false;
  } else if (static_cast<std::uint8_t>(level) < detail::g_plain_min.load(std::memory_order_relaxed)) {
    return false;
  }
  return detail::enabled_slow(level, target);
}

class SiteLines;

// What one line of code said lately (reloadable_log/repeat.hpp), made on its first event at INFO or
// above; the LOG_* macros keep one per call site. Constant-initialised, so a site that never logs
// costs nothing.
class Site {
 public:
  constexpr Site() noexcept = default;
  SiteLines& lines();

 private:
  std::atomic<SiteLines*> lines_{nullptr};
};

// Hands a formatted event to the outputs. Never blocks: a full output queue drops the line.
void emit(Level level, std::string_view target, const char* file, int line, std::string_view message,
          std::span<const Field> fields = {});

// Formats the message into a buffer of the calling thread (no allocation once it has grown), then
// emits it.
void vemit(Level level, std::string_view target, const char* file, int line, fmt::string_view format,
           fmt::format_args args, std::span<const Field> fields = {});

template <class... Args>
void emit_format(Level level, std::string_view target, const char* file, int line, fmt::format_string<Args...> format,
                 Args&&... args) {
  vemit(level, target, file, line, format, fmt::make_format_args(args...));
}

// Formats the message and writes it, unless its site said it a moment ago or keeps saying new texts
// past its bound (then it is counted; DEBUG and TRACE are written as they come).
void vemit_site(Site& site, Level level, std::string_view target, const char* file, int line, fmt::string_view format,
                fmt::format_args args, std::span<const Field> fields = {});

template <class... Args>
void emit_format_site(Site& site, Level level, std::string_view target, const char* file, int line,
                      std::span<const Field> fields, fmt::format_string<Args...> format, Args&&... args) {
  vemit_site(site, level, target, file, line, format, fmt::make_format_args(args...), fields);
}

}  // namespace vardel::log

// What is new is written at once; what the site said within the last few seconds is counted, and
// one count line follows (reloadable_log/repeat.hpp). A slow steady state with a return to normal is
// marked as a condition instead (LOG_*_REPEAT_KEY and normal(), repeat.hpp).
#define VARDEL_LOG_AT(level, target, ...)                                                                        \
  do {                                                                                                           \
    if (::vardel::log::enabled((level), (target))) {                                                             \
      static constinit ::vardel::log::Site vardel_log_site_;                                                     \
      ::vardel::log::emit_format_site(vardel_log_site_, (level), (target), __FILE__, __LINE__, {}, __VA_ARGS__); \
    }                                                                                                            \
  } while (0)

// Without a bound: DEBUG and TRACE, whose sites keep no state.
#define VARDEL_LOG_NOW(level, target, ...)                                            \
  do {                                                                                \
    if (::vardel::log::enabled((level), (target))) {                                  \
      ::vardel::log::emit_format((level), (target), __FILE__, __LINE__, __VA_ARGS__); \
    }                                                                                 \
  } while (0)

// Fields are given as a braced list: VARDEL_LOG_FIELDS(Level::Trace, ">can", ({{"id", id}}), "rx")
// (the parentheses keep the list's commas away from the macro; VARDEL_LOG_UNPAREN removes them).
#define VARDEL_LOG_UNPAREN(...) __VA_ARGS__
#define VARDEL_LOG_FIELDS(level, target, fields, ...)                                                  \
  do {                                                                                                 \
    if (::vardel::log::enabled((level), (target))) {                                                   \
      static constinit ::vardel::log::Site vardel_log_site_;                                           \
      const ::vardel::log::Field vardel_log_fields_[] = VARDEL_LOG_UNPAREN fields;                     \
      ::vardel::log::emit_format_site(vardel_log_site_, (level), (target), __FILE__, __LINE__,        \
                                      vardel_log_fields_, __VA_ARGS__);                                \
    }                                                                                                  \
  } while (0)

#define LOG_TRACE(target, ...) VARDEL_LOG_NOW(::vardel::log::Level::Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) VARDEL_LOG_NOW(::vardel::log::Level::Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) VARDEL_LOG_AT(::vardel::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) VARDEL_LOG_AT(::vardel::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) VARDEL_LOG_AT(::vardel::log::Level::Error, target, __VA_ARGS__)

