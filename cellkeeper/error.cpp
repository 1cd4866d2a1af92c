#include "cellkeeper/error.hpp"

#include <array>

namespace vardel::cellkeeper {

std::string_view CellkeeperError::kind_name(Kind kind) noexcept {
  static constexpr std::array<std::string_view, 7> kNames = {
      "ModemError", "JsonError", "ConfigurationError", "JoinError", "FileWatchError", "IoError", "HttpClientError",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

std::string CellkeeperError::display() const {
  std::string out(kind_name(kind_));
  out += ": ";
  out += inner_display_;
  return out;
}

std::string CellkeeperError::debug() const {
  std::string out(kind_name(kind_));
  out += '(';
  out += inner_debug_;
  out += ')';
  return out;
}

}  // namespace vardel::cellkeeper
