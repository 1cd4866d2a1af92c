// GeoJSON reader and geofence tests: any text gives a collection or nothing; a bounding box, when
// there is one, is ordered; the point tests never crash.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.hpp"
#include "geo/geojson.hpp"
#include "formats/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardel::utils;
  vardel::fuzz::Input in(data, size);
  double point[2] = {0, 0};
  for (double& p : point) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | in.byte();
    std::memcpy(&p, &bits, sizeof p);
    if (!std::isfinite(p)) p = static_cast<double>(bits % 360) - 180.0;
  }
  const std::string_view text = in.rest();
  const auto collection = parse_collection(text);
  const auto bbox = geofence_bbox(text);
  if (bbox) {
    FUZZ_CHECK(collection.has_value());
    FUZZ_CHECK(!(bbox->min_x > bbox->max_x) && !(bbox->min_y > bbox->max_y));
  }
  const bool inside = point_in_geofence(text, point[0], point[1]);
  if (inside) FUZZ_CHECK(collection.has_value());
  if (auto tree = parse_json(text)) {
    if (auto geofence = deserialize_geojson(*tree)) {
      FUZZ_CHECK(geofence_bbox(*geofence) == bbox);
      FUZZ_CHECK(point_in_geofence(*geofence, point[0], point[1]) == inside);
    }
  }
  return 0;
}
