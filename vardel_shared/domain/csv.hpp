#pragma once

// Readers of recorded weight logs, for replaying and studying unloads off-line: the controller's
// unload log in CSV form, the simplified log with one JSON object per line, and smart-filter and
// weight-detection records in their own CSV layout; plus the converters into weight-detection
// records. The readers take a path, read the whole file and give the list or the first error
// (never a partial list). They block on the file: call them from a tool or the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/enums.hpp"
#include "text/utc_text.hpp"

namespace vardel::utils {

// Most records one reader call returns, and the longest line of the JSON-lines log.
inline constexpr std::size_t kMaxWeightLogRecords = 2'000'000;
inline constexpr std::size_t kMaxJsonLogLineBytes = 64 * 1024;

struct WeightLogLimits {
  std::size_t max_records = kMaxWeightLogRecords;
  std::size_t max_json_line_bytes = kMaxJsonLogLineBytes;
};

class WeightLogError {
 public:
  enum class Kind : std::uint8_t {
    Io,              // the file cannot be opened or read
    Csv,             // a malformed CSV row, a missing or doubled column, a field of the wrong form
    JsonLine,        // a line that is not the expected JSON object
    Timestamp,       // a date and time that cannot be read while converting entries
    TooManyRecords,  // more than max_records
  };

  WeightLogError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // "IoError: …", "CsvError: …", "JsonError: …", "Unable to parse timestamp: …",
  // "TooManyRecords: …"
  std::string to_string() const;

 private:
  Kind kind_;
  std::string detail_;
};

// One row of the controller's unload log (CSV), columns matched by header text.
struct AutoParsedWeightLogEntry {
  std::string date;                           // "Date [UTC]", YYYY-MM-DD
  std::string time;                           // "Time [UTC]", H:MM:SS or HH:MM:SS, optional fraction
  unsigned __int128 uptime_ms = 0;            // "Uptime [ms]"
  float total_cart_weight = 0.0f;             // "Total cart weight"
  std::uint32_t unload_state = 0;             // "Unload State"
  ConfidenceLevel smart_filter_confidence{};  // "Smart Filter Confidence [%]", as its code
  std::int32_t smart_filter_weight = 0;       // "Smart Filter Weight [kg]"

  bool operator==(const AutoParsedWeightLogEntry&) const = default;
};

struct SmartFilterRecord {
  float unfiltered_weight = 0.0f;
  float filtered_weight = 0.0f;
  float bottom_envelope = 0.0f;
  float top_envelope = 0.0f;
  float confidence = 0.0f;
  float rate = 0.0f;

  bool operator==(const SmartFilterRecord&) const = default;
};

struct WeightDetectionRecord {
  NaiveDateTime timestamp{};
  ConfidenceLevel filter_confidence{};
  float unfiltered_weight = 0.0f;
  float filtered_weight = 0.0f;
  float lower_threshold = 0.0f;
  float upper_threshold = 0.0f;
  float start_high_sample = 0.0f;
  float end_low_sample = 0.0f;
  float start_low_sample = 0.0f;
  float end_high_sample = 0.0f;
  float filter_rate = 0.0f;
  std::int32_t delta = 0;
  std::string weight_detection_state;
  WeightProcessorState weight_processor_state{};

  bool operator==(const WeightDetectionRecord&) const = default;
};

// One line of the simplified JSON log.
struct SimplifiedJsonWeightLogEntry {
  NaiveDateTime timestamp{};  // RFC 3339 with offset, kept as the UTC time
  float weight_cart = 0.0f;
  float weight_ema = 0.0f;
  float smart_filter_weight = 0.0f;
  float smart_filter_confidence = 0.0f;  // a percentage
  WeightProcessorState weight_fsm_state{};

  bool operator==(const SimplifiedJsonWeightLogEntry&) const = default;
};

// A smoothed rate of change (units per second) of a sampled series.
struct SmoothDifferentiator {
  NaiveDateTime previous_time{};  // 1970-01-01 00:00:00 when fresh
  float rate = 0.0f;
  float previous_value = 0.0f;
  bool first_sample = true;

  // Samples further apart than 1 ms and closer than 1 s (both excluded) move the rate by
  // rate × 0.938 + (Δvalue × 1000 ÷ whole milliseconds) × 0.062; any other interval (also a
  // negative one) resets it to 0. The first sample gives 0 (its computed rate is still kept).
  float step(NaiveDateTime time, float value) noexcept;
};

SmoothDifferentiator new_differentiator() noexcept;

// Logs "Parsing weight log: {path}" (info, target "utils::csv") first.
std::expected<std::vector<AutoParsedWeightLogEntry>, WeightLogError> read_csv_auto_parsed_weight_log(
    const std::string& path, const WeightLogLimits& limits = {});
std::expected<std::vector<SmartFilterRecord>, WeightLogError> read_csv_smart_filter_records(
    const std::string& path, const WeightLogLimits& limits = {});
std::expected<std::vector<WeightDetectionRecord>, WeightLogError> read_csv_weight_detection_records(
    const std::string& path, const WeightLogLimits& limits = {});
// Every line (an empty one too) must be one JSON object.
std::expected<std::vector<SimplifiedJsonWeightLogEntry>, WeightLogError> read_json_weight_detection_records(
    const std::string& path, const WeightLogLimits& limits = {});

std::vector<SmartFilterRecord> parse_smart_filter_records(std::vector<AutoParsedWeightLogEntry> entries);
// Fails with a Timestamp error on the first entry whose date and time cannot be read.
std::expected<std::vector<WeightDetectionRecord>, WeightLogError> parse_weight_detection_records(
    std::vector<AutoParsedWeightLogEntry> entries);
std::vector<WeightDetectionRecord> parse_weight_detection_records_from_simplified_json_logs(
    std::vector<SimplifiedJsonWeightLogEntry> entries);

// The text of a code of the unload state machine: 0 to 12 give "Init", "Blocked", "Hold", "Start",
// "Unloading", "End", "Cancel", "Auto Start", "Auto Stop", "Manual Start", "Manual Unloading",
// "Manual Stop", "Manual Hold"; any other code "Unknown".
std::string_view pelmar_unload_state_to_string(std::uint32_t code) noexcept;

// "YYYY-MM-DD", a separator ('T' or ' '), "H:M:S" with one or two digits each and an optional
// fraction of up to nine digits; nothing when it is not such a text or not a real date and time.
std::optional<NaiveDateTime> parse_naive_datetime(std::string_view text, char separator);
// RFC 3339 ("2024-05-01T07:05:03.25+02:00", "…Z"), converted to UTC.
std::optional<NaiveDateTime> parse_rfc3339_utc(std::string_view text);

}  // namespace vardel::utils
