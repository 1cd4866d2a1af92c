#pragma once

// Field records for the cellwatch tests: a square field around the simulated modem's default track.

#include <string>

#include <fmt/format.h>

namespace vardel::cellwatch::test {

inline constexpr const char* kFieldA = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kFieldB = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kDetectedPath = "/api/farm-management/geofence/detected";

// The JSON of a field record whose geofence is a square of 2 x half_width degrees centred on the
// track (a circle of about 0.0012 degrees).
inline std::string field_json(const char* field_id, double half_width = 0.01) {
  const double lat = 48.117300, lon = 11.516667, d = half_width;
  return fmt::format(
      R"({{"id":"{}","name":"North","area":1,"accumulated_weight":0,"accumulated_volume":0,"geofence":{{"type":"Polygon","coordinates":[[[{},{}],[{},{}],[{},{}],[{},{}],[{},{}]]]}}}})",
      field_id, lon - d, lat - d, lon + d, lat - d, lon + d, lat + d, lon - d, lat + d, lon - d, lat - d);
}

}  // namespace vardel::cellwatch::test
