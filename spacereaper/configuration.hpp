#pragma once

// spacereaper's configuration: two environment variables read by their exact names (not matched
// without regard to case like the other programs' keys), each over its default.

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/config.hpp"

namespace vardel::spacereaper {

inline constexpr std::uint64_t kDefaultFreeBytes = 1'000'000'000;
inline constexpr std::string_view kDefaultPath = "/var/log/ostrand/";

struct Configuration {
  std::uint64_t free_bytes = kDefaultFreeBytes;  // free-space target in bytes (FREE_BYTES)
  std::string path{kDefaultPath};                // folder measured and searched (LOG_FOLDER), raw bytes

  // FREE_BYTES as an unsigned decimal (optional '+', digits only); anything else gives the default
  // without a word. LOG_FOLDER exactly as set, empty included.
  static Configuration from_environment(const shell::Environment& env);

  // Configuration { free_bytes: 1000000000, path: "/var/log/ostrand/" }
  std::string debug() const;
};

// The target given by a FREE_BYTES text, or the default when the text is not a valid number.
std::uint64_t parse_free_bytes(std::string_view text);

}  // namespace vardel::spacereaper
