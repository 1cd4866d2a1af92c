#pragma once

// The queue admission rule: pure logic, no I/O.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::logferry {

enum class Admission : std::uint8_t {
  Admitted,
  NotGz,          // no extension, not exactly "gz", or the name is not UTF-8
  NoFilterMatch,  // no filter, lower-cased, is a substring of the name
  NotHeaderSafe,  // the name cannot be sent in the identification headers
};

// The text after the last dot of the file name; none ("") when there is no dot or the only dot is
// the first character.
std::string_view file_extension(std::string_view file_name) noexcept;

// The rule for one path: its extension is exactly "gz"; its file name (unchanged) contains one of
// the filters lower-cased, tried in order (an empty list admits nothing, an empty filter every
// name); and the name can be a header value, since every request carries it in one.
Admission admit(const std::filesystem::path& path, const std::vector<std::string>& filters);

}  // namespace vardel::logferry
