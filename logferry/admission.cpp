/*
 * Judges a path by its file name alone, without touching the disk; the tests run in order and the
 * first that fails gives the result.
 */
#include "logferry/admission.hpp"

#include <algorithm>

#include "api_client/http_core.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace vardel::logferry {

std::string_view file_extension(std::string_view file_name) noexcept {
  const auto dot = file_name.rfind('.');
  // ".gz" has no extension, and "a." has an empty one, since substr may start at the end.
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

Admission admit(const std::filesystem::path& path, const std::vector<std::string>& filters) {
  const std::string name = path.filename().native();
  if (!utils::is_valid_utf8(name) || file_extension(name) != "gz") return Admission::NotGz;
  const bool matched = std::any_of(filters.begin(), filters.end(), [&name](const std::string& filter) {
    // Only the filter is lowered, so "Tarn" finds "tarn_1.gz" but not "Tarn_1.gz".
    std::string lower(filter);
    std::transform(lower.begin(), lower.end(), lower.begin(), utils::ascii_lower);
    return name.find(lower) != std::string::npos;
  });
  if (!matched) return Admission::NoFilterMatch;
  if (!api_client::is_valid_header_value(name)) return Admission::NotHeaderSafe;
  return Admission::Admitted;
}

}  // namespace vardel::logferry
