/*
 * Reads weight logs, from CSV files or from JSON with one object per line, into typed records, and
 * converts such entries in memory into smart filter or weight detection records. The CSV readers
 * share read_csv_file, which feeds file chunks to a CsvReader, matches the header record to the
 * expected names and passes each later record to a converter through Row. The JSON reader cuts the
 * same kind of chunks into lines itself. A failure ends a read with a WeightLogError and no
 * partial result. The conversions to weight detection records run the filtered weight through one
 * SmoothDifferentiator, so entries must be in time order.
 */
#include "domain/csv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "reloadable_log/log.hpp"
#include "formats/csv_reader.hpp"
#include "formats/json.hpp"
#include "numbers/saturating_cast.hpp"

namespace vardel::utils {

namespace {

constexpr std::string_view kCsvTarget = "utils::csv";
// The buffer of this size is a local array in read_file_chunks, so raising it costs stack space in
// the calling thread.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

using Clock = std::chrono::nanoseconds;

// ---- enumerations --------------------------------------------------------------------------------

std::optional<ConfidenceLevel> confidence_from_code(std::uint32_t code) {
  auto level = from_code<ConfidenceLevel>(code);
  if (!level) return std::nullopt;
  return *level;
}

std::uint32_t confidence_code(ConfidenceLevel level) { return enum_code(level); }

std::optional<WeightProcessorState> processor_state_from_name(std::string_view name) {
  return variant_named<WeightProcessorState>(name);
}

// ---- numbers as the CSV fields write them ---------------------------------------------------------

// A leading '+' is allowed before the digits (not before a '-').
std::string_view without_plus(std::string_view text) {
  // "+5" becomes "5". A lone "+", "++5" and "+-5" keep their plus and are refused later, because
  // from_chars accepts no leading plus.
  if (text.size() >= 2 && text[0] == '+' && text[1] != '-' && text[1] != '+') return text.substr(1);
  return text;
}

// The whole text has to be one decimal number in the range of I: leftover characters leave ptr
// short of end, and overflow sets ec. Spaces are not skipped, and a minus sign is refused for
// unsigned types.
template <class I>
std::optional<I> parse_integer(std::string_view text) {
  text = without_plus(text);
  I value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// Gathers the digits by hand, as std::from_chars is not required to support 128-bit integers.
// Empty text, a sign left after without_plus and any other non-digit give nothing.
std::optional<unsigned __int128> parse_u128(std::string_view text) {
  text = without_plus(text);
  if (text.empty()) return std::nullopt;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  unsigned __int128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With a
    // maximum of 255 and digit 6 the bound is 249 / 10 = 24, so 25 is refused (256 would not fit),
    // while digit 5 gives 25 and lets 255 through.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A decimal or exponent form, "inf", "infinity" or "nan" in any case; beyond the f32 range an
// infinity, below it zero (as a float reader rounds).
std::optional<float> parse_f32(std::string_view text) {
  text = without_plus(text);
  if (text.empty()) return std::nullopt;
  const auto* end = text.data() + text.size();
  float value = 0.0f;
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars moves ptr past the number even when it is out of range, so this refuses trailing
  // text in both cases.
  if (ptr != end) return std::nullopt;
  if (ec == std::errc{}) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // An out-of-range result leaves value untouched and does not tell whether the number was too
  // large or too small. Reading it again as a double shows which: "1e39" becomes infinity and
  // "-1e-50" becomes -0.0.
  double wide = 0.0;
  const auto [wptr, wec] = std::from_chars(text.data(), end, wide);
  if (wptr != end || wec != std::errc{}) return std::nullopt;
  const bool negative = std::signbit(wide);
  // What gets here is either beyond about 3.4e38 or far below 1 in magnitude, so 1.0 separates the
  // two cases.
  if (std::fabs(wide) > 1.0) {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return negative ? -0.0f : 0.0f;
}

// ---- dates and times -------------------------------------------------------------------------------

// Reads 1..max_digits digits at pos.
std::optional<unsigned> digits(std::string_view text, std::size_t& pos, std::size_t min_digits,
                               std::size_t max_digits) {
  unsigned value = 0;
  std::size_t n = 0;
  while (pos < text.size() && n < max_digits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
    ++n;
  }
  // pos has already moved past the digits read, so a caller must give up on failure, as the ones
  // here do. For "7:" a minimum of 2 gives nothing and a minimum of 1 gives 7. A digit beyond
  // max_digits stays in the text and makes the caller's next check fail.
  if (n < min_digits) return std::nullopt;
  return value;
}

// Moves pos only when the character matches.
bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Date, separator and time of day from pos; `narrow` fields take one or two digits, otherwise
// exactly two. Leaves pos after the fraction.
std::optional<NaiveDateTime> date_and_time(std::string_view text, std::size_t& pos, bool (*is_separator)(char),
                                           bool narrow) {
  // The year needs four digits in both modes; narrow loosens only the other fields, so that
  // "2024-3-5 7:04:09" can be read.
  const std::size_t min_digits = narrow ? 1 : 2;
  const auto year = digits(text, pos, 4, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, min_digits, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, min_digits, 2);
  if (!day || pos >= text.size() || !is_separator(text[pos])) return std::nullopt;
  ++pos;
  const auto hour = digits(text, pos, min_digits, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, min_digits, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  const auto second = digits(text, pos, min_digits, 2);
  if (!second) return std::nullopt;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (n < 9) nanos = nanos * 10 + (text[pos] - '0');  // digits past the nanosecond are dropped
      ++pos;
      ++n;
    }
    // A decimal point has to be followed by at least one digit.
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" leaves 25 with n = 2, and seven more factors
    // of ten make 250,000,000.
    for (; n < 9; ++n) nanos *= 10;
  }
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  if (*year < 1678 || *year > 2261 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(*year)}, std::chrono::month{*month},
                                        std::chrono::day{*day}};
  // Refuses month 0 or 13, day 0 and days the month does not have, such as 30 February. It has to
  // come before the conversion to local_days, which gives no dependable day for such a date.
  if (!ymd.ok()) return std::nullopt;
  return NaiveDateTime{std::chrono::local_days{ymd}} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
         std::chrono::seconds{*second} + Clock{nanos};
}

// ---- files ---------------------------------------------------------------------------------------

// Reads the file piece by piece; `consume` returns false to stop early.
template <class Consume>
std::expected<void, WeightLogError> read_file_chunks(const std::string& path, Consume&& consume) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(WeightLogError(WeightLogError::Kind::Io, fmt::format("{}: {}", path, std::strerror(errno))));
  }
  // Closes the descriptor on every way out, including an error returned by consume. The error
  // texts below are built before it runs, so close() cannot change the errno they report.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::array<char, kReadChunkBytes> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the call before anything was read, so the read is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(
          WeightLogError(WeightLogError::Kind::Io, fmt::format("{}: {}", path, std::strerror(errno))));
    }
    if (n == 0) return {};
    // The view points into buffer, which the next read overwrites, so consume has to copy whatever
    // it keeps.
    auto r = consume(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!r) return r;
  }
}

WeightLogError csv_error(const CsvError& e) { return WeightLogError(WeightLogError::Kind::Csv, e.to_string()); }

WeightLogError too_many(std::size_t limit) {
  return WeightLogError(WeightLogError::Kind::TooManyRecords, fmt::format("more than {} records", limit));
}

// Row-by-row view of a CSV record, converting the named fields.
class Row {
 public:
  // Keeps references and a span only, so the record, the columns and the names must outlive the
  // Row. read_csv_file creates one for each record.
  Row(const CsvRecord& record, const CsvColumns& columns, std::span<const std::string_view> names)
      : record_(record), columns_(columns), names_(names) {}

  // i is a position in names_; columns_ translates it to the position in the record, so the file
  // may order its columns differently.
  std::string_view text(std::size_t i) const { return record_.fields[columns_[i]]; }

  template <class T, class Parse>
  void field(std::size_t i, T& out, Parse&& parse, std::string_view type) {
    // After the first failure the remaining calls do nothing. A converter can therefore list its
    // fields without checks, and the error names the first field that failed in that order.
    if (error_) return;
    auto value = parse(text(i));
    if (!value) {
      error_ = WeightLogError(WeightLogError::Kind::Csv,
                              fmt::format("CSV deserialize error: line {}, field `{}`: cannot read \"{}\" as {}",
                                          record_.line, names_[i], text(i), type));
      return;
    }
    out = std::move(*value);
  }

  // Set by the first field that cannot be read. read_csv_file tests it after each conversion and
  // then drops the half-filled value.
  std::optional<WeightLogError> error_;

 private:
  const CsvRecord& record_;
  const CsvColumns& columns_;
  std::span<const std::string_view> names_;
};

// Reads a CSV file whose first record is the header, converting every further record with
// `convert(Row&)`.
template <class T, class Convert>
std::expected<std::vector<T>, WeightLogError> read_csv_file(const std::string& path,
                                                            std::span<const std::string_view> names,
                                                            const WeightLogLimits& limits, Convert&& convert) {
  CsvReader reader;
  std::vector<CsvRecord> pending;
  std::optional<CsvColumns> columns;
  std::vector<T> out;
  // Handles the records collected in pending and leaves it empty for the next chunk.
  auto drain = [&]() -> std::expected<void, WeightLogError> {
    for (const auto& record : pending) {
      // The first record of the file is the header: it fixes the columns and does not count
      // towards max_records.
      if (!columns) {
        auto matched = CsvColumns::match(record, names);
        if (!matched) return std::unexpected(csv_error(matched.error()));
        columns.emplace(std::move(*matched));
        continue;
      }
      // Checked before the conversion, so exactly max_records records are accepted. With a limit
      // of 2, the third record after the header ends the read with TooManyRecords.
      if (out.size() >= limits.max_records) return std::unexpected(too_many(limits.max_records));
      Row row(record, *columns, names);
      T value = convert(row);
      if (row.error_) return std::unexpected(std::move(*row.error_));
      out.push_back(std::move(value));
    }
    pending.clear();
    return {};
  };
  // Draining after each chunk keeps only that chunk's records in pending and stops the reading at
  // the first bad record.
  auto read = read_file_chunks(path, [&](std::string_view bytes) -> std::expected<void, WeightLogError> {
    if (auto r = reader.feed(bytes, pending); !r) return std::unexpected(csv_error(r.error()));
    return drain();
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // finish() can still add to pending once the input has ended, so a second drain is needed after
  // it.
  if (auto r = reader.finish(pending); !r) return std::unexpected(csv_error(r.error()));
  if (auto r = drain(); !r) return std::unexpected(std::move(r.error()));
  // When the reader yields no record at all, not even a header, no column is matched and the
  // result is an empty vector.
  return out;
}

constexpr auto kF32 = [](std::string_view t) { return parse_f32(t); };

// Cannot fail; it returns an optional because Row::field expects one from its parser. The copy is
// needed because t only refers to the record's text.
std::optional<std::string> as_text(std::string_view t) { return std::string(t); }

// A ConfidenceLevel written as its code.
std::optional<ConfidenceLevel> parse_confidence_code(std::string_view t) {
  auto code = parse_integer<std::uint32_t>(t);
  if (!code) return std::nullopt;
  return confidence_from_code(*code);
}

// ---- simplified JSON log -------------------------------------------------------------------------

std::expected<SimplifiedJsonWeightLogEntry, JsonError> decode_simplified_line(std::string_view line) {
  auto tree = parse_json(line);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (!tree->is_object())
    return std::unexpected(json_errors::invalid_type(*tree, "struct SimplifiedJsonWeightLogEntry"));
  RecordReader reader(*tree, "SimplifiedJsonWeightLogEntry", 6);
  SimplifiedJsonWeightLogEntry entry;
  // The timestamp is taken as plain text first and converted once the record as a whole has been
  // accepted.
  std::string timestamp_text;
  reader.required("timestamp", timestamp_text);
  reader.required("weight_cart", entry.weight_cart);
  reader.required("weight_ema", entry.weight_ema);
  reader.required("smart_filter_weight", entry.smart_filter_weight);
  reader.required("smart_filter_confidence", entry.smart_filter_confidence);
  reader.required("weight_fsm_state", entry.weight_fsm_state);
  auto decoded = reader.finish(std::move(entry));
  // An error from the field reader is returned before the timestamp text is looked at, so it takes
  // precedence over a badly written date.
  if (!decoded) return decoded;
  const auto timestamp = parse_rfc3339_utc(timestamp_text);
  if (!timestamp) {
    return std::unexpected(
        JsonError(fmt::format("premature end of input or invalid RFC 3339 date and time \"{}\"", timestamp_text))
            .in_field("timestamp"));
  }
  decoded->timestamp = *timestamp;
  return decoded;
}

bool space_separator(char c) { return c == ' '; }
bool iso_separator(char c) { return c == 'T'; }
bool rfc3339_separator(char c) { return c == 'T' || c == 't' || c == ' '; }

}  // namespace

// ---- public ----------------------------------------------------------------------------------------

std::string WeightLogError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("IoError: {}", detail_);
    case Kind::Csv:
      return fmt::format("CsvError: {}", detail_);
    case Kind::JsonLine:
      return fmt::format("JsonError: {}", detail_);
    case Kind::Timestamp:
      return fmt::format("Unable to parse timestamp: {}", detail_);
    case Kind::TooManyRecords:
      return fmt::format("TooManyRecords: {}", detail_);
  }
  // Reached only when kind_ holds a value outside the enumeration.
  return detail_;
}

SmoothDifferentiator new_differentiator() noexcept { return SmoothDifferentiator{}; }

// Returns a smoothed rate of change per second; each usable interval gives the old rate a weight
// of 0.938 and the new slope 0.062. From rate 0, a rise from 100 to 110 in 100 ms is a slope of
// 100 per second and gives 6.2; the same rise again gives 6.2 * 0.938 + 6.2, about 12.02.
float SmoothDifferentiator::step(NaiveDateTime time, float value) noexcept {
  std::int64_t interval_ns = 0;
  // A signed 64-bit count of nanoseconds spans about 292 years in each direction, so two valid
  // dates can be too far apart to subtract. Such a pair counts as an unusable interval.
  const bool fits =
      !__builtin_sub_overflow(time.time_since_epoch().count(), previous_time.time_since_epoch().count(), &interval_ns);
  constexpr std::int64_t kOneMillisecond = 1'000'000;
  constexpr std::int64_t kOneSecond = 1'000'000'000;
  // Both bounds are exclusive. Repeated or backward times, intervals of 1 ms or less and gaps of 1
  // s or more restart the smoothing from 0. The lower bound also keeps whole_ms at 1 or more, so
  // the division below never has a zero divisor.
  if (fits && interval_ns > kOneMillisecond && interval_ns < kOneSecond) {
    // The interval is cut to whole milliseconds: 12.7 ms counts as 12.
    const auto whole_ms = static_cast<float>(interval_ns / kOneMillisecond);
    rate = rate * 0.938f + ((value - previous_value) * 1000.0f / whole_ms) * 0.062f;
  } else {
    rate = 0.0f;
  }
  // Updated after a restart too, so the next interval is measured from this sample.
  previous_time = time;
  previous_value = value;
  // The first sample has no predecessor, so its result is 0 whatever was computed above.
  if (first_sample) {
    first_sample = false;
    return 0.0f;
  }
  return rate;
}

std::string_view pelmar_unload_state_to_string(std::uint32_t code) noexcept {
  // The code is the index, so the order of the names is the mapping: 4 gives "Unloading", 12
  // "Manual Hold" and 13 "Unknown". The table is static, so the returned view stays valid.
  static constexpr std::string_view kNames[] = {
      "Init",       "Blocked",    "Hold",      "Start",        "Unloading",        "End",
      "Cancel",     "Auto Start", "Auto Stop", "Manual Start", "Manual Unloading", "Manual Stop",
      "Manual Hold"};
  if (code < std::size(kNames)) return kNames[code];
  return "Unknown";
}

std::optional<NaiveDateTime> parse_naive_datetime(std::string_view text, char separator) {
  std::size_t pos = 0;
  // Any separator argument other than 'T' means a space.
  auto result = date_and_time(text, pos, separator == 'T' ? iso_separator : space_separator, true);
  // The whole text has to be used up, so a zone suffix such as "Z" is refused.
  if (!result || pos != text.size()) return std::nullopt;
  return result;
}

std::optional<NaiveDateTime> parse_rfc3339_utc(std::string_view text) {
  std::size_t pos = 0;
  // Unlike parse_naive_datetime, this asks for two digits in every field after the year.
  auto local = date_and_time(text, pos, rfc3339_separator, false);
  if (!local || pos >= text.size()) return std::nullopt;
  const char zone = text[pos++];
  if (zone == 'Z' || zone == 'z') {
    if (pos != text.size()) return std::nullopt;
    return local;
  }
  if (zone != '+' && zone != '-') return std::nullopt;
  const auto hours = digits(text, pos, 2, 2);
  // The colon is required: "+02:00" is read and "+0200" is refused.
  if (!hours || !expect(text, pos, ':')) return std::nullopt;
  const auto minutes = digits(text, pos, 2, 2);
  if (!minutes || pos != text.size() || *hours > 23 || *minutes > 59) return std::nullopt;
  // The offset says how far local time is ahead of UTC, so a plus is subtracted: 12:00:00+02:00 is
  // 10:00:00 UTC.
  const auto offset = std::chrono::hours{*hours} + std::chrono::minutes{*minutes};
  // The local time is at most 23:59 away from the year range's ends, so this stays in 64 bits.
  return zone == '+' ? *local - offset : *local + offset;
}

std::expected<std::vector<AutoParsedWeightLogEntry>, WeightLogError> read_csv_auto_parsed_weight_log(
    const std::string& path, const WeightLogLimits& limits) {
  LOG_INFO(kCsvTarget, "Parsing weight log: {}", path);
  // The numbers passed to row.field below are positions in this list, so the two have to change
  // together. The same holds for the other CSV readers.
  static constexpr std::string_view kNames[] = {"Date [UTC]",
                                                "Time [UTC]",
                                                "Uptime [ms]",
                                                "Total cart weight",
                                                "Unload State",
                                                "Smart Filter Confidence [%]",
                                                "Smart Filter Weight [kg]"};
  return read_csv_file<AutoParsedWeightLogEntry>(path, kNames, limits, [](Row& row) {
    AutoParsedWeightLogEntry e;
    row.field(0, e.date, as_text, "text");
    row.field(1, e.time, as_text, "text");
    row.field(2, e.uptime_ms, parse_u128, "u128");
    row.field(3, e.total_cart_weight, kF32, "f32");
    row.field(4, e.unload_state, parse_integer<std::uint32_t>, "u32");
    // The number must be a known ConfidenceLevel code; any other value fails the whole read.
    row.field(5, e.smart_filter_confidence, parse_confidence_code, "a ConfidenceLevel code");
    // Whole numbers only: "12.5" leaves ".5" unread and is refused.
    row.field(6, e.smart_filter_weight, parse_integer<std::int32_t>, "i32");
    return e;
  });
}

std::expected<std::vector<SmartFilterRecord>, WeightLogError> read_csv_smart_filter_records(
    const std::string& path, const WeightLogLimits& limits) {
  static constexpr std::string_view kNames[] = {"unfiltered_weight", "filtered_weight", "bottom_envelope",
                                                "top_envelope",      "confidence",      "rate"};
  return read_csv_file<SmartFilterRecord>(path, kNames, limits, [](Row& row) {
    SmartFilterRecord r;
    row.field(0, r.unfiltered_weight, kF32, "f32");
    row.field(1, r.filtered_weight, kF32, "f32");
    row.field(2, r.bottom_envelope, kF32, "f32");
    row.field(3, r.top_envelope, kF32, "f32");
    // Read as a plain number here, while the other two CSV forms hold a ConfidenceLevel code.
    row.field(4, r.confidence, kF32, "f32");
    row.field(5, r.rate, kF32, "f32");
    return r;
  });
}

std::expected<std::vector<WeightDetectionRecord>, WeightLogError> read_csv_weight_detection_records(
    const std::string& path, const WeightLogLimits& limits) {
  static constexpr std::string_view kNames[] = {"timestamp",
                                                "filter_confidence",
                                                "unfiltered_weight",
                                                "filtered_weight",
                                                "lower_threshold",
                                                "upper_threshold",
                                                "start_high_sample",
                                                "end_low_sample",
                                                "start_low_sample",
                                                "end_high_sample",
                                                "filter_rate",
                                                "delta",
                                                "weight_detection_state",
                                                "weight_processor_state"};
  return read_csv_file<WeightDetectionRecord>(path, kNames, limits, [](Row& row) {
    WeightDetectionRecord r;
    // The fraction is optional, and one-digit fields are accepted after the year.
    row.field(
        0, r.timestamp, [](std::string_view t) { return parse_naive_datetime(t, 'T'); },
        "a date and time (YYYY-MM-DDTHH:MM:SS)");
    row.field(1, r.filter_confidence, parse_confidence_code, "a ConfidenceLevel code");
    row.field(2, r.unfiltered_weight, kF32, "f32");
    row.field(3, r.filtered_weight, kF32, "f32");
    row.field(4, r.lower_threshold, kF32, "f32");
    row.field(5, r.upper_threshold, kF32, "f32");
    row.field(6, r.start_high_sample, kF32, "f32");
    row.field(7, r.end_low_sample, kF32, "f32");
    row.field(8, r.start_low_sample, kF32, "f32");
    row.field(9, r.end_high_sample, kF32, "f32");
    row.field(10, r.filter_rate, kF32, "f32");
    row.field(11, r.delta, parse_integer<std::int32_t>, "i32");
    row.field(12, r.weight_detection_state, as_text, "text");
    // Matched by name; an unknown state is an error and is not replaced by a default.
    row.field(13, r.weight_processor_state, processor_state_from_name, "a WeightProcessorState name");
    return r;
  });
}

std::expected<std::vector<SimplifiedJsonWeightLogEntry>, WeightLogError> read_json_weight_detection_records(
    const std::string& path, const WeightLogLimits& limits) {
  std::vector<SimplifiedJsonWeightLogEntry> out;
  // Holds the unfinished line between chunks, so a line may be split over several reads.
  std::string line;
  std::uint64_t line_number = 0;
  // Decodes the text gathered in line and empties it. The count goes up first, so line numbers in
  // errors start at 1. A blank line is not skipped: it goes to the decoder as empty text.
  auto take_line = [&]() -> std::expected<void, WeightLogError> {
    ++line_number;
    std::string_view text = line;
    // Removes the carriage return of a CRLF line end, which the search for '\n' leaves in the
    // text.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (out.size() >= limits.max_records) return std::unexpected(too_many(limits.max_records));
    auto entry = decode_simplified_line(text);
    if (!entry) {
      return std::unexpected(WeightLogError(WeightLogError::Kind::JsonLine,
                                            fmt::format("line {}: {}", line_number, entry.error().to_string())));
    }
    out.push_back(std::move(*entry));
    line.clear();
    return {};
  };
  auto read = read_file_chunks(path, [&](std::string_view bytes) -> std::expected<void, WeightLogError> {
    // One chunk can hold several lines or only part of one. After "A\nB" and then "C\n", the lines
    // taken are "A" and "BC".
    while (!bytes.empty()) {
      const auto newline = bytes.find('\n');
      // Without a newline the length is npos, and substr then returns the rest of the chunk.
      const auto piece = bytes.substr(0, newline);
      // Checked before appending, so the stored line never grows beyond the limit, even in a file
      // with no line ends. A carriage return counts towards the length. The message adds 1 because
      // take_line has not counted this line yet.
      if (line.size() + piece.size() > limits.max_json_line_bytes) {
        return std::unexpected(
            WeightLogError(WeightLogError::Kind::JsonLine,
                           fmt::format("line {}: longer than {} bytes", line_number + 1, limits.max_json_line_bytes)));
      }
      line.append(piece);
      if (newline == std::string_view::npos) break;
      if (auto r = take_line(); !r) return r;
      bytes.remove_prefix(newline + 1);
    }
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // A last line without a line end still counts; nothing after a final line end is no line.
  if (!line.empty()) {
    if (auto r = take_line(); !r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

std::vector<SmartFilterRecord> parse_smart_filter_records(std::vector<AutoParsedWeightLogEntry> entries) {
  std::vector<SmartFilterRecord> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    SmartFilterRecord r;
    // Only three fields are filled here; the envelopes and the rate keep the values a new record
    // starts with.
    r.unfiltered_weight = e.total_cart_weight;
    r.filtered_weight = static_cast<float>(e.smart_filter_weight);
    // The code is taken as a percentage, so code 5 becomes 0.05.
    r.confidence = static_cast<float>(confidence_code(e.smart_filter_confidence)) / 100.0f;
    out.push_back(r);
  }
  return out;
}

std::expected<std::vector<WeightDetectionRecord>, WeightLogError> parse_weight_detection_records(
    std::vector<AutoParsedWeightLogEntry> entries) {
  std::vector<WeightDetectionRecord> out;
  out.reserve(entries.size());
  // One differentiator runs through all entries, so each rate depends on those before it, and
  // reordering or splitting the list changes the results.
  auto differentiator = new_differentiator();
  bool first = true;
  for (auto& e : entries) {
    // The log writes the hour without a leading zero and may leave out the fraction.
    std::string padded = e.time;
    // A colon at index 1 means a one-digit hour: "7:04:09" becomes "07:04:09", and the next line
    // makes it "07:04:09.000000".
    if (padded.find(':') == 1) padded.insert(padded.begin(), '0');
    if (padded.find('.') == std::string::npos) padded += ".000000";
    const auto sample_time = parse_naive_datetime(e.date + " " + padded, ' ');
    const auto timestamp = parse_naive_datetime(e.date + "T" + e.time, 'T');
    // One unreadable date or time rejects the whole list. For a readable entry both values are the
    // same instant: sample_time drives the differentiator and timestamp goes into the record.
    if (!sample_time || !timestamp) {
      return std::unexpected(
          WeightLogError(WeightLogError::Kind::Timestamp, fmt::format("\"{}\" \"{}\"", e.date, e.time)));
    }
    const float filtered = static_cast<float>(e.smart_filter_weight);
    const float rate = differentiator.step(*sample_time, filtered);

    WeightDetectionRecord r;
    r.timestamp = *timestamp;
    // The first record gets code 0 whatever was logged, and later records have code 5 replaced by
    // 2; other codes pass unchanged. Logged codes 5, 5 thus become 0, 2. The results are
    // dereferenced unchecked, so 0 and 2 must remain valid ConfidenceLevel codes.
    if (first) {
      r.filter_confidence = *confidence_from_code(0);
    } else if (confidence_code(e.smart_filter_confidence) == 5) {
      r.filter_confidence = *confidence_from_code(2);
    } else {
      r.filter_confidence = e.smart_filter_confidence;
    }
    r.unfiltered_weight = e.total_cart_weight;
    r.filtered_weight = filtered;
    r.filter_rate = rate;
    r.weight_detection_state = std::string(pelmar_unload_state_to_string(e.unload_state));
    // The CSV form has no column for this state, so every record gets the same one.
    r.weight_processor_state = WeightProcessorState::SmartFilterConfigured;
    out.push_back(std::move(r));
    first = false;
  }
  return out;
}

std::vector<WeightDetectionRecord> parse_weight_detection_records_from_simplified_json_logs(
    std::vector<SimplifiedJsonWeightLogEntry> entries) {
  std::vector<WeightDetectionRecord> out;
  out.reserve(entries.size());
  auto differentiator = new_differentiator();
  // The timestamps were already converted when the lines were read, so nothing here can fail on a
  // date and the result is a plain vector.
  for (const auto& e : entries) {
    WeightDetectionRecord r;
    r.filter_rate = differentiator.step(e.timestamp, e.smart_filter_weight);
    r.timestamp = e.timestamp;
    r.unfiltered_weight = e.weight_cart;
    r.filtered_weight = e.smart_filter_weight;
    r.filter_confidence = parse_confidence_level(saturating_cast<std::uint32_t>(e.smart_filter_confidence));
    // The JSON lines carry no unload state, so a fixed text takes its place.
    r.weight_detection_state = "missing";
    r.weight_processor_state = e.weight_fsm_state;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vardel::utils
