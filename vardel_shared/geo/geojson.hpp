#pragma once

// GeoJSON geofences (RFC 7946): reading a geometry, a feature or a feature collection, its bounding
// rectangle and whether a position lies inside it. Positions are x = longitude, y = latitude; the
// tests are planar. A point on a polygon's edge is not inside (the OGC "contains" predicate).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "formats/json.hpp"

namespace vardel::utils {

namespace geojson_detail {
struct Collection;
}

// A GeoJSON object that has been read successfully: the JSON as given, and the collection of
// geometries it describes (a feature collection gives the geometries of its features, a feature its
// geometry, a geometry itself; features without geometry give none).
class GeoJson {
 public:
  // Nothing when the text is not JSON or the JSON is not a GeoJSON geometry, feature or feature
  // collection object.
  static std::optional<GeoJson> parse(std::string_view text);
  static std::optional<GeoJson> from_json(const Json& value);

  const Json& json() const noexcept { return value_; }
  // Compact JSON text of the object.
  std::string to_text() const { return dump_json(value_); }
  // True when the object describes no geometry at all (e.g. an empty feature collection).
  bool empty() const noexcept;

  bool operator==(const GeoJson& other) const { return value_ == other.value_; }

  const geojson_detail::Collection& collection() const noexcept { return *collection_; }

 private:
  GeoJson(Json value, std::shared_ptr<const geojson_detail::Collection> collection)
      : value_(std::move(value)), collection_(std::move(collection)) {}

  Json value_;
  std::shared_ptr<const geojson_detail::Collection> collection_;  // shared by copies, never changed
};

// The geofence decoder of Field: any JSON value; nothing when it is not a GeoJSON object (null, a
// number, a string, even a string holding GeoJSON text).
std::optional<GeoJson> deserialize_geojson(const Json& value);

// The bounding rectangle: minimum and maximum x (longitude) and y (latitude).
struct GeoBBox {
  double min_x = 0;
  double min_y = 0;
  double max_x = 0;
  double max_y = 0;
  bool operator==(const GeoBBox&) const = default;
};

// The text read as GeoJSON, when it describes at least one geometry: nothing when it is not GeoJSON
// or its collection is empty (an empty feature collection, features without geometry).
std::optional<GeoJson> parse_collection(std::string_view geojson_text);

// Nothing when parse_collection gives nothing, or the geometries have no coordinates.
std::optional<GeoBBox> geofence_bbox(std::string_view geojson_text);
std::optional<GeoBBox> geofence_bbox(const GeoJson& geofence);

// True when at least one geometry contains the point (x = longitude, y = latitude), its boundary
// excluded; false when parse_collection gives nothing for the text.
bool point_in_geofence(std::string_view geojson_text, double latitude, double longitude);
bool point_in_geofence(const GeoJson& geofence, double latitude, double longitude);

}  // namespace vardel::utils
