#pragma once

// Web-map tile arithmetic (Web Mercator: 2^zoom × 2^zoom tiles, x from west to east, y from north
// to south).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vardel::utils {

// Upper bound on the tiles one call of MapTile::tiles_covering_bbox may list.
inline constexpr std::uint64_t kMaxCoveringTiles = 1'000'000;

struct MapTileError {
  std::uint64_t tiles = 0;        // how many tiles the box would have needed
  std::string to_string() const;  // "Too many tiles: {} (at most {})"
};

struct MapTile {
  std::uint32_t zoom = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;

  // The tile that holds the position, computed in single precision. Not clamped to the tiling:
  // latitudes beyond about ±85.05° give a y outside 0 … 2^zoom − 1. Nothing overflows: at and
  // beyond the poles (where the projection has no value) y is the least i32 in the north and the
  // greatest in the south, other values beyond i32 saturate, and a NaN coordinate gives 0.
  static MapTile from_gps(std::uint32_t zoom, float latitude, float longitude) noexcept;

  // The tiles of the box widened by `margin` tiles on every side and clipped to the tiling, x by
  // x ascending and within each x, y ascending. Empty when the box is inverted by more than the
  // margin closes. Corner coordinates are narrowed to single precision first. Fails rather than
  // list more than kMaxCoveringTiles tiles.
  static std::expected<std::vector<MapTile>, MapTileError> tiles_covering_bbox(std::uint32_t zoom, std::uint32_t margin,
                                                                               double min_latitude, double max_latitude,
                                                                               double min_longitude,
                                                                               double max_longitude);

  bool operator==(const MapTile&) const noexcept = default;
};

}  // namespace vardel::utils
