// labels: unit cellwatch
#include "cellwatch/geofences.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "formats/json.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace vardel::cellwatch::geofences_test {
namespace {

using testing::LogCapture;

// The lookups below compare ids, so the three must stay distinct, and each must parse as a UUID
// because id() relies on it.
constexpr const char* kA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kB = "22222222-2222-4222-8222-222222222222";
constexpr const char* kC = "33333333-3333-4333-8333-333333333333";

// The parse result is dereferenced without a check, so pass only text known to be a valid UUID.
utils::Uuid id(const char* text) { return *utils::parse_uuid(text); }

// A square [x0, x1] x [y0, y1] as a GeoJSON ring.
std::string ring(double x0, double y0, double x1, double y1) {
  // Five points for four corners: GeoJSON wants a ring closed, so the first corner comes again at
  // the end. ring(4, 4, 6, 6) visits (4,4), (6,4), (6,6), (4,6) and (4,4).
  return fmt::format("[[{0},{1}],[{2},{1}],[{2},{3}],[{0},{3}],[{0},{1}]]", x0, y0, x1, y1);
}
std::string polygon(double x0, double y0, double x1, double y1) {
  // Doubled braces come out as single ones. The one ring in the coordinates array is the outer
  // boundary, so this polygon has no hole.
  return fmt::format(R"({{"type":"Polygon","coordinates":[{}]}})", ring(x0, y0, x1, y1));
}

// Builds the record through the JSON codec instead of filling the struct. The geofence text goes
// in unquoted, so "null" becomes a JSON null, while the id is quoted by dump_json and may be any
// text, even one that is no UUID.
utils::Field field(std::string field_id, const std::string& geofence_json) {
  auto json = utils::parse_json(
      fmt::format(R"({{"id":{},"name":"f","area":1,"accumulated_weight":0,"accumulated_volume":0,"geofence":{}}})",
                  utils::dump_json(utils::Json(field_id)), geofence_json));
  auto decoded = utils::JsonCodec<utils::Field>::read(*json);
  EXPECT_TRUE(decoded);
  return *decoded;
}

TEST(GeofenceTable, BoundaryAndHolesAreOutside) {
  GeofenceTable table;
  // The first ring is the outer boundary, the second cuts the hole from 4 to 6 out of it.
  const std::string with_hole =
      fmt::format(R"({{"type":"Polygon","coordinates":[{},{}]}})", ring(0, 0, 10, 10), ring(4, 4, 6, 6));
  std::vector<utils::Field> fields{field(kA, with_hole)};
  table.insert_field_geofences(fields);
  // No field in the table has this id, so leaving out the active field cannot account for a miss
  // below.
  const auto active = id(kC);
  struct Case {
    double x, y;
    bool inside;
  } cases[] = {{1, 1, true},  {5, 5, false},  {0, 5, false},  {10, 10, false},
               {4, 5, false}, {3.9, 5, true}, {11, 5, false}, {-1, -1, false}};
  // (5,5) lies in the hole, (0,5) on the outer edge, (10,10) on a corner and (4,5) on the hole's
  // edge, so all four count as outside. (3.9,5) is just short of the hole and counts as inside.
  for (const auto& c : cases) {
    EXPECT_EQ(table.field_containing(c.x, c.y, active).has_value(), c.inside) << c.x << "," << c.y;
  }
}

TEST(GeofenceTable, ActiveFieldIsNeverReported) {
  GeofenceTable table;
  // The squares overlap from 5 to 10 on both axes: (7,7) is in both, (1,1) only in the first.
  std::vector<utils::Field> fields{field(kA, polygon(0, 0, 10, 10)), field(kB, polygon(5, 5, 20, 20))};
  table.insert_field_geofences(fields);
  EXPECT_FALSE(table.field_containing(1, 1, id(kA)));       // inside the active field only
  EXPECT_EQ(table.field_containing(7, 7, id(kA)), id(kB));  // inside the active one and another
  auto either = table.field_containing(7, 7, id(kC));       // two non-active fields: one of them
  // Must stop the test when nothing was found, since the next line dereferences the result.
  ASSERT_TRUE(either);
  EXPECT_TRUE(*either == id(kA) || *either == id(kB));
}

TEST(GeofenceTable, MultiPolygonTestedPolygonByPolygonOtherKindsSkippedWithWarn) {
  // Created before the insert, because the warnings checked at the end are logged while the
  // geometries are read.
  LogCapture logs;
  GeofenceTable table;
  // The squares are disjoint, and the lookup at (5.5,5.5) falls in the second, so a table that
  // kept only the first polygon would fail.
  const std::string multi =
      fmt::format(R"({{"type":"MultiPolygon","coordinates":[[{}],[{}]]}})", ring(0, 0, 1, 1), ring(5, 5, 6, 6));
  // The Point comes before the polygon, so skipping it must not end the reading of the collection.
  const std::string mixed = fmt::format(
      R"({{"type":"FeatureCollection","features":[{{"type":"Feature","properties":{{}},"geometry":{{"type":"Point","coordinates":[50,50]}}}},{{"type":"Feature","properties":{{}},"geometry":{}}}]}})",
      polygon(20, 20, 30, 30));
  // This line passes through (50,50), where the Point also lies, so the lookup there would hit if
  // either kind were tested.
  const std::string line = R"({"type":"LineString","coordinates":[[0,0],[100,100]]})";
  std::vector<utils::Field> fields{field(kA, multi), field(kB, mixed), field(kC, line)};
  table.insert_field_geofences(fields);
  const auto nobody = id("44444444-4444-4444-8444-444444444444");
  EXPECT_EQ(table.field_containing(5.5, 5.5, nobody), id(kA));
  EXPECT_EQ(table.field_containing(25, 25, nobody), id(kB));
  EXPECT_FALSE(table.field_containing(50, 50, nobody));
  EXPECT_FALSE(table.contains(id(kC)));  // a line only: nothing to test against
  EXPECT_TRUE(logs.contains(log::Level::Warn, kTasksTarget,
                            fmt::format("Skipping Point geometry of field {}: only polygons are tested", kB)));
  EXPECT_TRUE(logs.contains(log::Level::Warn, kTasksTarget,
                            fmt::format("Skipping LineString geometry of field {}: only polygons are tested", kC)));
}

TEST(GeofenceTable, RecordsWithoutUsableIdOrGeofence) {
  LogCapture logs;
  GeofenceTable table;
  std::vector<utils::Field> first{field(kA, polygon(0, 0, 10, 10))};
  table.insert_field_geofences(first);
  // A lost geofence keeps the old boundary; a null geofence is no geofence; a bad id is skipped.
  std::vector<utils::Field> second{field(kA, "null"), field("not-a-uuid", polygon(20, 20, 30, 30)),
                                   field(fmt::format("{{{}}}", kB), polygon(40, 40, 50, 50))};
  table.insert_field_geofences(second);
  // The first field from the earlier insert plus the one with the braced id; the record with the
  // bad id adds nothing.
  EXPECT_EQ(table.size(), 2U);
  EXPECT_EQ(table.field_containing(5, 5, id(kC)), id(kA));
  EXPECT_FALSE(table.field_containing(25, 25, id(kC)));
  EXPECT_EQ(table.field_containing(45, 45, id(kC)), id(kB));  // braced id, same field
  EXPECT_EQ(logs.count(log::Level::Warn, kTasksTarget,
                       "Skipping field geofence: field id \"not-a-uuid\" is no UUID: invalid length: expected "
                       "length 32 for simple format, found 10"),
            1U);
  // A later record replaces the earlier boundary.
  std::vector<utils::Field> third{field(kA, polygon(100, 100, 110, 110))};
  // Inserting merges into the table: the second field is not in this batch, yet it is the one
  // entry left after the removals below.
  table.insert_field_geofences(third);
  EXPECT_FALSE(table.field_containing(5, 5, id(kC)));
  EXPECT_EQ(table.field_containing(105, 105, id(kC)), id(kA));
  table.remove(id(kA));
  table.remove(id("55555555-5555-4555-8555-555555555555"));  // unknown: nothing happens
  EXPECT_EQ(table.size(), 1U);
}

}  // namespace
}  // namespace vardel::cellwatch::geofences_test
