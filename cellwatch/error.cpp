#include "cellwatch/error.hpp"

#include <array>

namespace vardel::cellwatch {

std::string_view CellwatchError::kind_name(Kind kind) noexcept {
  static constexpr std::array<std::string_view, 10> kNames = {
      "ConfigurationError", "GeoJsonError",        "GeometryError", "IoError",   "ModemError",
      "FileWatchError",     "ParameterStoreError", "JsonError",     "UuidError", "CodecError",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

std::string CellwatchError::display() const {
  std::string out(kind_name(kind_));
  out += ": ";
  out += inner_display_;
  return out;
}

std::string CellwatchError::debug() const {
  std::string out(kind_name(kind_));
  out += '(';
  out += inner_debug_;
  out += ')';
  return out;
}

}  // namespace vardel::cellwatch
