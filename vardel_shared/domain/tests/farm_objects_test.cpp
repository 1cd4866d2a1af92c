// labels: unit domain
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "domain/farm_objects.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace farm_objects_test {

using namespace vardel::utils;

namespace {

// Gives the error text of a failed read, or "<no error>" when the read succeeds, so that an
// expected message can be compared in one line without first testing the result.
template <class T>
std::string error_of(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r ? std::string("<no error>") : r.error().to_string();
}

// A complete truck object; tests take keys out or replace values with Json edits.
Json truck_json(std::string_view id = "t1") {
  // Whole and fractional numbers are mixed because the f32 fields must accept both. The null
  // entries belong to optional fields. There are 15 keys, the same number the array form demands.
  return Json{{"id", id},
              {"name", "Red truck"},
              {"weight_capacity", 30000},
              {"volume_capacity", 1000.5},
              {"weight_accumulated", 0},
              {"volume_accumulated", 0.25},
              {"weight_alarm_1", 25000},
              {"weight_alarm_2", 27000.5},
              {"weight_alarm_3", 29000},
              {"weight_alarm_4", nullptr},
              {"parent_id", "p1"},
              {"active_truckload_id", "9b2f4c1e-0000-4000-8000-000000000001"},
              {"compartments", nullptr},
              {"created_at", "2026-03-01T10:00:00Z"},
              {"updated_at", nullptr}};
}

// Goes through text, so the tests exercise the same reader as stored records. A Json object holds
// each key once, which is why a repeated key has to be written into the text by hand.
std::expected<Truck, JsonError> read_truck(const Json& j) { return from_json_text<Truck>(dump_json(j)); }

// The ring ends on its first point, as GeoJSON requires of a polygon, and encloses (5, 5).
const char* kSquare = R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10],[0,0]]]})";

}  // namespace

TEST(Truck, OptionalKeysMissingOrNullAreAbsent) {
  Json j = truck_json();
  // One key is removed and another set to null; weight_alarm_4 is already null in the base object.
  // All three must read as absent.
  j.erase("weight_alarm_3");
  j["parent_id"] = nullptr;
  auto t = read_truck(j);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_FALSE(t->weight_alarm_3.has_value());
  EXPECT_FALSE(t->parent_id.has_value());
  EXPECT_FALSE(t->weight_alarm_4.has_value());
  // 27000.5 has an exact f32 value, so plain equality works here.
  EXPECT_EQ(t->weight_alarm_2, 27000.5F);
  EXPECT_EQ(t->weight_capacity, 30000.0F);
  EXPECT_EQ(t->active_truckload_id, "9b2f4c1e-0000-4000-8000-000000000001");
  EXPECT_FALSE(t->compartments.has_value());
}

TEST(Truck, RequiredKeysAndTypes) {
  Json j = truck_json();
  // Without the key the error names the field and has no path, whereas a wrong value below is
  // reported with " at" and its key.
  j.erase("active_truckload_id");
  EXPECT_EQ(read_truck(j).error().to_string(), "missing field `active_truckload_id`");

  j = truck_json();
  j["active_truckload_id"] = nullptr;  // null is no value for a required text
  EXPECT_EQ(read_truck(j).error().to_string(), "invalid type: null, expected a string at active_truckload_id");

  j = truck_json();
  j["weight_capacity"] = "heavy";
  EXPECT_EQ(read_truck(j).error().to_string(), "invalid type: string \"heavy\", expected f32 at weight_capacity");

  j = truck_json();
  j["colour"] = Json{{"nested", {1, 2, 3}}};
  j["zzz"] = nullptr;
  EXPECT_TRUE(read_truck(j).has_value());  // unknown keys are skipped
}

TEST(Truck, DuplicateKeyFailsTheRecord) {
  std::string text = dump_json(truck_json());
  // Position 1 is just after the opening brace, so the text now holds "name" twice. The record
  // must fail instead of letting one of the values win.
  text.insert(1, R"("name":"again",)");
  EXPECT_EQ(error_of<Truck>(text), "duplicate field `name`");
}

TEST(Truck, CompartmentsAreTrucksAndABadOneFailsTheWhole) {
  Json j = truck_json();
  // Each compartment is read by the same rules as a truck and has the same 15 fields.
  j["compartments"] = Json::array({truck_json("c1"), truck_json("c2")});
  auto t = read_truck(j);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  ASSERT_TRUE(t->compartments.has_value());
  ASSERT_EQ(t->compartments->size(), 2U);
  EXPECT_EQ((*t->compartments)[1].id, "c2");

  // Only the second compartment is broken, yet the whole truck is refused. The path in the error,
  // compartments[1], counts from zero.
  Json bad = truck_json("c2");
  bad.erase("name");
  j["compartments"] = Json::array({truck_json("c1"), bad});
  EXPECT_EQ(read_truck(j).error().to_string(), "missing field `name` at compartments[1]");
}

TEST(Truck, CopyIsDeepAndTheWrittenFormReadsBack) {
  Json j = truck_json();
  j["compartments"] = Json::array({truck_json("c1")});
  const Truck original = *read_truck(j);
  // The compartments must be copied with the truck. If the two shared them, the rename on the next
  // line would also show up in the original.
  Truck copy = original;
  (*copy.compartments)[0].name = "changed";
  EXPECT_EQ((*original.compartments)[0].name, "Red truck");
  EXPECT_NE(copy, original);

  const std::string text = to_json_text(original);
  auto back = from_json_text<Truck>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << text;
  EXPECT_EQ(*back, original);
  // Absent values are written as null rather than left out, so the written record still carries
  // the full set of keys.
  EXPECT_NE(text.find(R"("volume_capacity":1000.5)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("weight_alarm_4":null)"), std::string::npos) << text;
}

TEST(Truck, ArrayForm) {
  // Values are matched by position in the order of the fields. In the inner truck 5, 6, 7 and 8
  // are the four weight alarms, which is why weight_alarm_4 reads as 8 below.
  const std::string fields =
      R"("t","T",1,2,3,4,null,null,null,null,null,"load",[["c","C",1,2,3,4,5,6,7,8,"t","l",null,null,null]],null,null)";
  auto t = from_json_text<Truck>("[" + fields + "]");
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(t->active_truckload_id, "load");
  ASSERT_EQ(t->compartments->size(), 1U);
  EXPECT_EQ((*t->compartments)[0].weight_alarm_4, 8.0F);
  // The array form needs all 15 positions. An optional field may be null there but cannot be left
  // off the end.
  EXPECT_EQ(error_of<Truck>(R"(["t","T",1,2,3,4])"), "invalid length 6, expected struct Truck with 15 elements");
}

TEST(Crop, Cases) {
  auto c = from_json_text<Crop>(R"({"name":"Wheat","density":60,"temperature":12.5,"moisture":14.1,"moisture_id":3})");
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  // The optional id is simply missing from the object, which is no error.
  EXPECT_FALSE(c->id.has_value());
  EXPECT_EQ(c->density, 60.0F);
  EXPECT_EQ(c->moisture, 14.1F);
  EXPECT_EQ(c->moisture_id, 3);

  // A fraction is refused, not cut down to 3.
  EXPECT_EQ(error_of<Crop>(R"({"name":"Wheat","density":60,"temperature":1,"moisture":1,"moisture_id":3.5})"),
            "invalid type: floating point `3.5`, expected i32 at moisture_id");
  // One more than the largest i32, 2147483647, so it is reported as an invalid value and not as a
  // wrong type.
  EXPECT_EQ(error_of<Crop>(R"({"name":"Wheat","density":60,"temperature":1,"moisture":1,"moisture_id":2147483648})"),
            "invalid value: integer `2147483648`, expected i32 at moisture_id");
  EXPECT_EQ(error_of<Crop>(R"({"name":"Wheat","density":60,"temperature":1,"moisture":1})"),
            "missing field `moisture_id`");

  // Here the optional id takes the first position, so dropping an element would shift the others;
  // the reader checks the length instead.
  auto array = from_json_text<Crop>(R"(["id","Barley",48,10,13,7])");
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_EQ(array->id, std::optional<std::string>("id"));
  EXPECT_EQ(array->moisture_id, 7);
  EXPECT_EQ(error_of<Crop>(R"(["id","Barley",48,10,13])"), "invalid length 5, expected struct Crop with 6 elements");
  EXPECT_EQ(error_of<Crop>("\"Wheat\""), "invalid type: string \"Wheat\", expected struct Crop");
  // The parser's own message is expected to come through unchanged, so it is computed here and not
  // written out.
  EXPECT_EQ(error_of<Crop>("{} x"), parse_json("{} x").error().to_string());  // malformed JSON fails too
}

// An f32 beyond the f32 range reads as an infinity and is written as null; what was written must
// read again (the stored ACTIVE_CROP, ACTIVE_FIELD, ACTIVE_TRUCK, ACTIVE_PARENT_TRUCK), null as NaN.
template <class T>
void written_record_reads_back(std::string_view text, float T::*member) {
  // The helper runs for several records, so the input text is added to each failure message.
  SCOPED_TRACE(text);
  auto first = from_json_text<T>(text);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The pointer to member lets one routine check a field of any record type. Infinities of either
  // sign are accepted.
  EXPECT_TRUE(std::isinf((*first).*member));
  const std::string written = to_json_text(*first);
  EXPECT_NE(written.find(":null"), std::string::npos) << written;
  auto again = from_json_text<T>(written);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  // NaN is unequal even to itself, so it needs isnan, and the last comparison below is made on the
  // written texts instead of the records.
  EXPECT_TRUE(std::isnan((*again).*member));
  // And stays stable from then on.
  EXPECT_EQ(to_json_text(*again), written);
}

TEST(Records, AnF32OutOfRangeIsWrittenAsNullAndReadsBackAsNaN) {
  // The largest f32 is about 3.4e38, so 1e39 overflows to infinity.
  written_record_reads_back<Crop>(R"({"name":"c","density":1e39,"temperature":0,"moisture":0,"moisture_id":0})",
                                  &Crop::density);
  // The same overflow on the negative side.
  written_record_reads_back<Field>(R"({"name":"f","area":-1e39,"accumulated_weight":0,"accumulated_volume":0})",
                                   &Field::area);
  Json truck = truck_json();
  // Json keeps this as a double, where 1e39 is still finite, so the dumped text holds the number
  // and the overflow happens when the f32 field is read.
  truck["weight_accumulated"] = 1e39;
  written_record_reads_back<Truck>(dump_json(truck), &Truck::weight_accumulated);
  // Null stays refused where a record expects text or an integer.
  EXPECT_EQ(error_of<Crop>(R"({"name":"c","density":1,"temperature":0,"moisture":0,"moisture_id":null})"),
            "invalid type: null, expected i32 at moisture_id");
}

TEST(Field, GeofenceIsKeptOnlyWhenItIsGeoJson) {
  const std::string base = R"("name":"North","area":12.5,"accumulated_weight":0,"accumulated_volume":0)";
  auto with_polygon = from_json_text<Field>("{" + base + R"(,"geofence":)" + kSquare + "}");
  ASSERT_TRUE(with_polygon.has_value()) << with_polygon.error().to_string();
  ASSERT_TRUE(with_polygon->geofence.has_value());
  // Shows that the stored geofence is usable as a shape and not merely kept as text.
  EXPECT_TRUE(point_in_geofence(*with_polygon->geofence, 5, 5));
  EXPECT_EQ(with_polygon->geofence->json(), *parse_json(kSquare));

  Json as_string = std::string(kSquare);  // the polygon written as a JSON string
  // Covers a string, null, a number, an unknown type, a bare coordinate list and an empty object.
  // In each case the field still reads and only the geofence is absent.
  const std::string not_geojson[] = {dump_json(as_string), "null", "42", "{\"type\":\"Circle\",\"radius\":3}",
                                     "[[0,0],[1,1]]",      "{}"};
  for (const auto& g : not_geojson) {
    // The value is pasted in as raw JSON, so each entry of the list above must be a complete JSON
    // value.
    auto f = from_json_text<Field>("{" + base + R"(,"geofence":)" + g + "}");
    ASSERT_TRUE(f.has_value()) << g << ": " << f.error().to_string();
    EXPECT_FALSE(f->geofence.has_value()) << g;
  }
  auto missing = from_json_text<Field>("{" + base + "}");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->geofence.has_value());
  EXPECT_EQ(missing->name, "North");
  EXPECT_EQ(missing->area, 12.5F);

  // The geofence value must still be well-formed JSON, like the rest of the record.
  EXPECT_FALSE(from_json_text<Field>("{" + base + R"(,"geofence":{"type":"Point","type":"Point"}})").has_value());
}

TEST(Field, ListAndArrayFormAndRoundTrip) {
  auto none = from_json_text<std::vector<Field>>("[]");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // One list mixes both forms: the first field is an object with a geofence, the second an array
  // whose seventh element is a null geofence.
  const std::string list =
      std::string(R"([{"id":"a","name":"A","area":1,"accumulated_weight":2,"accumulated_volume":3,)") +
      R"("geofence":)" + kSquare + R"(},["b","B","farm",4,5,6,null]])";
  auto fields = from_json_text<std::vector<Field>>(list);
  ASSERT_TRUE(fields.has_value()) << fields.error().to_string();
  ASSERT_EQ(fields->size(), 2U);
  EXPECT_EQ((*fields)[1].farm_id, std::optional<std::string>("farm"));
  EXPECT_FALSE((*fields)[1].geofence.has_value());

  // Takes the element with the polygon, so the geofence has to survive writing and reading too.
  auto back = from_json_text<Field>(to_json_text((*fields)[0]));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (*fields)[0]);

  // Six elements are too few even though the missing one is the optional geofence, and the error
  // adds the position in the list.
  EXPECT_EQ(error_of<std::vector<Field>>(R"([["b","B","farm",4,5,6]])"),
            "invalid length 6, expected struct Field with 7 elements at [0]");
}

TEST(OpaqueRecords, KeepTheObjectWhole) {
  auto bin = from_json_text<Bin>(R"({"id":"b1","capacity":1200.5,"anything":[1,{"x":null}]})");
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(bin->fields["capacity"], 1200.5);
  // The object is written with its keys in alphabetical order, not in the order they were read,
  // and the nested null is kept.
  EXPECT_EQ(to_json_text(*bin), R"({"anything":[1,{"x":null}],"capacity":1200.5,"id":"b1"})");
  // These records take an object only; there is no array form as for Truck, Crop and Field.
  EXPECT_EQ(error_of<Season>("[1]"), "invalid type: sequence, expected struct Season");
  // Keeping unknown keys does not relax the rule on repeated ones: the second "a" still fails the
  // read.
  EXPECT_EQ(error_of<Season>(R"({"a":1,"a":2})"), "duplicate field `a`");
}

}  // namespace farm_objects_test
