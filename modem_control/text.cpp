/*
 * Trims, quotes, parses, masks and shortens text without keeping any state between calls. trim and
 * mask_secrets share one definition of white space, and the masking is driven by a small key
 * table. Failures of number parsing come back as values, not exceptions.
 */
#include "modem_control/text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace vardel::modem_control {

namespace {

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values.
constexpr bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Matched exactly, case included; mask_secrets picks up a key added here without further change.
constexpr std::string_view kSecretKeys[] = {"password", "imsi"};
constexpr std::string_view kMask = "***";

}  // namespace

// The result points into the caller's text and must not outlive it; all-blank text gives an empty
// view.
std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += utils::debug_quote(items[i]);
  }
  out += "]";
  return out;
}

std::expected<float, FloatParseError> parse_f32(std::string_view text) {
  if (text.empty()) return std::unexpected(FloatParseError{"cannot parse float from empty string"});
  std::string_view digits = text;
  // std::from_chars does not accept a leading '+', so it is dropped here.
  if (digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a leading '-' itself but no second sign.
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text.front() == '+')) {
    return std::unexpected(FloatParseError{"invalid float literal"});
  }
  for (char c : digits) {
    // Only decimal and exponent forms: no "inf", "nan" or hexadecimal.
    const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
    if (!allowed) return std::unexpected(FloatParseError{"invalid float literal"});
  }
  float value = 0;
  const char* last = digits.data() + digits.size();
  // Parsing stops at the first character that does not fit, so "1e" or "1-2" leaves end short of
  // last and is refused below.
  const auto [end, ec] = std::from_chars(digits.data(), last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return std::unexpected(FloatParseError{"number out of range"});
  if (ec != std::errc{} || end != last) return std::unexpected(FloatParseError{"invalid float literal"});
  if (!std::isfinite(value)) return std::unexpected(FloatParseError{"number out of range"});
  return value;
}

std::string mask_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A key is a quoted member name followed by optional blanks and a colon.
    bool masked = false;
    if (text[i] == '"') {
      for (std::string_view key : kSecretKeys) {
        const std::size_t key_end = i + 1 + key.size();
        // The bounds test comes first: it keeps both compare and the closing-quote lookup inside
        // the text.
        if (key_end >= text.size() || text.compare(i + 1, key.size(), key) != 0 || text[key_end] != '"') continue;
        std::size_t j = key_end + 1;
        while (j < text.size() && is_space(text[j])) ++j;
        // Without a colon the word is a value, as in ["imsi"], and is copied unchanged.
        if (j >= text.size() || text[j] != ':') continue;
        ++j;
        while (j < text.size() && is_space(text[j])) ++j;
        out.append(text.substr(i, j - i));
        // Stepping over a backslash takes two characters, so an escaped quote does not end the
        // value; k may then pass the end, hence the size tests below.
        if (j < text.size() && text[j] == '"') {
          // A string value: masked up to its closing quote (or to the end of a cut reply).
          std::size_t k = j + 1;
          while (k < text.size() && text[k] != '"') k += (text[k] == '\\') ? 2 : 1;
          out += '"';
          out += kMask;
          if (k < text.size()) out += '"';
          i = k < text.size() ? k + 1 : text.size();
        } else {
          // Any other value: masked up to the next delimiter.
          std::size_t k = j;
          while (k < text.size() && text[k] != ',' && text[k] != '}' && text[k] != ']' && !is_space(text[k])) ++k;
          if (k > j) out += kMask;
          i = k;
        }
        masked = true;
        break;
      }
    }
    if (!masked) out += text[i++];
  }
  return out;
}

std::string preview(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[cut] exists because the text is longer than limit. If byte 200 continues a two-byte
  // character, the cut moves to 199.
  std::size_t cut = limit;
  // Back to the first byte of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace vardel::modem_control
