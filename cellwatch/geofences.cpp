/*
 * Keeps the latest polygons for each field id and answers which field, other than the active one,
 * holds a point. Records are filtered on insertion, so a lookup only walks ready polygons.
 */
#include "cellwatch/geofences.hpp"

#include "reloadable_log/log.hpp"
#include "text/utf8.hpp"

namespace vardel::cellwatch {

void GeofenceTable::insert_field_geofences(std::span<const utils::Field> fields) {
  for (const auto& field : fields) {
    if (!field.geofence) continue;
    auto id = utils::parse_uuid(field.id.value_or(""));
    if (!id) {
      LOG_WARN(kTasksTarget, "Skipping field geofence: field id {} is no UUID: {}",
               field.id ? utils::debug_quote(*field.id) : std::string("None"), id.error().display());
      continue;
    }
    auto shapes = utils::geofence_polygons(*field.geofence);
    for (auto kind : shapes.skipped) {
      LOG_WARN(kTasksTarget, "Skipping {} geometry of field {}: only polygons are tested", kind, *field.id);
    }
    if (shapes.polygons.empty()) continue;
    // Replaces the whole list, with no merging: a field stored with two polygons and inserted
    // again with one keeps just that one.
    fields_.insert_or_assign(*id, std::move(shapes.polygons));
  }
}

std::optional<utils::Uuid> GeofenceTable::field_containing(double longitude, double latitude,
                                                           const utils::Uuid& active) const {
  for (const auto& [id, polygons] : fields_) {
    // Without this skip, a point where two fields overlap could return the field already active.
    if (id == active) continue;
    for (const auto& polygon : polygons) {
      if (utils::polygon_contains(polygon, longitude, latitude)) return id;
    }
  }
  return std::nullopt;
}

}  // namespace vardel::cellwatch
