/*
 * Takes the polygons out of a geofence and tests points against them. geofence_polygons visits
 * each top-level geometry once and stores either a boxed copy or a kind name. polygon_contains
 * then checks the box and runs the exact test for points strictly inside it.
 */
#include "geo/geofence_polygons.hpp"

#include <exception>
#include <variant>

#include <boost/geometry/algorithms/envelope.hpp>
#include <boost/geometry/algorithms/within.hpp>

#include "geo/geojson_shapes.hpp"

namespace vardel::utils {

namespace {

using namespace geojson_detail;

// Holes don't count towards the box. An empty outer ring gets no envelope, so polygon_contains
// must check for it before reading the box.
BoxedPolygon boxed(const Polygon& polygon) {
  BoxedPolygon out{polygon, {}};
  if (!polygon.outer().empty()) bg::envelope(polygon.outer(), out.envelope);
  return out;
}

// The names are string literals, so the stored views stay valid.
struct Collect {
  GeofencePolygons& out;

  void operator()(const Point&) const { out.skipped.push_back("Point"); }
  void operator()(const MultiPoint&) const { out.skipped.push_back("MultiPoint"); }
  void operator()(const LineString&) const { out.skipped.push_back("LineString"); }
  void operator()(const MultiLineString&) const { out.skipped.push_back("MultiLineString"); }
  void operator()(const Polygon& polygon) const { out.polygons.push_back(boxed(polygon)); }
  void operator()(const MultiPolygon& polygons) const {
    for (const auto& polygon : polygons) out.polygons.push_back(boxed(polygon));
  }
  void operator()(const GeometryCollection&) const { out.skipped.push_back("GeometryCollection"); }
};

}  // namespace

GeofencePolygons geofence_polygons(const GeoJson& geofence) {
  GeofencePolygons out;
  for (const auto& geometry : geofence.collection().geometries) std::visit(Collect{out}, geometry.shape);
  return out;
}

bool polygon_contains(const BoxedPolygon& polygon, double longitude, double latitude) noexcept {
  if (polygon.polygon.outer().empty()) return false;
  const auto& box = polygon.envelope;
  // Outside the box (or on its edge, which is at best the ring itself): not strictly inside.
  if (!(longitude > box.min_corner().x() && longitude < box.max_corner().x() && latitude > box.min_corner().y() &&
        latitude < box.max_corner().y())) {
    // The negated condition also catches NaN, for which every comparison is false.
    return false;
  }
  try {
    return bg::within(GeoPoint(longitude, latitude), polygon.polygon);
  } catch (const std::exception&) {
    // Degenerate rings can make the geometry library throw: such a polygon holds no point.
    return false;
  }
}

}  // namespace vardel::utils
