/*
 * Turns an error's kind and stored texts into the tagged display and debug forms.
 */
#include "cellwatch/error.hpp"

#include <array>

#include "errors/tagged_error.hpp"

namespace vardel::cellwatch {

std::string_view CellwatchError::kind_name(Kind kind) noexcept {
  // Indexed by the enum's value, so the order must match Kind: ParameterStoreError is 6 and picks
  // kNames[6]. A new kind needs its name at the same position.
  static constexpr std::array<std::string_view, 10> kNames = {
      "ConfigurationError", "GeoJsonError",        "GeometryError", "IoError",   "ModemError",
      "FileWatchError",     "ParameterStoreError", "JsonError",     "UuidError", "CodecError",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

std::string CellwatchError::display() const { return utils::tagged_display(kind_name(kind_), inner_display_); }

std::string CellwatchError::debug() const { return utils::tagged_debug(kind_name(kind_), inner_debug_); }

}  // namespace vardel::cellwatch
