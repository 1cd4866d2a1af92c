#pragma once

// GpsData: one GPS fix built from the modem manager's location report, and the pure steps that
// build it (RMC selection, RMC timestamp, latitude and longitude). No Asio.

#include <expected>
#include <string>
#include <string_view>

#include "modem_control/mmcli_records.hpp"
#include "modem_control/modem_error.hpp"
#include "modem_control/nmea.hpp"

namespace vardel::modem_control {

struct GpsData {
  double latitude = 0;    // degrees (read as f32, widened)
  double longitude = 0;   // degrees (read as f32, widened)
  float course = 0;       // degrees, from the RMC sentence
  float speed = 0;        // km/h, from the RMC sentence
  std::string timestamp;  // RMC date and time as RFC 3339 UTC; empty when unreadable

  // Exact comparison of every field: a fix is published only when it differs from the last.
  bool operator==(const GpsData&) const = default;
};

// The text the modem manager reports for a coordinate while the GPS has no fix yet (every cold start,
// every shed): no position, but no fault either.
inline constexpr std::string_view kNoFixText = "--";
// The payload of the error a location without a fix gives (kind ParseFloatError).
inline constexpr std::string_view kNoFixMessage = "no fix yet";

// The gps latitude / longitude text of a location report as an f32 (WARN "Failed to parse GPS
// latitude" / "... longitude", target modem_control::mmcli, on failure). "--" (no fix yet, without
// a WARN), a text that is no number, a non-finite value and a value beyond +-90 / +-180 degrees are
// all failures: a position of 0, 0 in the Gulf of Guinea is worse than no position.
std::expected<float, FloatParseError> get_latitude(const mmcli::ModemLocation& location);
std::expected<float, FloatParseError> get_longitude(const mmcli::ModemLocation& location);

// The first sentence of the report's NMEA list whose first field contains "RMC", read with
// NmeaGprmc::from_list (the default record when that gives none); with no RMC sentence at all
// WARN "Failed to Match GPS ID!" and the default record. Logs with target modem_control::modem_data.
NmeaGprmc parse_mmcli_nmea_response(const mmcli::ModemLocation& location);

// The RMC date and time as RFC 3339 in UTC ("2094-03-23T12:35:19.500+00:00"), or the empty text
// (DEBUG "Invalid GPS datetime" / WARN "Unable to convert GPS date/time '{}': {}").
std::string rmc_timestamp(const NmeaGprmc& rmc);

// "YYYY-MM-DD HH:MM:SS.f" (one to nine fraction digits) as RFC 3339 UTC with the fraction written
// in groups of three digits as far as needed. Exposed for tests.
std::expected<std::string, DateParseError> gps_datetime_to_rfc3339(std::string_view text);

// Steps 3 to 6 of ModemData::get_gps_data on a location report already read. A coordinate of "--"
// gives the no-fix error (is_no_fix).
std::expected<GpsData, ModemError> gps_data_from_location(const mmcli::ModemLocation& location);

// True for the error of a location report without a fix yet: the GPS works, it has no position.
bool is_no_fix(const ModemError& error);

}  // namespace vardel::modem_control
