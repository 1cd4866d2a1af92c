// The geofence test of each new GPS fix: targets one fix against a 10,000-vertex field under
// 100 us, and against 1,000 fields of 100 vertices under 1 ms.
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cellwatch/geofences.hpp"
#include "formats/json.hpp"

namespace {

using vardel::cellwatch::GeofenceTable;

// A field: a regular polygon of n vertices around (lon, lat), radius r degrees.
vardel::utils::Field round_field(int index, int n, double lon, double lat, double r) {
  std::string ring;
  for (int i = 0; i <= n; ++i) {
    const double a = 2 * M_PI * (i % n) / n;
    ring += fmt::format("{}[{:.9f},{:.9f}]", i ? "," : "", lon + r * std::cos(a), lat + r * std::sin(a));
  }
  const std::string json = fmt::format(
      R"({{"id":"00000000-0000-4000-8000-{:012}","name":"f","area":1,"accumulated_weight":0,"accumulated_volume":0,"geofence":{{"type":"Polygon","coordinates":[[{}]]}}}})",
      index, ring);
  return *vardel::utils::JsonCodec<vardel::utils::Field>::read(*vardel::utils::parse_json(json));
}

const vardel::utils::Uuid kActive = *vardel::utils::parse_uuid("99999999-9999-4999-8999-999999999999");

void BM_OneFixAgainstA10000VertexField(benchmark::State& state) {
  GeofenceTable table;
  std::vector<vardel::utils::Field> fields{round_field(1, 10000, 11.5, 48.1, 0.01)};
  table.insert_field_geofences(fields);
  for (auto _ : state) {
    auto found = table.field_containing(11.5001, 48.1001, kActive);  // inside: the whole ring is walked
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_OneFixAgainstA10000VertexField);

void BM_OneFixAgainst1000FieldsOf100Vertices(benchmark::State& state) {
  GeofenceTable table;
  std::vector<vardel::utils::Field> fields;
  // A 40 x 25 grid of fields; the fix lies in none of them (every field is looked at).
  for (int i = 0; i < 1000; ++i) {
    fields.push_back(round_field(i, 100, 11.0 + 0.02 * (i % 40), 48.0 + 0.02 * (i / 40), 0.009));
  }
  table.insert_field_geofences(fields);
  for (auto _ : state) {
    auto found = table.field_containing(11.01, 48.01 + 0.0001, kActive);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_OneFixAgainst1000FieldsOf100Vertices);

// The same fields, all overlapping the fix: the worst case, each polygon tested in full.
void BM_OneFixInsideTheBoxesOf1000Fields(benchmark::State& state) {
  GeofenceTable table;
  std::vector<vardel::utils::Field> fields;
  for (int i = 0; i < 1000; ++i) fields.push_back(round_field(i, 100, 11.5, 48.1, 0.01));
  table.insert_field_geofences(fields);
  // In every box but inside no polygon: near a corner of the boxes, outside the circles.
  for (auto _ : state) {
    auto found = table.field_containing(11.5 + 0.0095, 48.1 + 0.0095, kActive);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_OneFixInsideTheBoxesOf1000Fields);

}  // namespace
BENCHMARK_MAIN();
