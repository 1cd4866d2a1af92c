#pragma once

// The records that the channel events carry, their strict decoders and the writer of the location
// table. Pure: no Asio, so it compiles in seconds and is tested on bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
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
  bool operator==(const SyncStatusMessage&) const = default;
};

struct ReSyncMessage {
  std::string triggered_by;
};

// Bounds of LatestLocations. A fleet is tens of machines with records of a few hundred bytes; the
// bounds are far above that, and hold against a peer that sends new serials (or large "info") without
// end: the table, and the text written whole at every change, stay this small.
inline constexpr std::size_t kMaxLocations = 1024;
inline constexpr std::size_t kMaxLocationBytes = std::size_t{256} * 1024;

// The latest location of every serial, each record kept as the compact JSON it is written as. When a
// record does not fit within the bounds, the serials updated longest ago are left out to make room.
class LatestLocations {
 public:
  explicit LatestLocations(std::size_t max_records = kMaxLocations, std::size_t max_bytes = kMaxLocationBytes);

  // Takes the record in place of its serial's earlier one; returns how many serials were left out.
  // A record larger than the whole byte bound is refused (nothing returned) and the table is left
  // as it was.
  std::optional<std::size_t> put(const LocationMessage& record);
  // The JSON array of every record kept, by serial.
  std::string json() const;
  std::size_t size() const noexcept { return by_serial_.size(); }
  // The bytes of the records kept (their JSON and their serials).
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  struct Entry {
    std::string json;
    std::uint64_t stamp;
  };
  void erase(std::map<std::string, Entry>::iterator it);

  std::size_t max_records_;
  std::size_t max_bytes_;
  std::map<std::string, Entry> by_serial_;
  std::map<std::uint64_t, std::string> by_age_;  // stamp of the last update -> serial
  std::uint64_t next_stamp_ = 0;
  std::size_t bytes_ = 0;
};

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
// What one record costs the table's byte bound: its JSON and its serial.
std::size_t location_bytes(const LocationMessage& record);

}  // namespace vardel::eventrelay
