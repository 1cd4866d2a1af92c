/*
 * Converts trucks, crops, fields and GeoJSON values between parsed JSON and their C++ structs. For
 * the three records, read hands the JSON value to a RecordReader, which fills a default-built
 * struct through one call per field; the calls report nothing themselves, and finish yields either
 * the struct or the error. write mirrors this with an ObjectWriter that appends to the caller's
 * string and ends with finish. GeoJSON goes through GeoJson::from_json instead.
 */
#include "domain/farm_objects.hpp"

namespace vardel::utils {

std::expected<Truck, JsonError> JsonCodec<Truck>::read(const Json& v) {
  // Compartments are trucks themselves; nesting is bounded by the JSON reader's depth limit.
  RecordReader r(v, Truck::kTypeName, Truck::kFieldCount);
  // The calls pass no index, so their order has to supply it for the array form: keep them in
  // declaration order and equal in number to kFieldCount, here 15. In an array, name is element 1
  // and compartments element 12.
  Truck t;
  r.required("id", t.id);
  r.required("name", t.name);
  r.required("weight_capacity", t.weight_capacity);
  r.required("volume_capacity", t.volume_capacity);
  r.required("weight_accumulated", t.weight_accumulated);
  r.required("volume_accumulated", t.volume_accumulated);
  r.optional("weight_alarm_1", t.weight_alarm_1);
  r.optional("weight_alarm_2", t.weight_alarm_2);
  r.optional("weight_alarm_3", t.weight_alarm_3);
  r.optional("weight_alarm_4", t.weight_alarm_4);
  r.optional("parent_id", t.parent_id);
  r.required("active_truckload_id", t.active_truckload_id);
  // Recurses through this same codec, so a compartment must carry the required fields of a truck
  // too, such as active_truckload_id.
  r.optional("compartments", t.compartments);
  r.optional("created_at", t.created_at);
  r.optional("updated_at", t.updated_at);
  return r.finish(std::move(t));
}

void JsonCodec<Truck>::write(std::string& out, const Truck& t) {
  ObjectWriter w(out);
  w.field("id", t.id);
  w.field("name", t.name);
  w.field("weight_capacity", t.weight_capacity);
  w.field("volume_capacity", t.volume_capacity);
  w.field("weight_accumulated", t.weight_accumulated);
  w.field("volume_accumulated", t.volume_accumulated);
  w.field("weight_alarm_1", t.weight_alarm_1);
  w.field("weight_alarm_2", t.weight_alarm_2);
  w.field("weight_alarm_3", t.weight_alarm_3);
  w.field("weight_alarm_4", t.weight_alarm_4);
  w.field("parent_id", t.parent_id);
  w.field("active_truckload_id", t.active_truckload_id);
  w.field("compartments", t.compartments);
  w.field("created_at", t.created_at);
  w.field("updated_at", t.updated_at);
  w.finish();
}

std::expected<Crop, JsonError> JsonCodec<Crop>::read(const Json& v) {
  RecordReader r(v, Crop::kTypeName, Crop::kFieldCount);
  Crop c;
  // A crop may come without an id; a truck may not.
  r.optional("id", c.id);
  r.required("name", c.name);
  r.required("density", c.density);
  r.required("temperature", c.temperature);
  r.required("moisture", c.moisture);
  r.required("moisture_id", c.moisture_id);
  return r.finish(std::move(c));
}

void JsonCodec<Crop>::write(std::string& out, const Crop& c) {
  ObjectWriter w(out);
  w.field("id", c.id);
  w.field("name", c.name);
  w.field("density", c.density);
  w.field("temperature", c.temperature);
  w.field("moisture", c.moisture);
  w.field("moisture_id", c.moisture_id);
  w.finish();
}

std::expected<Field, JsonError> JsonCodec<Field>::read(const Json& v) {
  RecordReader r(v, Field::kTypeName, Field::kFieldCount);
  // The raw call for geofence takes the seventh and last place, which keeps the array form in step
  // with kFieldCount.
  Field f;
  r.optional("id", f.id);
  r.required("name", f.name);
  r.optional("farm_id", f.farm_id);
  r.required("area", f.area);
  r.required("accumulated_weight", f.accumulated_weight);
  r.required("accumulated_volume", f.accumulated_volume);
  // An unusable geofence is not an error: the field is simply without one.
  if (const Json* geofence = r.raw("geofence")) f.geofence = deserialize_geojson(*geofence);
  return r.finish(std::move(f));
}

void JsonCodec<Field>::write(std::string& out, const Field& f) {
  ObjectWriter w(out);
  w.field("id", f.id);
  w.field("name", f.name);
  w.field("farm_id", f.farm_id);
  w.field("area", f.area);
  w.field("accumulated_weight", f.accumulated_weight);
  w.field("accumulated_volume", f.accumulated_volume);
  w.field("geofence", f.geofence);
  w.finish();
}

std::expected<GeoJson, JsonError> JsonCodec<GeoJson>::read(const Json& v) {
  auto g = GeoJson::from_json(v);
  if (!g) {
    return std::unexpected(
        json_errors::invalid_value(json_errors::describe(v), "a GeoJSON geometry, feature or feature collection"));
  }
  // The check above proves g holds a value; g is a local about to end, so the value is moved out
  // rather than copied.
  return std::move(*g);
}

}  // namespace vardel::utils
