#pragma once

// NmeaGprmc: one RMC sentence (recommended minimum position data) from the modem's NMEA output,
// split at commas. Pure: no Asio. The checksum is kept as text and not verified: the position the
// system publishes comes from the modem manager's own decimal latitude and longitude, and only the
// date, time, speed and course are taken from here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::modem_control {

// A character field that is not exactly one character.
inline constexpr char32_t kNmeaUnreadableChar = U'X';

struct NmeaGprmc {
  std::string sentence_id;           // 0: talker and type, "$GPRMC"
  std::string time;                  // 1: hhmmss.sss (UTC)
  char32_t status = 0;               // 2: A valid, V void
  float latitude = 0;                // 3: ddmm.mmmm
  char32_t lat_direction = 0;        // 4: N or S
  float longitude = 0;               // 5: dddmm.mmmm
  char32_t lon_direction = 0;        // 6: E or W
  float speed_knots = 0;             // 7: speed over ground
  float course = 0;                  // 8: course over ground, degrees
  std::string date;                  // 9: ddmmyy
  float variation = 0;               // 10: magnetic variation, degrees
  char32_t variation_direction = 0;  // 11
  char32_t mode = 0;                 // 12: mode indicator
  char32_t navigation_status = 0;    // 13
  std::string checksum;              // after the "*" of the last field

  bool operator==(const NmeaGprmc&) const = default;

  // The record of a sentence's fields (position 0 is "$GPRMC"); nothing, with WARN "NMEA response
  // length mismatch", when there are fewer than 12. The last field's data part (before "*") stands
  // at the last position; positions past the end read as empty.
  static std::optional<NmeaGprmc> from_list(const std::vector<std::string_view>& fields);
  static std::optional<NmeaGprmc> from_list(const std::vector<std::string>& fields);

  struct Split {
    std::string_view data;
    std::string_view checksum;
  };
  // Data before the first "*", checksum after it; without "*" the whole field is data.
  static Split split_checksum(std::string_view field) noexcept;

  // ddmmyy -> "20yy-mm-dd"; nothing (WARN "NmeaGprmc::pre_parse_date invalid length") unless the
  // text is exactly six ASCII characters.
  static std::optional<std::string> pre_parse_date(std::string_view text);
  // hhmmss.fff -> "hh:mm:ss.fff"; nothing (WARN "NmeaGprmc::pre_parse_time invalid end length")
  // unless the text is at least nine ASCII characters.
  static std::optional<std::string> pre_parse_time(std::string_view text);

  // Speed over ground in km/h (knots x 1.852, in f32).
  float get_sog_kmh() const noexcept { return speed_knots * 1.852F; }
};

// What one location report's reading finds wrong, said by its reader as one line (one line per
// answer, not one per piece of it). While a collector lives on this thread, the NMEA and location
// readers hand their WARN lines to it instead of writing them; without one they write them.
class NmeaFaults {
 public:
  NmeaFaults();
  ~NmeaFaults();
  NmeaFaults(const NmeaFaults&) = delete;
  NmeaFaults& operator=(const NmeaFaults&) = delete;

  // True when a collector took the fault: `text` as worded, `condition` what stays the same while
  // the fault lasts (the text without its changing figures).
  static bool collect(std::string_view condition, std::string_view text);

  bool empty() const noexcept { return texts_.empty(); }
  // The faults' texts, joined with "; ".
  std::string text() const;
  // Their conditions, joined likewise.
  std::string condition() const;

 private:
  NmeaFaults* outer_;
  std::vector<std::string> conditions_;
  std::vector<std::string> texts_;
};

// Most fields a sentence is split into: positions 0 to 13 of an RMC sentence and its last field.
inline constexpr std::size_t kMaxNmeaFields = 15;

// The sentence split at every ","; a sentence of more fields than kMaxNmeaFields gives its first
// kMaxNmeaFields - 1 and its last (which holds the checksum), so that what a sentence costs is
// bounded by the fields a sentence has, not by its commas.
std::vector<std::string_view> split_nmea_fields(std::string_view sentence);

}  // namespace vardel::modem_control
