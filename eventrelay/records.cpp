/*
 * Turns the JSON text of channel events into typed records and keeps the newest location per
 * serial as ready-made JSON. A decoder parses the text, reads the required keys into a record and
 * returns either that record or the first stage's error that stopped it. Locations then pass
 * through put, which serialises them once with append_location, so json only joins stored strings.
 * Two maps, one by serial and one by update stamp, must change together with the byte total, or
 * eviction and the bounds go wrong.
 */
#include "eventrelay/records.hpp"

#include <chrono>

#include <fmt/format.h>

namespace vardel::utils {

// Specialised ahead of decode_location, because the codecs for the nested fill and gps objects
// must be declared before their first use.
template <>
struct JsonCodec<eventrelay::LocationFillData> {
  static std::expected<eventrelay::LocationFillData, JsonError> read(const Json& v) {
    RecordReader r(v, "LocationFillData", 3);
    eventrelay::LocationFillData d;
    r.required("amount", d.amount);
    r.required("capacity", d.capacity);
    r.required("unit", d.unit);
    return r.finish(std::move(d));
  }
};

template <>
struct JsonCodec<eventrelay::LocationGpsData> {
  static std::expected<eventrelay::LocationGpsData, JsonError> read(const Json& v) {
    RecordReader r(v, "LocationGpsData", 4);
    eventrelay::LocationGpsData d;
    r.required("latitude", d.latitude);
    r.required("longitude", d.longitude);
    r.required("course", d.course);
    r.required("speed", d.speed);
    return r.finish(std::move(d));
  }
};

}  // namespace vardel::utils

namespace vardel::eventrelay {

// The view points into `data`, so it must not outlive that value.
std::string_view data_text(const utils::Json& data) {
  if (data.is_string()) return data.get_ref<const utils::Json::string_t&>();
  return {};
}

std::expected<LocationMessage, utils::JsonError> decode_location(std::string_view text) {
  auto tree = utils::parse_json(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  utils::RecordReader r(*tree, "LocationMessage", 9);
  LocationMessage m;
  r.required("id", m.id);
  r.required("serial", m.serial);
  r.required("name", m.name);
  r.required("type", m.type);
  r.required("live", m.live);
  r.required("fill", m.fill);
  r.required("gps", m.gps);
  r.required("timestamp", m.timestamp);
  r.required("info", m.info);
  return r.finish(std::move(m));
}

std::expected<SyncStatusMessage, utils::JsonError> decode_sync_status(std::string_view text) {
  auto tree = utils::parse_json(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  utils::RecordReader r(*tree, "SyncStatusMessage", 3);
  SyncStatusMessage m;
  std::string date;
  r.required("status", m.status);
  r.required("status_date", date);
  r.required("errors", m.errors);
  // Leaves before the date is parsed, so a missing key is reported as such and not as an invalid
  // empty date.
  if (r.failed()) return r.finish(std::move(m));
  auto parsed = utils::parse_rfc3339_utc(date);
  if (!parsed) {
    return std::unexpected(utils::json_errors::invalid_value(fmt::format("string {}", utils::debug_quote(date)),
                                                             "an RFC 3339 date and time")
                               .in_field("status_date"));
  }
  m.status_date = *parsed;
  return m;
}

std::expected<ReSyncMessage, utils::JsonError> decode_re_sync(std::string_view text) {
  auto tree = utils::parse_json(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  utils::RecordReader r(*tree, "ReSyncMessage", 1);
  ReSyncMessage m;
  r.required("triggered_by", m.triggered_by);
  return r.finish(std::move(m));
}

void append_location(std::string& out, const LocationMessage& m) {
  utils::ObjectWriter w(out);
  w.field("id", m.id);
  w.field("serial", m.serial);
  w.field("name", m.name);
  w.field("type", m.type);
  w.field("live", m.live);
  {
    // The nested object is completed in its own string first, then inserted as raw JSON.
    std::string fill;
    utils::ObjectWriter f(fill);
    f.field("amount", m.fill.amount);
    f.field("capacity", m.fill.capacity);
    f.field("unit", m.fill.unit);
    f.finish();
    w.raw_field("fill", fill);
  }
  {
    std::string gps;
    utils::ObjectWriter g(gps);
    g.field("latitude", m.gps.latitude);
    g.field("longitude", m.gps.longitude);
    g.field("course", m.gps.course);
    g.field("speed", m.gps.speed);
    g.finish();
    w.raw_field("gps", gps);
  }
  w.field("timestamp", m.timestamp);
  w.field("info", m.info);
  w.finish();
}

LatestLocations::LatestLocations(std::size_t max_records, std::size_t max_bytes)
    : max_records_(max_records == 0 ? 1 : max_records), max_bytes_(max_bytes) {}

// Subtracts exactly what put added. The by_serial_ entry goes last, since the lines before it
// still read through the iterator.
void LatestLocations::erase(std::map<std::string, Entry>::iterator it) {
  bytes_ -= it->first.size() + it->second.json.size();
  by_age_.erase(it->second.stamp);
  by_serial_.erase(it);
}

// Must count the same way as put, which refuses a record by this cost.
std::size_t location_bytes(const LocationMessage& record) {
  std::string json;
  append_location(json, record);
  return record.serial.size() + json.size();
}

std::optional<std::size_t> LatestLocations::put(const LocationMessage& record) {
  std::string json;
  append_location(json, record);
  const std::size_t cost = record.serial.size() + json.size();
  // Kept alone it would still be past the bound, which holds for what is written to Redis too.
  if (cost > max_bytes_) return std::nullopt;
  // Removed before the bounds are checked, so updating a known serial in a full table of 1024
  // counts 1023 and pushes out no other for the record bound.
  if (auto it = by_serial_.find(record.serial); it != by_serial_.end()) erase(it);
  std::size_t left_out = 0;
  // The oldest give way.
  while (!by_serial_.empty() && (by_serial_.size() >= max_records_ || bytes_ + cost > max_bytes_)) {
    erase(by_serial_.find(by_age_.begin()->second));
    ++left_out;
  }
  // A fresh stamp on each put makes an updated serial the newest again.
  const std::uint64_t stamp = next_stamp_++;
  by_age_.emplace(stamp, record.serial);
  by_serial_.emplace(record.serial, Entry{std::move(json), stamp});
  bytes_ += cost;
  return left_out;
}

std::string LatestLocations::json() const {
  std::string out;
  // Enough for the brackets and commas without regrowth, as bytes_ also counts the serials.
  out.reserve(bytes_ + by_serial_.size() + 2);
  out += '[';
  for (const auto& [serial, entry] : by_serial_) {
    if (out.size() > 1) out += ',';
    out += entry.json;
  }
  out += ']';
  return out;
}

}  // namespace vardel::eventrelay
