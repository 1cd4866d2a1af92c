#pragma once

// The records that the channel events carry, their strict decoders and the writer of the location
// table. Pure: no Asio, so it compiles in seconds and is tested on bytes.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "domain/csv.hpp"
#include "domain/enums.hpp"
#include "formats/json.hpp"

namespace vardel::eventrelay {

struct LocationFillData {
  float amount = 0;
  float capacity = 0;
  std::string unit;
  bool operator==(const LocationFillData&) const = default;
};

struct LocationGpsData {
  float latitude = 0;
  float longitude = 0;
  float course = 0;
  float speed = 0;
  bool operator==(const LocationGpsData&) const = default;
};

// The location of one machine of the user's fleet.
struct LocationMessage {
  std::string id;
  std::string serial;
  std::string name;
  std::uint8_t type = 0;
  bool live = false;
  LocationFillData fill;
  LocationGpsData gps;
  std::string timestamp;  // carried through, not parsed
  utils::Json info;       // any value, null included
  bool operator==(const LocationMessage&) const = default;
};

struct SyncStatusMessage {
  utils::SyncStatus status = utils::SyncStatus::Unknown;
  utils::NaiveDateTime status_date{};  // the RFC 3339 date, as UTC
  std::uint32_t errors = 0;
};

struct ReSyncMessage {
  std::string triggered_by;
};

// Latest record per serial.
using LocationTable = std::map<std::string, LocationMessage>;

// An event's data as the JSON text it should be: a JSON string gives its text, anything else the
// empty text (which then fails to decode).
std::string_view data_text(const utils::Json& data);

// Strict decoders of one JSON text: every listed key required, other keys ignored.
std::expected<LocationMessage, utils::JsonError> decode_location(std::string_view text);
std::expected<SyncStatusMessage, utils::JsonError> decode_sync_status(std::string_view text);
std::expected<ReSyncMessage, utils::JsonError> decode_re_sync(std::string_view text);

// Compact JSON of one record, keys in the record's order; floats in the shortest f32 form, non-finite
// ones as null.
void append_location(std::string& out, const LocationMessage& record);
// The array of every record in the table.
std::string locations_json(const LocationTable& table);

}  // namespace vardel::eventrelay
