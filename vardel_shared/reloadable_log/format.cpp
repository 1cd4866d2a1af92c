/*
 * Renders an event as one text or JSON line, time stamp included. The append functions add to a
 * caller's buffer without clearing it, and the format functions wrap them for a fresh string.
 * Outside text passes through a length cut and then escaping or sanitizing on its way into the
 * line. The date part of a time stamp is cached per thread, so lines within one second share the
 * calendar arithmetic.
 */
#include "reloadable_log/format.hpp"

#include <time.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "reloadable_log/text.hpp"

namespace vardel::reloadable_log {

namespace {

// Days since 1970-01-01 to (year, month, day) in the proleptic Gregorian calendar (H. Hinnant's
// civil_from_days). gmtime_r would take glibc's time-zone lock on every line.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
  // Shifts the origin to 0000-03-01, so that a leap day is the last day of its counted year.
  // 2026-03-01 is day 20513: z = 739981, era 5, doe 9496, yoe 26 and doy 0, which gives March 1.
  z += 719468;
  // Division truncates towards zero, so a negative z is moved down first to get the floor.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before. For 2026-02-28
  // the steps give yoe 25, doy 364 and mp 11, hence month 2, and the year goes from 2025 to 2026.
  if (m <= 2) ++y;
}

void append_digits(std::string& out, std::int64_t value, int width) {
  char buf[24];
  int n = 0;
  // A negative value prints as zero. Width is a minimum: 7 with width 4 gives "0007", while a
  // longer number keeps all its digits.
  std::uint64_t v = value < 0 ? 0 : static_cast<std::uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 20);
  while (n < width && n < 20) buf[n++] = '0';
  char text[24];
  for (int i = 0; i < n; ++i) text[i] = buf[n - 1 - i];
  out.append(text, static_cast<std::size_t>(n));
}

// Exactly `width` digits of value (0 <= value < 10^width) into p.
void put_fixed(char* p, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "2026-03-01T07:05:09" of a second; the calendar arithmetic runs once per second and thread.
struct SecondText {
  // No time stamp in microseconds can reach this second, so the first use on a thread always fills
  // the cache.
  std::int64_t secs = std::numeric_limits<std::int64_t>::min();
  std::size_t size = 0;
  // Not zero-terminated; size holds the length. The largest year that 64-bit microseconds can
  // express has six digits, which makes 21 bytes.
  char text[32];
};

void format_second(SecondText& cache, std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Keeps the time of day in 0 to 86399 before 1970: second -1 becomes day -1, rem 86399, shown as
  // 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string year;
  append_digits(year, y, 4);
  char* p = cache.text;
  std::memcpy(p, year.data(), year.size());
  p += year.size();
  *p++ = '-';
  put_fixed(p, m, 2);
  p += 2;
  *p++ = '-';
  put_fixed(p, d, 2);
  p += 2;
  *p++ = 'T';
  put_fixed(p, rem / 3600, 2);
  p += 2;
  *p++ = ':';
  put_fixed(p, rem % 3600 / 60, 2);
  p += 2;
  *p++ = ':';
  put_fixed(p, rem % 60, 2);
  p += 2;
  cache.size = static_cast<std::size_t>(p - cache.text);
  cache.secs = secs;
}

void append_timestamp(std::string& out, std::int64_t micros, int fraction_digits) {
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  // The same floor for the fraction: -1 microsecond is second -1 with .999999.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  [[gnu::tls_model("initial-exec")]] thread_local SecondText cache;
  if (cache.secs != secs) format_second(cache, secs);
  char tail[16];
  std::size_t n = 0;
  // Milliseconds are truncated, not rounded: 42123 gives ".042", and 999999 stays ".999" within
  // its second. A count other than 3 or 6 leaves the fraction out.
  if (fraction_digits == 3) {
    tail[n++] = '.';
    put_fixed(tail + n, frac / 1000, 3);
    n += 3;
  } else if (fraction_digits == 6) {
    tail[n++] = '.';
    put_fixed(tail + n, frac, 6);
    n += 6;
  }
  tail[n++] = 'Z';
  out.append(cache.text, cache.size);
  out.append(tail, n);
}

// The limit counts input bytes before escaping, so the output can be longer: a control byte
// written as \x01 takes four.
std::string_view cut(std::string_view text, bool& truncated) noexcept {
  truncated = text.size() > kMaxLogMessageBytes;
  return truncated ? text.substr(0, kMaxLogMessageBytes) : text;
}

// Text lines stay one line each: line breaks and other control characters in a message (which may
// carry outside text) are escaped, so nothing logged can forge a line of its own.
void append_text_message(std::string& out, std::string_view text) {
  bool truncated;
  text = cut(text, truncated);
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    // Tabs pass through. The unsigned value keeps UTF-8 bytes from 0x80 up out of this test.
    if (u < 0x20 && u != '\t') {
      // Clean stretches go out in one piece; start then moves past the control byte, which appears
      // only in its escaped form.
      append_sanitized_utf8(out, text.substr(start, i - start));
      if (u == '\n') {
        out += "\\n";
      } else if (u == '\r') {
        out += "\\r";
      } else {
        out += fmt::format("\\x{:02x}", u);
      }
      start = i + 1;
    }
  }
  append_sanitized_utf8(out, text.substr(start));
  if (truncated) out += kTruncatedMark;
}

void append_json_text(std::string& out, std::string_view text) {
  bool truncated;
  text = cut(text, truncated);
  if (!truncated) {
    append_json_string(out, text);
    return;
  }
  // append_json_string writes the quotes itself, so the mark has to join the text beforehand to
  // end up inside them.
  std::string shortened(text);
  shortened += kTruncatedMark;
  append_json_string(out, shortened);
}

void append_double(std::string& out, double value, bool json) {
  // JSON has no form for NaN or infinity; text lines print them as words.
  if (json && !std::isfinite(value)) {
    out += "null";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}", value);
}

void append_field_value(std::string& out, const log::FieldValue& value, bool json) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, v, json);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Strings are quoted and escaped in text lines as well, so a blank or line break in a
          // value cannot pass for another field.
          append_json_text(out, v);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

void append_field_key(std::string& out, std::string_view key) {
  // Keys are names chosen in code; keep them printable all the same.
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    // Blanks and "=" would blur where the key ends: "bus id=2" becomes "bus_id_2".
    out += (u <= ' ' || c == '=' || u == 0x7F) ? '_' : c;
  }
}

std::string_view repository_root() noexcept {
  // This file's own path tells where the sources lie; events from files below it show the rest.
  static const std::string_view root = [] {
    std::string_view self = __FILE__;
    // Must match this file's place in the tree. A path
    // "/src/vardel_shared/reloadable_log/format.cpp" gives the root "/src/"; without a match the
    // root is empty and short_source_path() shows paths unshortened.
    constexpr std::string_view suffix = "vardel_shared/reloadable_log/format.cpp";
    if (self.ends_with(suffix)) return self.substr(0, self.size() - suffix.size());
    return std::string_view{};
  }();
  return root;
}

}  // namespace

std::int64_t now_micros() noexcept {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::string utc_timestamp(std::int64_t micros, int fraction_digits) {
  std::string out;
  append_timestamp(out, micros, fraction_digits);
  return out;
}

// The result points into file's own characters and is valid only as long as they are.
std::string_view short_source_path(const char* file) noexcept {
  if (file == nullptr) return {};
  std::string_view path = file;
  std::string_view root = repository_root();
  if (!root.empty() && path.starts_with(root)) path.remove_prefix(root.size());
  return path;
}

std::string format_text_line(const Event& event, TextLayout layout, std::int64_t micros) {
  std::string out;
  append_text_line(out, event, layout, micros);
  return out;
}

std::string format_json_line(const Event& event, std::int64_t micros) {
  std::string out;
  append_json_line(out, event, micros);
  return out;
}

void append_text_line(std::string& out, const Event& event, TextLayout layout, std::int64_t micros) {
  out.reserve(out.size() + 64 + event.target.size() + event.message.size());
  // The service layout never looks at micros, so its callers may pass any value.
  if (layout != TextLayout::Service) {
    append_timestamp(out, micros, 6);
    out += ' ';
  }
  std::string_view level = log::level_name(event.level);
  // Padded on the left to five characters, so targets line up after " INFO" and "ERROR" alike.
  for (std::size_t i = level.size(); i < 5; ++i) out += ' ';
  out += level;
  out += ' ';
  append_sanitized_utf8(out, event.target);
  out += ": ";
  if (layout == TextLayout::Full && event.file != nullptr) {
    append_sanitized_utf8(out, short_source_path(event.file));
    out += ':';
    append_digits(out, event.line, 1);
    out += ": ";
  }
  append_text_message(out, event.message);
  for (const auto& field : event.fields) {
    out += ' ';
    append_field_key(out, field.key);
    out += '=';
    append_field_value(out, field.value, false);
  }
  out += '\n';
}

void append_json_line(std::string& out, const Event& event, std::int64_t micros) {
  out.reserve(out.size() + 128 + event.target.size() + event.message.size());
  out += "{\"timestamp\":\"";
  append_timestamp(out, micros, 6);
  out += "\",\"level\":\"";
  out += log::level_name(event.level);
  out += "\",\"target\":";
  append_json_string(out, event.target);
  // Without a source file both location keys are left out, not written as null.
  if (event.file != nullptr) {
    out += ",\"filename\":";
    append_json_string(out, short_source_path(event.file));
    out += ",\"line_number\":";
    append_digits(out, event.line, 1);
  }
  out += ",\"fields\":{\"message\":";
  append_json_text(out, event.message);
  for (const auto& field : event.fields) {
    out += ',';
    // JSON keys are escaped rather than rewritten as append_field_key() does, so a key with blanks
    // looks different in the two forms.
    append_json_string(out, field.key);
    out += ':';
    append_field_value(out, field.value, true);
  }
  out += "}}\n";
}

}  // namespace vardel::reloadable_log
