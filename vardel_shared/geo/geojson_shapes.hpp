#pragma once

// The geometry collection behind utils::GeoJson (geojson.hpp), for the code that works on its
// shapes directly (geojson.cpp, geofence_polygons.cpp). Heavy (Boost.Geometry): include it in .cpp
// files only.

#include <variant>
#include <vector>

#include <boost/geometry/geometries/linestring.hpp>
#include <boost/geometry/geometries/multi_linestring.hpp>
#include <boost/geometry/geometries/multi_point.hpp>
#include <boost/geometry/geometries/multi_polygon.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

namespace bg = boost::geometry;

namespace vardel::utils {

namespace geojson_detail {

using Point = bg::model::d2::point_xy<double>;
using MultiPoint = bg::model::multi_point<Point>;
using LineString = bg::model::linestring<Point>;
using MultiLineString = bg::model::multi_linestring<LineString>;
using Polygon = bg::model::polygon<Point>;
using MultiPolygon = bg::model::multi_polygon<Polygon>;

struct Geometry;
struct GeometryCollection {
  std::vector<Geometry> members;
};
struct Geometry {
  std::variant<Point, MultiPoint, LineString, MultiLineString, Polygon, MultiPolygon, GeometryCollection> shape;
};

struct Collection {
  std::vector<Geometry> geometries;
};

}  // namespace geojson_detail

}  // namespace vardel::utils
