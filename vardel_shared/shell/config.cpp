#include "shell/config.hpp"

#include <cmath>

#include "reloadable_log/text.hpp"
#include "utils/ascii.hpp"
#include "utils/utf8.hpp"

extern char** environ;

namespace vardel::shell {

namespace {

using utils::ascii_iequals;

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ConfigError::message() const {
  std::string quoted;
  reloadable_log::append_json_string(quoted, value);
  return fmt::format("invalid value {} for key `{}`: expected {}", quoted, key, expected);
}

Environment process_environment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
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
    if (chosen == nullptr || entry.first < chosen->first) chosen = &entry;
  }
  if (chosen == nullptr) return std::nullopt;
  return std::string_view(chosen->second);
}

std::expected<bool, std::string> ConfigValue<bool>::parse(std::string_view text) {
  if (text == "1" || ascii_iequals(text, "true")) return true;
  if (text == "0" || ascii_iequals(text, "false")) return false;
  return std::unexpected(std::string("a bool (true, false, 1 or 0)"));
}

template <class T>
std::expected<T, std::string> ConfigValue<T, std::enable_if_t<std::is_floating_point_v<T>>>::parse(
    std::string_view text) {
  auto value = config_detail::parse_number<T>(text);
  if (!value || !std::isfinite(*value)) return std::unexpected(std::string("a finite number"));
  return *value;
}

template struct ConfigValue<float>;
template struct ConfigValue<double>;

std::vector<std::string_view> split_config_list(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      std::string_view item = trim_blanks(text.substr(start, i - start));
      if (!item.empty()) items.push_back(item);
      start = i + 1;
    }
  }
  return items;
}

namespace detail {

ConfigError make_config_error(std::string_view key, std::string_view raw, std::string expected) {
  constexpr std::size_t kShown = 200;
  std::string shown = reloadable_log::sanitize_utf8(raw.substr(0, kShown));
  if (raw.size() > kShown) shown += "...";
  return ConfigError{std::string(key), std::move(shown), std::move(expected)};
}

std::optional<ConfigError> check_raw_value(std::string_view key, std::string_view raw) {
  if (raw.size() > kMaxConfigValueBytes) {
    return make_config_error(key, raw, fmt::format("a value of at most {} bytes", kMaxConfigValueBytes));
  }
  if (!utils::is_valid_utf8(raw)) return make_config_error(key, raw, "UTF-8 text");
  return std::nullopt;
}

}  // namespace detail

}  // namespace vardel::shell
