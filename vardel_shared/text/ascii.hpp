#pragma once

// ASCII case rules for protocol and configuration words (HTTP header and charset names, setting
// names, level names). They do not depend on the C locale, and bytes outside ASCII compare as they
// are.

#include <cstddef>
#include <string_view>

namespace vardel::utils {

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace vardel::utils
