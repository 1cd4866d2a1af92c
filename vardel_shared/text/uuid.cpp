/*
 * Parses the accepted text forms of a UUID into its 16 bytes. parse_uuid chooses the form by
 * length and prefix and strips the URN prefix or the braces; hyphenated checks the hyphens and
 * takes them out. Each accepted form ends in from_digits, which is where characters are checked to
 * be hexadecimal. Refusals come back as a UuidError with the reason.
 */
#include "text/uuid.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace vardel::utils {

namespace {

std::optional<std::uint8_t> hex_nibble(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// 32 hex digits into the 16 bytes.
std::expected<Uuid, UuidError> from_digits(std::string_view digits) {
  // Reads 32 characters without checking the length, so callers must pass that many: parse_uuid
  // tests for 32, and hyphenated removes 4 of 36.
  Uuid id{};
  for (std::size_t i = 0; i < 16; ++i) {
    auto high = hex_nibble(digits[2 * i]);
    auto low = hex_nibble(digits[2 * i + 1]);
    if (!high || !low) {
      // Names the first bad character of the pair. With "g" as the last of 32 digits, i is 15,
      // high is good and at is 31.
      const std::size_t at = high ? 2 * i + 1 : 2 * i;
      return std::unexpected(UuidError{fmt::format("invalid character: expected a hexadecimal digit, found {:?}",
                                                   std::string_view(&digits[at], 1))});
    }
    id.data[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return id;
}

std::expected<Uuid, UuidError> hyphenated(std::string_view text) {
  constexpr std::array<std::size_t, 4> kHyphens = {8, 13, 18, 23};
  if (text.size() != 36) {
    return std::unexpected(
        UuidError{fmt::format("invalid length: expected length 36 for hyphenated format, found {}", text.size())});
  }
  std::string digits;
  digits.reserve(32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound check comes first because next is 4 after the last hyphen, one past the array.
    if (next < kHyphens.size() && i == kHyphens[next]) {
      if (text[i] != '-') return std::unexpected(UuidError{fmt::format("invalid group: expected '-' at {}", i)});
      ++next;
      continue;
    }
    // A hyphen in a wrong place is kept here and refused later as a non-hexadecimal digit.
    digits.push_back(text[i]);
  }
  return from_digits(digits);
}

}  // namespace

std::expected<Uuid, UuidError> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return from_digits(text);
  if (text.starts_with(kUrn)) return hyphenated(text.substr(kUrn.size()));
  if (text.starts_with('{')) {
    if (text.size() != 38 || !text.ends_with('}')) {
      return std::unexpected(UuidError{
          fmt::format("invalid braced form: expected 38 characters with closing brace, found {}", text.size())});
    }
    // 38 characters less the two braces leave the 36 of the hyphenated form.
    return hyphenated(text.substr(1, 36));
  }
  if (text.size() == 36) return hyphenated(text);
  return std::unexpected(
      UuidError{fmt::format("invalid length: expected length 32 for simple format, found {}", text.size())});
}

}  // namespace vardel::utils
