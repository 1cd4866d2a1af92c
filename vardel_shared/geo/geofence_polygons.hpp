#pragma once

// The polygons of a GeoJSON geofence, for point tests that are repeated many times (each GPS fix
// against every field): taken out of the collection GeoJson already read, once, with each polygon's
// bounding box so that a test against a far field costs four comparisons.
//
// A Polygon gives itself, a MultiPolygon each of its polygons; every other kind of geometry (points,
// lines, nested geometry collections) is no area and is reported by kind name instead.

#include <string>
#include <string_view>
#include <vector>

#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

#include "geo/geojson.hpp"

namespace vardel::utils {

using GeoPoint = boost::geometry::model::d2::point_xy<double>;
using GeoPolygon = boost::geometry::model::polygon<GeoPoint>;
using GeoBox = boost::geometry::model::box<GeoPoint>;

struct BoxedPolygon {
  GeoPolygon polygon;
  GeoBox envelope;
};

struct GeofencePolygons {
  std::vector<BoxedPolygon> polygons;
  std::vector<std::string_view> skipped;  // kind names of the geometries that are no polygons
};

GeofencePolygons geofence_polygons(const GeoJson& geofence);

// True when the point (x = longitude, y = latitude) lies strictly inside the polygon: inside its
// outer ring, outside every hole, on no ring. An empty polygon contains nothing.
bool polygon_contains(const BoxedPolygon& polygon, double longitude, double latitude) noexcept;

}  // namespace vardel::utils
