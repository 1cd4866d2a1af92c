/*
 * Turns the process environment into typed configuration values, or into an error that names the
 * key, the shown value and what was expected. load_configuration in the header drives it: for each
 * field it looks the name up with find_key, passes the raw text through check_raw_value, then
 * hands it to the parse of the field's type. A parse returns only the expected text, which
 * make_config_error joins with key and value. Nothing is kept between calls, but find_key returns
 * views into the Environment, which must outlive them.
 */
#include "shell/config.hpp"

#include <algorithm>
#include <cmath>

#include "reloadable_log/text.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

extern char** environ;

namespace vardel::shell {

namespace {

using utils::ascii_iequals;

}  // namespace

std::string ConfigError::message() const {
  std::string quoted;
  reloadable_log::append_json_string(quoted, value);
  return fmt::format("invalid value {} for key `{}`: expected {}", quoted, key, expected);
}

Environment process_environment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string_view> find_key(const Environment& env, std::string_view key) {
  const std::pair<std::string, std::string>* chosen = nullptr;
  for (const auto& entry : env) {
    if (!ascii_iequals(entry.first, key)) continue;
    if (entry.first == key) return std::string_view(entry.second);  // the exact spelling wins
    // Keeps the smallest name seen so far, because an exact match may still follow.
    if (chosen == nullptr || entry.first < chosen->first) chosen = &entry;
  }
  if (chosen == nullptr) return std::nullopt;
  return std::string_view(chosen->second);
}

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Optional sign, then one digit or more, nothing else.
bool is_integer_text(std::string_view text) noexcept {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

}  // namespace

std::expected<bool, std::string> ConfigValue<bool>::parse(std::string_view text) {
  if (ascii_iequals(text, "true")) return true;
  if (ascii_iequals(text, "false")) return false;
  // Digits too large for 64 bits also end in "0 or 1", as parse_number then gives nothing.
  if (is_integer_text(text)) {
    // Any integer spelling of 0 or 1 ("+1", "00") counts; another integer names what is allowed.
    if (auto n = config_detail::parse_number<std::int64_t>(text); n && (*n == 0 || *n == 1)) return *n == 1;
    return std::unexpected(std::string("0 or 1"));
  }
  return std::unexpected(std::string("a boolean (true or false) or the integer 0 or 1"));
}

bool reads_as_number_or_boolean(std::string_view text) noexcept {
  if (ascii_iequals(text, "true") || ascii_iequals(text, "false")) return true;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // "5." counts as a number since an empty fraction passes; ".5", "1e5" and "1.2.3" do not.
  return !whole.empty() && std::all_of(whole.begin(), whole.end(), is_digit) &&
         std::all_of(fraction.begin(), fraction.end(), is_digit);
}

template <class T>
std::expected<T, std::string> ConfigValue<T, std::enable_if_t<std::is_floating_point_v<T>>>::parse(
    std::string_view text) {
  auto value = config_detail::parse_number<T>(text);
  // from_chars accepts "inf" and "nan", so a parsed value still needs this test.
  if (!value || !std::isfinite(*value)) return std::unexpected(std::string("a finite number"));
  return *value;
}

// The template's parse is defined here, not in the header, so another floating-point type needs
// its own line to link.
template struct ConfigValue<float>;
template struct ConfigValue<double>;

std::vector<std::string> split_at_every_comma(std::string_view text) {
  std::vector<std::string> pieces;
  // Without this return the loop would yield one empty piece. A trailing comma does yield one:
  // "a," gives "a" and "".
  if (text.empty()) return pieces;
  for (;;) {
    const auto comma = text.find(',');
    pieces.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

std::expected<ExtraLogs, std::string> ConfigValue<ExtraLogs>::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[' && text.back() == ']') {
    return std::unexpected(std::string("one text of names separated by commas, not a bracketed list"));
  }
  return ExtraLogs{split_at_every_comma(text)};
}

namespace detail {

ConfigError make_config_error(std::string_view key, std::string_view raw, std::string expected) {
  constexpr std::size_t kShown = 200;
  // Cut first, then sanitize: the cut can fall inside a multi-byte character.
  std::string shown = reloadable_log::sanitize_utf8(raw.substr(0, kShown));
  if (raw.size() > kShown) shown += "...";
  return ConfigError{std::string(key), std::move(shown), std::move(expected)};
}

std::optional<ConfigError> check_raw_value(std::string_view key, std::string_view raw) {
  // The size test comes first, so the UTF-8 scan never runs over an oversized value.
  if (raw.size() > kMaxConfigValueBytes) {
    return make_config_error(key, raw, fmt::format("a value of at most {} bytes", kMaxConfigValueBytes));
  }
  if (!utils::is_valid_utf8(raw)) return make_config_error(key, raw, "UTF-8 text");
  return std::nullopt;
}

}  // namespace detail

}  // namespace vardel::shell
