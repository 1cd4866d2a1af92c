#pragma once

// The farm records that the farm-management service owns and the system only reads: as parameter
// values (ACTIVE_TRUCK, ACTIVE_CROP, ACTIVE_FIELD, ACTIVE_BIN, ACTIVE_SEASON, ...) and in the answers
// of the service's field routes.
//
// JSON form of Truck, Crop and Field: an object keyed by the field names (unknown keys skipped,
// a key given twice refused by the reader, optional fields absent or null), or an array of the field
// values in declaration order (exactly as many as the record has fields). f32 fields take any JSON
// number, i32 fields an integer in range.
//
// The other records are carried, not read: each keeps the JSON object it was given, whole.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geo/geojson.hpp"
#include "formats/json.hpp"

namespace vardel::utils {

struct Truck {
  static constexpr std::string_view kTypeName = "Truck";
  static constexpr std::size_t kFieldCount = 15;

  std::string id;
  std::string name;
  float weight_capacity = 0;
  float volume_capacity = 0;
  float weight_accumulated = 0;
  float volume_accumulated = 0;
  std::optional<float> weight_alarm_1;
  std::optional<float> weight_alarm_2;
  std::optional<float> weight_alarm_3;
  std::optional<float> weight_alarm_4;
  std::optional<std::string> parent_id;
  std::string active_truckload_id;
  std::optional<std::vector<Truck>> compartments;  // copied with the truck (deep copy)
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  bool operator==(const Truck&) const = default;
};

struct Crop {
  static constexpr std::string_view kTypeName = "Crop";
  static constexpr std::size_t kFieldCount = 6;

  std::optional<std::string> id;
  std::string name;
  float density = 0;  // test weight: turns weight into volume
  float temperature = 0;
  float moisture = 0;
  std::int32_t moisture_id = 0;  // crop type code for the moisture sensor (a MoistureId code, unchecked)

  bool operator==(const Crop&) const = default;
};

struct Field {
  static constexpr std::string_view kTypeName = "Field";
  static constexpr std::size_t kFieldCount = 7;

  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> farm_id;
  float area = 0;
  float accumulated_weight = 0;
  float accumulated_volume = 0;
  // Absent when the key is missing or its value is not a GeoJSON object (see deserialize_geojson).
  std::optional<GeoJson> geofence;

  bool operator==(const Field&) const = default;
};

// Records whose fields no program reads: the JSON object as the service sent it.
#define VARDEL_OPAQUE_FARM_RECORD(Name)                  \
  struct Name {                                          \
    static constexpr std::string_view kTypeName = #Name; \
    Json fields = Json::object();                        \
    bool operator==(const Name&) const = default;        \
  };
VARDEL_OPAQUE_FARM_RECORD(Client)
VARDEL_OPAQUE_FARM_RECORD(SlimClient)
VARDEL_OPAQUE_FARM_RECORD(Farm)
VARDEL_OPAQUE_FARM_RECORD(SlimFarm)
VARDEL_OPAQUE_FARM_RECORD(SlimField)
VARDEL_OPAQUE_FARM_RECORD(SlimTruck)
VARDEL_OPAQUE_FARM_RECORD(SlimTruckCompartment)
VARDEL_OPAQUE_FARM_RECORD(Truckload)
VARDEL_OPAQUE_FARM_RECORD(Combine)
VARDEL_OPAQUE_FARM_RECORD(Bin)
VARDEL_OPAQUE_FARM_RECORD(SlimBin)
VARDEL_OPAQUE_FARM_RECORD(SlimCrop)
VARDEL_OPAQUE_FARM_RECORD(Season)
VARDEL_OPAQUE_FARM_RECORD(SlimSeason)
VARDEL_OPAQUE_FARM_RECORD(Unload)
VARDEL_OPAQUE_FARM_RECORD(UnloadLog)
VARDEL_OPAQUE_FARM_RECORD(BinTransfer)
#undef VARDEL_OPAQUE_FARM_RECORD

template <class T>
concept OpaqueFarmRecord = requires(const T& r) {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
  { r.fields } -> std::convertible_to<const Json&>;
};

template <>
struct JsonCodec<Truck> {
  static std::expected<Truck, JsonError> read(const Json& v);
  static void write(std::string& out, const Truck& truck);
};

template <>
struct JsonCodec<Crop> {
  static std::expected<Crop, JsonError> read(const Json& v);
  static void write(std::string& out, const Crop& crop);
};

template <>
struct JsonCodec<Field> {
  static std::expected<Field, JsonError> read(const Json& v);
  static void write(std::string& out, const Field& field);
};

// A GeoJSON value on its own: written as its object, read like Field's geofence but failing instead
// of giving nothing.
template <>
struct JsonCodec<GeoJson> {
  static std::expected<GeoJson, JsonError> read(const Json& v);
  static void write(std::string& out, const GeoJson& g) { append_json_value(out, g.json()); }
};

template <OpaqueFarmRecord T>
struct JsonCodec<T> {
  static std::expected<T, JsonError> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(json_errors::invalid_type(v, fmt::format("struct {}", T::kTypeName)));
    T record;
    record.fields = v;
    return record;
  }
  static void write(std::string& out, const T& record) { append_json_value(out, record.fields); }
};

}  // namespace vardel::utils
