/*
 * Turns one mmcli location report into a GpsData: the coordinates come from their own text fields,
 * the course, speed and time from the first RMC sentence. gps_data_from_location drives the other
 * functions and opens an NmeaFaults before calling them. They hand their complaints to
 * NmeaFaults::collect and log a line of their own only when it returns false. A bad coordinate
 * fails the whole fix, while a missing sentence or an unreadable time only leaves default or empty
 * values. The RepeatedLine objects are static, so their state carries over from one report to the
 * next.
 */
#include "modem_control/gps.hpp"

#include <cmath>
#include <cstdint>

#include <date/date.h>

#include "modem_control/text.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::modem_control {

namespace {

constexpr const char* kGpsTarget = "modem_control::mmcli";
constexpr const char* kDataTarget = "modem_control::modem_data";

std::expected<float, FloatParseError> read_degrees(std::string_view text, float limit) {
  auto value = parse_f32(text);
  if (!value) return value;
  // Written as a negated <= so that NaN, which compares false with everything, is refused as well.
  // The limit itself passes: 90.0 is a latitude, 90.5 is not.
  if (!(std::fabs(*value) <= limit)) return std::unexpected(FloatParseError{"number out of range"});
  return value;
}

// Reads exactly `count` ASCII digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, std::uint32_t& out) {
  if (pos + count > text.size()) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Both outputs change only after every digit has passed, so a failed call leaves pos at the
  // start of the field. gps_datetime_to_rfc3339 picks its error message by that.
  out = v;
  pos += count;
  return true;
}

// A faulty GPS answers the same every second: each of these lines follows the repeat rule.
log::RepeatedLine& latitude_line() {
  static log::RepeatedLine line;
  return line;
}
log::RepeatedLine& longitude_line() {
  static log::RepeatedLine line;
  return line;
}
log::RepeatedLine& no_rmc_line() {
  static log::RepeatedLine line;
  return line;
}
log::RepeatedLine& datetime_line() {
  static log::RepeatedLine line;
  return line;
}
// The faults of one location report, as one line.
log::RepeatedLine& report_line() {
  static log::RepeatedLine line;
  return line;
}

bool expect_char(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::expected<float, FloatParseError> get_latitude(const mmcli::ModemLocation& location) {
  const std::string& text = location.modem.location.gps.latitude;
  // Checked before parsing, so that having no fix yet isn't reported as a fault. is_no_fix
  // recognises the error by exactly this message.
  if (text == kNoFixText) return std::unexpected(FloatParseError{std::string(kNoFixMessage)});
  auto value = read_degrees(text, 90.0F);
  // The first argument names the condition and the second is the text to show. They differ only
  // where the text holds changing values, as in rmc_timestamp.
  if (!value && !NmeaFaults::collect("Failed to parse GPS latitude", "Failed to parse GPS latitude")) {
    LOG_WARN_REPEAT(latitude_line(), kGpsTarget, "Failed to parse GPS latitude");
  }
  return value;
}

std::expected<float, FloatParseError> get_longitude(const mmcli::ModemLocation& location) {
  const std::string& text = location.modem.location.gps.longitude;
  if (text == kNoFixText) return std::unexpected(FloatParseError{std::string(kNoFixMessage)});
  auto value = read_degrees(text, 180.0F);
  if (!value && !NmeaFaults::collect("Failed to parse GPS longitude", "Failed to parse GPS longitude")) {
    LOG_WARN_REPEAT(longitude_line(), kGpsTarget, "Failed to parse GPS longitude");
  }
  return value;
}

// Compares the message too, so the error must arrive unwrapped. gps_data_from_location therefore
// adds no fault text to it.
bool is_no_fix(const ModemError& error) {
  return error.kind() == ModemError::Kind::ParseFloatError &&
         error == ModemError::parse_float_error(FloatParseError{std::string(kNoFixMessage)});
}

NmeaGprmc parse_mmcli_nmea_response(const mmcli::ModemLocation& location) {
  const auto& sentences = location.modem.location.gps.nmea;
  LOG_DEBUG(kDataTarget, "NMEA sentences: {}", quoted_list(sentences));
  // The first sentence with RMC in its ID decides, whatever the prefix: $GPRMC and $GNRMC both
  // match. Without a comma, find gives npos and the whole sentence is searched.
  for (const auto& sentence : sentences) {
    // Only the first field decides; the sentence is split only when it is the RMC one.
    if (std::string_view(sentence).substr(0, sentence.find(',')).find("RMC") == std::string_view::npos) continue;
    no_rmc_line().normal();
    // An RMC sentence that can't be read gives an empty result; later sentences aren't tried.
    return NmeaGprmc::from_list(split_nmea_fields(sentence)).value_or(NmeaGprmc{});
  }
  if (!NmeaFaults::collect("Failed to Match GPS ID!", "Failed to Match GPS ID!")) {
    LOG_WARN_REPEAT(no_rmc_line(), kDataTarget, "Failed to Match GPS ID!");
  }
  return NmeaGprmc{};
}

// Takes a date, one space and a time with a fraction of one to nine digits, and nothing after it.
// The fraction is required on input but left out of the output when it is zero.
std::expected<std::string, DateParseError> gps_datetime_to_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  std::uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const auto invalid = [] { return std::unexpected(DateParseError{"input contains invalid characters"}); };
  // The readers share pos and stop at the first failure, so pos then marks the field or separator
  // that didn't fit.
  if (!read_digits(text, pos, 4, year) || !expect_char(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect_char(text, pos, '-') || !read_digits(text, pos, 2, day) || !expect_char(text, pos, ' ') ||
      !read_digits(text, pos, 2, hour) || !expect_char(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect_char(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    // Text that ends right after a separator is a premature end. Text that ends inside a field,
    // say after one digit of the month, still has pos before that digit and counts as invalid
    // characters.
    if (pos >= text.size()) return std::unexpected(DateParseError{"premature end of input"});
    return invalid();
  }
  if (pos >= text.size()) return std::unexpected(DateParseError{"premature end of input"});
  if (text[pos] != '.') return invalid();
  ++pos;
  std::uint32_t nanos = 0;
  std::size_t digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Nine digits reach at most 999999999, which fits 32 bits; a tenth could overflow.
    if (digits == 9) return std::unexpected(DateParseError{"trailing input"});
    nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    ++digits;
    ++pos;
  }
  if (digits == 0) return invalid();
  if (pos != text.size()) return std::unexpected(DateParseError{"trailing input"});
  // Scales the fraction to nanoseconds: ".25" gives 25 with two digits, and seven more factors of
  // ten make 250000000.
  for (std::size_t i = digits; i < 9; ++i) nanos *= 10;

  const date::year_month_day ymd{date::year{static_cast<int>(year)}, date::month{month}, date::day{day}};
  // ok() also knows the length of each month, so 30 February is refused. A leap second, written as
  // 60, is out of range.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::unexpected(DateParseError{"input is out of range"});
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
  if (nanos != 0) {
    // Uses the shortest of three, six or nine digits that loses nothing: 250000000 becomes ".250"
    // and 123456000 becomes ".123456".
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  // RMC times are UTC, so the offset is fixed.
  out += "+00:00";
  return out;
}

std::string rmc_timestamp(const NmeaGprmc& rmc) {
  const auto date = NmeaGprmc::pre_parse_date(rmc.date);
  const auto time = NmeaGprmc::pre_parse_time(rmc.time);
  // A missing date or time gives an empty timestamp and a debug line only; it isn't collected as a
  // fault.
  if (!date || !time) {
    LOG_DEBUG(kDataTarget, "Invalid GPS datetime");
    return {};
  }
  // Copied within this statement, while the temporary string that trim looks at still exists.
  const std::string joined(trim(*date + " " + *time));
  LOG_DEBUG(kDataTarget, "Raw datetime: {}", joined);
  auto stamp = gps_datetime_to_rfc3339(joined);
  if (!stamp) {
    // The text moves on with the GPS's clock: the reader's error names the condition.
    const std::string text = fmt::format("Unable to convert GPS date/time '{}': {}", joined, stamp.error().message);
    if (!NmeaFaults::collect("Unable to convert GPS date/time: " + stamp.error().message, text)) {
      LOG_WARN_REPEAT_KEY(datetime_line(), "datetime", stamp.error().message, kDataTarget, "{}", text);
    }
    return {};
  }
  return std::move(*stamp);
}

std::expected<GpsData, ModemError> gps_data_from_location(const mmcli::ModemLocation& location) {
  // What this report does wrong is said once, as one line: by the caller with the failed fix, or
  // here when the fix is still had.
  NmeaFaults faults;
  // Must run after faults is constructed, so that what goes wrong in here is collected for this
  // report.
  const NmeaGprmc rmc = parse_mmcli_nmea_response(location);
  std::string timestamp = rmc_timestamp(rmc);
  LOG_DEBUG(kDataTarget, "GPS Datetime: {}", timestamp);
  // Both coordinates are read (and both failures told) before either fails the fix.
  const auto longitude = get_longitude(location);
  const auto latitude = get_latitude(location);
  const auto failed = [&](const FloatParseError& error) {
    // No fix yet is no fault of the report: nothing to tell (its sentences say nothing either).
    if (faults.empty() || error.message == kNoFixMessage) return ModemError::parse_float_error(error);
    return ModemError::parse_float_error(FloatParseError{fmt::format("{} ({})", faults.text(), error.message)});
  };
  // When both coordinates fail, the longitude's error is returned; the latitude's complaint can
  // still show through the collected text.
  if (!longitude) return std::unexpected(failed(longitude.error()));
  if (!latitude) return std::unexpected(failed(latitude.error()));
  // Both coordinates are good here, so the faults left are lesser ones, such as a missing RMC
  // sentence or an unreadable time.
  if (!faults.empty()) {
    LOG_WARN_REPEAT_KEY(report_line(), "report", faults.condition(), kDataTarget, "{}", faults.text());
  } else {
    report_line().normal();
  }
  return GpsData{static_cast<double>(*latitude), static_cast<double>(*longitude), rmc.course, rmc.get_sog_kmh(),
                 std::move(timestamp)};
}

}  // namespace vardel::modem_control
