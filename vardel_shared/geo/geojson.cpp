/*
 * Turns GeoJSON into a list of geometries and answers bounding box and containment questions about
 * it. GeoJson::from_json descends through the readers to single positions, and a failure at one
 * level empties the optional of each level above, so a document is taken whole or not at all. The
 * questions are answered by visiting each shape with BBoxBuilder or Contains. The overloads that
 * take text go through parse_collection first, which also refuses a document without geometries.
 * Points hold x = longitude and y = latitude, although point_in_geofence takes the latitude first.
 */
#include "geo/geojson.hpp"

#include <algorithm>
#include <exception>
#include <variant>
#include <vector>

#include <boost/geometry/algorithms/correct.hpp>
#include <boost/geometry/algorithms/equals.hpp>
#include <boost/geometry/algorithms/within.hpp>
#include "geo/geojson_shapes.hpp"

namespace vardel::utils {

namespace {

using namespace geojson_detail;

// ---- reading ---------------------------------------------------------------------------------------
// Each reader gives nothing for JSON that does not have the RFC 7946 shape. Extra members (bbox, id,
// properties, foreign members) are ignored; coordinates beyond the second (altitude) are ignored.

const Json* member(const Json& object, std::string_view key) {
  // get_ref throws when the value isn't an object, so callers check is_object() first.
  const auto& o = object.get_ref<const Json::object_t&>();
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// Drops the codec's error text, since the readers here report failure without a reason.
std::optional<double> number(const Json& v) {
  auto d = JsonCodec<double>::read(v);
  if (!d) return std::nullopt;
  return *d;
}

std::optional<Point> read_position(const Json& v) {
  // The size is checked before v[0] and v[1] are used, because indexing a const array past its end
  // is undefined.
  if (!v.is_array() || v.size() < 2) return std::nullopt;
  // Every element must be a number, even those that are then ignored: [-97, 38, 300] gives the
  // point (-97, 38), but [-97, 38, "x"] is refused.
  for (const auto& c : v) {
    if (!c.is_number()) return std::nullopt;
  }
  auto x = number(v[0]);
  auto y = number(v[1]);
  if (!x || !y) return std::nullopt;
  return Point(*x, *y);
}

// On failure, out may already hold the positions before the bad one, so callers must discard it.
template <class Range>
bool read_positions(const Json& v, Range& out, std::size_t minimum) {
  if (!v.is_array() || v.size() < minimum) return false;
  for (const auto& p : v) {
    auto point = read_position(p);
    if (!point) return false;
    out.push_back(*point);
  }
  return true;
}

// A linear ring: at least four positions (the first repeated at the end; an unclosed ring is closed
// by correct()).
std::optional<Polygon> read_polygon(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  Polygon polygon;
  // The first ring is the outer one and each later ring a hole. An empty array has no rings and
  // still gives a polygon, one with an empty outer ring.
  bool outer = true;
  for (const auto& ring_json : v) {
    std::vector<Point> ring;
    if (!read_positions(ring_json, ring, 4)) return std::nullopt;
    if (outer) {
      polygon.outer().assign(ring.begin(), ring.end());
      outer = false;
    } else {
      polygon.inners().emplace_back(ring.begin(), ring.end());
    }
  }
  // Orientation and closure as the algorithms expect them, whatever the input's winding.
  bg::correct(polygon);
  return polygon;
}

std::optional<Geometry> read_geometry(const Json& v);

// Type names must match exactly, including case. An unknown name gives nothing, which makes the
// whole document fail.
std::optional<Geometry> read_coordinates(std::string_view type, const Json& coordinates) {
  if (type == "Point") {
    auto p = read_position(coordinates);
    if (!p) return std::nullopt;
    return Geometry{*p};
  }
  if (type == "MultiPoint") {
    MultiPoint mp;
    // The minimum of 0 accepts a MultiPoint without points, while a line needs two positions.
    if (!read_positions(coordinates, mp, 0)) return std::nullopt;
    return Geometry{std::move(mp)};
  }
  if (type == "LineString") {
    LineString line;
    if (!read_positions(coordinates, line, 2)) return std::nullopt;
    return Geometry{std::move(line)};
  }
  if (type == "MultiLineString") {
    if (!coordinates.is_array()) return std::nullopt;
    MultiLineString lines;
    for (const auto& l : coordinates) {
      LineString line;
      if (!read_positions(l, line, 2)) return std::nullopt;
      lines.push_back(std::move(line));
    }
    return Geometry{std::move(lines)};
  }
  if (type == "Polygon") {
    auto polygon = read_polygon(coordinates);
    if (!polygon) return std::nullopt;
    return Geometry{std::move(*polygon)};
  }
  if (type == "MultiPolygon") {
    if (!coordinates.is_array()) return std::nullopt;
    MultiPolygon polygons;
    for (const auto& p : coordinates) {
      auto polygon = read_polygon(p);
      if (!polygon) return std::nullopt;
      polygons.push_back(std::move(*polygon));
    }
    return Geometry{std::move(polygons)};
  }
  return std::nullopt;
}

std::optional<Geometry> read_geometry(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* type = member(v, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const auto& name = type->get_ref<const Json::string_t&>();
  if (name == "GeometryCollection") {
    const Json* geometries = member(v, "geometries");
    if (geometries == nullptr || !geometries->is_array()) return std::nullopt;
    GeometryCollection collection;
    for (const auto& g : *geometries) {
      auto geometry = read_geometry(g);  // depth is bounded by the JSON reader's nesting limit
      // One unreadable member refuses the whole collection; it isn't skipped.
      if (!geometry) return std::nullopt;
      collection.members.push_back(std::move(*geometry));
    }
    return Geometry{std::move(collection)};
  }
  const Json* coordinates = member(v, "coordinates");
  if (coordinates == nullptr) return std::nullopt;
  return read_coordinates(name, *coordinates);
}

// A feature: its geometry, or none when the geometry member is null.
std::optional<std::optional<Geometry>> read_feature(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* type = member(v, "type");
  if (type == nullptr || *type != "Feature") return std::nullopt;
  const Json* geometry = member(v, "geometry");
  // A missing geometry member is malformed, in contrast to a null one, which the next line
  // accepts.
  if (geometry == nullptr) return std::nullopt;
  // The result has two levels: an empty outer optional means malformed, and an empty inner one
  // means a valid feature without geometry. Returning nullopt here would turn the second case into
  // the first.
  if (geometry->is_null()) return std::optional<Geometry>{};
  auto g = read_geometry(*geometry);
  if (!g) return std::nullopt;
  return std::optional<Geometry>{std::move(*g)};
}

std::optional<Collection> read_geojson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* type = member(v, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  Collection collection;
  if (*type == "FeatureCollection") {
    const Json* features = member(v, "features");
    if (features == nullptr || !features->is_array()) return std::nullopt;
    for (const auto& f : *features) {
      auto feature = read_feature(f);
      if (!feature) return std::nullopt;
      // A feature without geometry adds nothing, so the list can be shorter than the features
      // array, or empty. The double dereference goes through both optional levels.
      if (*feature) collection.geometries.push_back(std::move(**feature));
    }
    return collection;
  }
  if (*type == "Feature") {
    auto feature = read_feature(v);
    if (!feature) return std::nullopt;
    if (*feature) collection.geometries.push_back(std::move(**feature));
    return collection;
  }
  // Any other type is read as a bare geometry and gives a list of one.
  auto geometry = read_geometry(v);
  if (!geometry) return std::nullopt;
  collection.geometries.push_back(std::move(*geometry));
  return collection;
}

// ---- geometry --------------------------------------------------------------------------------------

struct BBoxBuilder {
  // Stays empty until the first point arrives, so shapes without points give no box instead of one
  // at the origin.
  std::optional<GeoBBox> box;

  void add(const Point& p) {
    if (!box) {
      // The first point is both corners. After (-97, 38) and (-95, 36) the box runs from -97 to
      // -95 in x and from 36 to 38 in y.
      box = GeoBBox{p.x(), p.y(), p.x(), p.y()};
      return;
    }
    box->min_x = std::min(box->min_x, p.x());
    box->min_y = std::min(box->min_y, p.y());
    box->max_x = std::max(box->max_x, p.x());
    box->max_y = std::max(box->max_y, p.y());
  }
  template <class Range>
  void add_all(const Range& points) {
    for (const auto& p : points) add(p);
  }
  // Holes are added too; they change the box only where they reach beyond the outer ring.
  void add_polygon(const Polygon& polygon) {
    add_all(polygon.outer());
    for (const auto& inner : polygon.inners()) add_all(inner);
  }

  void operator()(const Point& p) { add(p); }
  void operator()(const MultiPoint& mp) { add_all(mp); }
  void operator()(const LineString& line) { add_all(line); }
  void operator()(const MultiLineString& lines) {
    for (const auto& l : lines) add_all(l);
  }
  void operator()(const Polygon& polygon) { add_polygon(polygon); }
  void operator()(const MultiPolygon& polygons) {
    for (const auto& p : polygons) add_polygon(p);
  }
  void operator()(const GeometryCollection& collection) {
    // Passing *this lets nested collections widen the same box.
    for (const auto& g : collection.members) std::visit(*this, g.shape);
  }
};

// The interior of each geometry, boundary excluded: a point contains only itself, a line its points
// other than its end points, a polygon the inside of its outer ring outside every hole.
struct Contains {
  Point p;

  bool operator()(const Point& q) const { return bg::equals(p, q); }
  bool operator()(const MultiPoint& mp) const {
    return std::any_of(mp.begin(), mp.end(), [&](const Point& q) { return bg::equals(p, q); });
  }
  bool operator()(const LineString& line) const { return bg::within(p, line); }
  bool operator()(const MultiLineString& lines) const { return bg::within(p, lines); }
  bool operator()(const Polygon& polygon) const { return bg::within(p, polygon); }
  bool operator()(const MultiPolygon& polygons) const { return bg::within(p, polygons); }
  // One member that contains the point is enough, and nested collections are searched in the same
  // way.
  bool operator()(const GeometryCollection& collection) const {
    for (const auto& g : collection.members) {
      if (std::visit(*this, g.shape)) return true;
    }
    return false;
  }
};

}  // namespace

// ---- public ----------------------------------------------------------------------------------------

std::optional<GeoJson> GeoJson::from_json(const Json& value) {
  auto collection = read_geojson(value);
  if (!collection) return std::nullopt;
  // Keeps the source JSON beside the shapes read from it. The collection is const from here on, so
  // it can be shared without one holder changing it for another.
  return GeoJson(value, std::make_shared<const Collection>(std::move(*collection)));
}

std::optional<GeoJson> GeoJson::parse(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::nullopt;
  return from_json(*value);
}

// True for a document that is valid but has no geometry, such as a FeatureCollection whose
// features all have a null geometry.
bool GeoJson::empty() const noexcept { return collection_->geometries.empty(); }

std::optional<GeoJson> deserialize_geojson(const Json& value) { return GeoJson::from_json(value); }

std::optional<GeoBBox> geofence_bbox(const GeoJson& geofence) {
  // A single builder visits all geometries, so the box covers them together.
  BBoxBuilder builder;
  for (const auto& g : geofence.collection().geometries) std::visit(builder, g.shape);
  return builder.box;
}

std::optional<GeoJson> parse_collection(std::string_view geojson_text) {
  auto geofence = GeoJson::parse(geojson_text);
  if (!geofence || geofence->empty()) return std::nullopt;
  // A geometry collection alone stands for its members: an empty one describes nothing.
  const auto& geometries = geofence->collection().geometries;
  // Looks one level deep: a collection whose sole member is another empty collection still passes.
  if (geometries.size() == 1) {
    const auto* members = std::get_if<GeometryCollection>(&geometries.front().shape);
    if (members != nullptr && members->members.empty()) return std::nullopt;
  }
  return geofence;
}

std::optional<GeoBBox> geofence_bbox(std::string_view geojson_text) {
  // No box can mean unreadable text, a document without geometries, or geometries without points.
  auto geofence = parse_collection(geojson_text);
  if (!geofence) return std::nullopt;
  return geofence_bbox(*geofence);
}

bool point_in_geofence(const GeoJson& geofence, double latitude, double longitude) {
  // Swaps the arguments into x, y order: latitude 38.5 and longitude -97.2 become Point(-97.2,
  // 38.5).
  const Contains contains{Point(longitude, latitude)};
  try {
    for (const auto& g : geofence.collection().geometries) {
      if (std::visit(contains, g.shape)) return true;
    }
  } catch (const std::exception&) {
    // The geometry library may throw on degenerate input; a position is then not inside.
    return false;
  }
  return false;
}

bool point_in_geofence(std::string_view geojson_text, double latitude, double longitude) {
  // Unreadable text gives the same false as a point outside. The text is parsed on each call, so
  // repeated tests should use the GeoJson overload.
  auto geofence = parse_collection(geojson_text);
  if (!geofence) return false;
  return point_in_geofence(*geofence, latitude, longitude);
}

}  // namespace vardel::utils
