// labels: unit domain
#include <gtest/gtest.h>

#include <string>

#include "geo/geojson.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace geojson_test {

using namespace vardel::utils;

namespace {

// Longitude 0..10 (x), latitude 40..50 (y): not symmetric, so a swapped latitude and longitude shows.
const std::string kRectangle = R"({"type":"Polygon","coordinates":[[[0,40],[10,40],[10,50],[0,50],[0,40]]]})";
// The same rectangle with a hole at longitude 4..6, latitude 44..46, rings in clockwise order.
const std::string kWithHole = R"({"type":"Polygon","coordinates":[[[0,40],[0,50],[10,50],[10,40],[0,40]],)"
                              R"([[4,44],[4,46],[6,46],[6,44],[4,44]]]})";

std::string feature(const std::string& geometry) {
  return R"({"type":"Feature","properties":{"name":"x"},"geometry":)" + geometry + "}";
}

}  // namespace

TEST(Geofence, PointInsideOnTheEdgeAndOutside) {
  struct Case {
    double latitude;
    double longitude;
    bool inside;
  };
  const Case cases[] = {
      {45, 5, true},    // centre
      {5, 45, false},   // latitude and longitude swapped
      {40, 5, false},   // on the southern edge
      {45, 10, false},  // on the eastern edge
      {40, 0, false},   // on a corner
      {40.000001, 0.000001, true},
      {39.999999, 5, false},
      {55, 5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(point_in_geofence(kRectangle, c.latitude, c.longitude), c.inside) << c.latitude << "," << c.longitude;
  }
}

TEST(Geofence, HolesAreOutside) {
  EXPECT_FALSE(point_in_geofence(kWithHole, 45, 5));  // in the hole
  EXPECT_FALSE(point_in_geofence(kWithHole, 44, 5));  // on the hole's edge
  EXPECT_TRUE(point_in_geofence(kWithHole, 42, 2));
  EXPECT_TRUE(point_in_geofence(kWithHole, 47, 5));
}

TEST(Geofence, FeaturesAndCollections) {
  const std::string far = R"({"type":"Polygon","coordinates":[[[100,0],[101,0],[101,1],[100,1],[100,0]]]})";
  const std::string collection =
      R"({"type":"FeatureCollection","features":[)" + feature(far) + "," + feature(kRectangle) + "]}";
  EXPECT_TRUE(point_in_geofence(collection, 45, 5));
  EXPECT_TRUE(point_in_geofence(collection, 0.5, 100.5));
  EXPECT_FALSE(point_in_geofence(collection, 20, 20));
  EXPECT_TRUE(point_in_geofence(feature(kRectangle), 45, 5));

  const std::string multi = R"({"type":"MultiPolygon","coordinates":[[[[100,0],[101,0],[101,1],[100,1],[100,0]]],)"
                            R"([[[0,40],[10,40],[10,50],[0,50],[0,40]]]]})";
  EXPECT_TRUE(point_in_geofence(multi, 45, 5));
  EXPECT_FALSE(point_in_geofence(multi, 45, 50));

  const std::string geometries = R"({"type":"GeometryCollection","geometries":[)" + far + "," + kRectangle + "]}";
  EXPECT_TRUE(point_in_geofence(geometries, 45, 5));

  // A line contains the points between its ends; a point contains itself.
  const std::string line = R"({"type":"LineString","coordinates":[[0,0],[10,0]]})";
  EXPECT_TRUE(point_in_geofence(line, 0, 5));
  EXPECT_FALSE(point_in_geofence(line, 0, 0));
  EXPECT_FALSE(point_in_geofence(line, 1, 5));
  EXPECT_TRUE(point_in_geofence(R"({"type":"Point","coordinates":[5,45,120]})", 45, 5));
}

TEST(Geofence, NothingUsableGivesFalseAndNoBox) {
  const std::string cases[] = {
      "not json",
      "",
      R"({"type":"FeatureCollection","features":[]})",
      feature("null"),
      R"({"type":"Polygon","coordinates":[]})",
      R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[0,0]]]})",  // a ring needs four positions
      R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,"1"],[0,0]]]})",
      R"({"type":"Point","coordinates":[5]})",
      R"({"type":"Circle","coordinates":[0,0]})",
      R"({"coordinates":[0,0]})",
      R"({"type":"Feature","properties":{}})",                                              // no geometry member
      R"({"type":"FeatureCollection","features":[{"type":"Point","coordinates":[0,0]}]})",  // not a feature
      R"("{\"type\":\"Point\",\"coordinates\":[0,0]}")",                                    // GeoJSON inside a string
      "[1,2]",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(point_in_geofence(text, 0, 0)) << text;
    EXPECT_FALSE(geofence_bbox(text).has_value()) << text;
  }
  // parse_collection gives nothing for what is no GeoJSON or describes no geometry ...
  for (const std::string& text :
       {std::string("not json"), std::string(R"({"type":"FeatureCollection","features":[]})"), feature("null"),
        std::string(R"({"type":"Feature","properties":{}})"), std::string(R"({"type":"Circle","coordinates":[0,0]})"),
        std::string(R"({"type":"GeometryCollection","geometries":[]})")}) {
    EXPECT_FALSE(parse_collection(text).has_value()) << text;
  }
  // ... and what describes a geometry: a geometry, a feature, a collection.
  const std::string collection =
      R"({"type":"FeatureCollection","features":[)" + feature("null") + "," + feature(kRectangle) + "]}";
  for (const std::string& text : {kRectangle, feature(kRectangle), collection}) {
    auto got = parse_collection(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_FALSE(got->empty());
    EXPECT_EQ(got->to_text(), dump_json(*parse_json(text)));
    EXPECT_TRUE(point_in_geofence(*got, 45, 5));
  }
  // An empty collection is GeoJSON, just without geometry.
  auto empty = GeoJson::parse(R"({"type":"FeatureCollection","features":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(GeoJson::parse("not json").has_value());
  EXPECT_FALSE(GeoJson::parse(R"({"type":"Circle"})").has_value());
}

TEST(Geofence, BoundingBox) {
  EXPECT_EQ(geofence_bbox(kWithHole), (GeoBBox{0, 40, 10, 50}));
  const std::string far = R"({"type":"Polygon","coordinates":[[[100,-3],[101,0],[101,1],[100,1],[100,-3]]]})";
  const std::string collection =
      R"({"type":"FeatureCollection","features":[)" + feature(far) + "," + feature(kRectangle) + "]}";
  EXPECT_EQ(geofence_bbox(collection), (GeoBBox{0, -3, 101, 50}));
  EXPECT_EQ(geofence_bbox(R"({"type":"Point","coordinates":[-1.5,2.5]})"), (GeoBBox{-1.5, 2.5, -1.5, 2.5}));
  EXPECT_FALSE(geofence_bbox(R"({"type":"MultiPoint","coordinates":[]})").has_value());
}

TEST(Geofence, KeepsTheJsonAsGiven) {
  const std::string text = R"({"type":"Feature","id":7,"geometry":)" + kRectangle + R"(,"properties":null,"x":[1]})";
  auto g = GeoJson::parse(text);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->json()["id"], 7);
  EXPECT_EQ(g->json()["x"], Json::array({1}));
  auto again = GeoJson::parse(g->to_text());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *g);
  EXPECT_TRUE(deserialize_geojson(g->json()).has_value());
  EXPECT_FALSE(deserialize_geojson(Json(text)).has_value());  // the same text as a JSON string
}

}  // namespace geojson_test
