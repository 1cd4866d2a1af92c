/*
 * Builds the display and debug texts of an error from its kind's name and the matching stored
 * inner text.
 */
#include "cellkeeper/error.hpp"

#include <array>

#include "errors/tagged_error.hpp"

namespace vardel::cellkeeper {

std::string_view CellkeeperError::kind_name(Kind kind) noexcept {
  // Indexed by the enum's numeric value, so the order must follow Kind: ConfigurationError is 2.
  static constexpr std::array<std::string_view, 7> kNames = {
      "ModemError", "JsonError", "ConfigurationError", "JoinError", "FileWatchError", "IoError", "HttpClientError",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

std::string CellkeeperError::display() const { return utils::tagged_display(kind_name(kind_), inner_display_); }

std::string CellkeeperError::debug() const { return utils::tagged_debug(kind_name(kind_), inner_debug_); }

}  // namespace vardel::cellkeeper
