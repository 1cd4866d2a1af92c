// labels: unit utilities
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "geo/map_tiles.hpp"

namespace vardel::utils {
void PrintTo(const MapTile& tile, std::ostream* out) {
  *out << "{zoom " << tile.zoom << ", x " << tile.x << ", y " << tile.y << "}";
}
}  // namespace vardel::utils

namespace {

using vardel::utils::MapTile;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(MapTile, FromGps) {
  struct Case {
    std::uint32_t zoom;
    float latitude;
    float longitude;
    std::int32_t x;
    std::int32_t y;
  };
  const Case cases[] = {
      {0, 0.0f, 0.0f, 0, 0},
      {1, 10.0f, -10.0f, 0, 0},
      {1, -10.0f, 10.0f, 1, 1},
      {2, 40.0f, 100.0f, 3, 1},
      {10, 52.52f, 13.405f, 550, 335},           // Berlin
      {16, -33.8688f, 151.2093f, 60294, 39327},  // Sydney
      {2, 0.0f, 180.0f, 4, 2},                   // the east edge is the first x beyond the tiling
      {2, 85.1f, 0.0f, 2, -1},                   // beyond the tiling's north limit: not clamped
  };
  for (const auto& c : cases) {
    const auto tile = MapTile::from_gps(c.zoom, c.latitude, c.longitude);
    EXPECT_EQ(tile, (MapTile{c.zoom, c.x, c.y})) << c.zoom << " " << c.latitude << " " << c.longitude;
  }
}

TEST(MapTile, PolesAndOutOfRangeInputsSaturate) {
  struct Case {
    std::uint32_t zoom;
    float latitude;
    float longitude;
    std::int32_t x;
    std::int32_t y;
  };
  const Case cases[] = {
      {3, 90.0f, 0.0f, 4, kMin},
      {3, -90.0f, 0.0f, 4, kMax},
      {3, 135.0f, 0.0f, 4, kMin},  // past the pole: still north of everything
      {3, -400.0f, 0.0f, 4, kMax},
      {3, 360.0f, 0.0f, 4, kMin},  // not wrapped around to the equator
      {3, kNaN, kNaN, 0, 0},
      {31, 0.0f, 3.0e38f, kMax, kMax / 2 + 1},  // 2^30 fits; x far beyond i32 saturates
      {31, 0.0f, -3.0e38f, kMin, kMax / 2 + 1},
      {200, 10.0f, 10.0f, kMax, kMax},  // 2^200 is no float: infinite tile numbers saturate
      {4'000'000'000u, 10.0f, 10.0f, kMax, kMax},
  };
  for (const auto& c : cases) {
    const auto tile = MapTile::from_gps(c.zoom, c.latitude, c.longitude);
    EXPECT_EQ(tile, (MapTile{c.zoom, c.x, c.y})) << c.zoom << " " << c.latitude << " " << c.longitude;
  }
}

std::vector<MapTile> tiles(std::uint32_t zoom, std::uint32_t margin, double min_lat, double max_lat, double min_lon,
                           double max_lon) {
  auto result = MapTile::tiles_covering_bbox(zoom, margin, min_lat, max_lat, min_lon, max_lon);
  EXPECT_TRUE(result.has_value());
  return result.value_or(std::vector<MapTile>{});
}

TEST(TilesCoveringBbox, ZoomZeroIsTheOneTile) {
  const std::vector<MapTile> one = {{0, 0, 0}};
  EXPECT_EQ(tiles(0, 0, 10.0, 20.0, 30.0, 40.0), one);
  EXPECT_EQ(tiles(0, 5, -80.0, 80.0, -179.0, 179.0), one);
  EXPECT_EQ(tiles(0, 0, 20.0, 20.0, 30.0, 30.0), one);      // a point
  EXPECT_EQ(tiles(0, 3, -90.0, 90.0, -180.0, 180.0), one);  // the poles and the date line are clipped
}

TEST(TilesCoveringBbox, ZoomTwoWithMarginListsXThenY) {
  // At zoom 2 tile x 1, y 1 spans longitudes −90 … 0 and latitudes 0 … about 66.5.
  const auto got = tiles(2, 1, 20.0, 40.0, -60.0, -30.0);
  std::vector<MapTile> expected;
  for (std::int32_t x = 0; x <= 2; ++x) {
    for (std::int32_t y = 0; y <= 2; ++y) expected.push_back({2, x, y});
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(tiles(2, 0, 20.0, 40.0, -60.0, -30.0), (std::vector<MapTile>{{2, 1, 1}}));
  // The whole world at zoom 2, poles included: clipped to the 16 tiles.
  EXPECT_EQ(tiles(2, 0, -90.0, 90.0, -180.0, 179.9).size(), 16u);
}

TEST(TilesCoveringBbox, InvertedBoxes) {
  // Minimum longitude east of the maximum: empty unless the margin closes the gap.
  EXPECT_TRUE(tiles(2, 0, 20.0, 40.0, 100.0, -100.0).empty());
  EXPECT_EQ(tiles(2, 1, 20.0, 40.0, 10.0, -10.0),
            (std::vector<MapTile>{{2, 1, 0}, {2, 1, 1}, {2, 1, 2}, {2, 2, 0}, {2, 2, 1}, {2, 2, 2}}));
  EXPECT_TRUE(tiles(2, 0, 40.0, -40.0, 10.0, 20.0).empty());
  EXPECT_TRUE(tiles(0, 0, 10.0, 20.0, 40.0, 30.0).size() <= 1u);
}

TEST(TilesCoveringBbox, HugeMarginsAndZoomsStayBounded) {
  // A margin far beyond the tiling clips instead of overflowing.
  EXPECT_EQ(tiles(1, 4'000'000'000u, 0.0, 1.0, 0.0, 1.0).size(), 4u);
  EXPECT_EQ(tiles(1, 4'000'000'000u, 1e300, -1e300, 1e300, -1e300).size(), 4u);  // narrows to infinities

  const auto too_many = MapTile::tiles_covering_bbox(20, 0, -60.0, 60.0, -170.0, 170.0);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_GT(too_many.error().tiles, vardel::utils::kMaxCoveringTiles);
  EXPECT_EQ(MapTile::tiles_covering_bbox(40, 4'000'000'000u, 0.0, 1.0, 0.0, 1.0).error().tiles, std::uint64_t{1} << 62);
  // Exactly the limit is allowed: tiles 512…513 in x and 511…512 in y, widened by 499 each way,
  // make 1000 × 1000 tiles; one more tile of margin is too many.
  EXPECT_EQ(tiles(10, 499, -0.1, 0.1, 0.1, 0.5).size(), vardel::utils::kMaxCoveringTiles);
  EXPECT_FALSE(MapTile::tiles_covering_bbox(10, 500, -0.1, 0.1, 0.1, 0.5).has_value());
}

}  // namespace
