#pragma once

// The table of field geofences that cellwatch tests each new GPS fix against: field id -> the
// field's polygons (with their bounding boxes), built once when a field record is inserted. Pure
// code: no Asio, no I/O. Log target cellwatch::modem_tasks.

#include <cstddef>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid.hpp>

#include "domain/farm_objects.hpp"
#include "geo/geofence_polygons.hpp"
#include "text/uuid.hpp"

namespace vardel::cellwatch {

inline constexpr std::string_view kTasksTarget = "cellwatch::modem_tasks";

class GeofenceTable {
 public:
  // Inserts the geofences of the records in order. A record without a geofence, or whose geofence
  // holds no polygon, changes nothing (the field keeps any boundary it had). A record with a
  // geofence whose id is no UUID is skipped with a WARN; geometries that are no polygons (points,
  // lines, nested collections) are left out with a WARN. A multi-polygon gives its polygons.
  void insert_field_geofences(std::span<const utils::Field> fields);

  // Removes a field; an id that is not in the table changes nothing.
  void remove(const utils::Uuid& id) { fields_.erase(id); }

  // A field other than `active` whose polygons hold the point strictly inside (boundary and holes
  // outside): the first such field in the table's order, or nothing.
  std::optional<utils::Uuid> field_containing(double longitude, double latitude, const utils::Uuid& active) const;

  bool contains(const utils::Uuid& id) const { return fields_.contains(id); }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }

 private:
  std::unordered_map<utils::Uuid, std::vector<utils::BoxedPolygon>, boost::hash<utils::Uuid>> fields_;
};

}  // namespace vardel::cellwatch
