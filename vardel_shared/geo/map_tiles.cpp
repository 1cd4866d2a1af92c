#include "geo/map_tiles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "numbers/saturating_cast.hpp"

namespace vardel::utils {

namespace {

constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

// double to float without undefined behaviour: beyond the float range gives an infinity.
float narrow(double value) noexcept {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// 2^zoom as a float (infinite from 2^128 on).
float tiles_per_side(std::uint32_t zoom) noexcept {
  return std::ldexp(1.0f, static_cast<int>(std::min<std::uint32_t>(zoom, 1000)));
}

// Highest tile index at this zoom that an i32 can hold.
std::int64_t last_index(std::uint32_t zoom) noexcept {
  if (zoom >= 31) return kI32Max;
  return (std::int64_t{1} << zoom) - 1;
}

}  // namespace

std::string MapTileError::to_string() const {
  return fmt::format("Too many tiles: {} (at most {})", tiles, kMaxCoveringTiles);
}

MapTile MapTile::from_gps(std::uint32_t zoom, float latitude, float longitude) noexcept {
  const float n = tiles_per_side(zoom);
  const float x = std::floor((longitude + 180.0f) / 360.0f * n);

  std::int32_t y_tile = 0;
  const float phi = latitude * 0.017453292f;
  const float mercator = std::tan(phi) + 1.0f / std::cos(phi);
  if (!std::isnan(latitude) && (!(latitude < 90.0f) || !(latitude > -90.0f) || !(mercator > 0.0f))) {
    // At a pole (or past it) the projection has no value; single-precision rounding near ±90°
    // would otherwise give NaN or a wrapped-around value. y runs to −∞ at the north pole.
    y_tile = latitude > 0.0f ? kI32Min : kI32Max;
  } else {
    const float y = std::floor((1.0f - std::log(mercator) / 3.1415927f) / 2.0f * n);
    y_tile = saturating_cast<std::int32_t>(y);
  }
  return MapTile{zoom, saturating_cast<std::int32_t>(x), y_tile};
}

std::expected<std::vector<MapTile>, MapTileError> MapTile::tiles_covering_bbox(std::uint32_t zoom, std::uint32_t margin,
                                                                               double min_latitude, double max_latitude,
                                                                               double min_longitude,
                                                                               double max_longitude) {
  const MapTile north_west = from_gps(zoom, narrow(max_latitude), narrow(min_longitude));
  const MapTile south_east = from_gps(zoom, narrow(min_latitude), narrow(max_longitude));

  // Widen in 64 bits: an i32 tile index plus a u32 margin cannot overflow there.
  const std::int64_t top = last_index(zoom);
  const std::int64_t x_first = std::max<std::int64_t>(0, std::int64_t{north_west.x} - margin);
  const std::int64_t x_last = std::min<std::int64_t>(top, std::int64_t{south_east.x} + margin);
  const std::int64_t y_first = std::max<std::int64_t>(0, std::int64_t{north_west.y} - margin);
  const std::int64_t y_last = std::min<std::int64_t>(top, std::int64_t{south_east.y} + margin);

  std::vector<MapTile> tiles;
  if (x_first > x_last || y_first > y_last) {
    return tiles;
  }
  // Each side is at most 2^31 tiles, so the product fits in 64 bits.
  const auto columns = static_cast<std::uint64_t>(x_last - x_first + 1);
  const auto rows = static_cast<std::uint64_t>(y_last - y_first + 1);
  const std::uint64_t total = columns * rows;
  if (total > kMaxCoveringTiles) {
    return std::unexpected(MapTileError{total});
  }
  tiles.reserve(total);
  for (std::int64_t x = x_first; x <= x_last; ++x) {
    for (std::int64_t y = y_first; y <= y_last; ++y) {
      tiles.push_back(MapTile{zoom, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
    }
  }
  return tiles;
}

}  // namespace vardel::utils
