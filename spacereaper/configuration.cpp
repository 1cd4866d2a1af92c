#include "spacereaper/configuration.hpp"

#include <optional>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace vardel::spacereaper {

namespace {

// The first variable spelt exactly `name` (what getenv would give).
std::optional<std::string_view> exact_variable(const shell::Environment& env, std::string_view name) {
  for (const auto& [key, value] : env) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t parse_free_bytes(std::string_view text) {
  // The loader's integer reading: an optional '+' then digits; no blanks, no sign before the digits
  // other than that '+', nothing past the unsigned 64-bit range.
  return shell::ConfigValue<std::uint64_t>::parse(text).value_or(kDefaultFreeBytes);
}

Configuration Configuration::from_environment(const shell::Environment& env) {
  Configuration config;
  if (auto text = exact_variable(env, "FREE_BYTES")) config.free_bytes = parse_free_bytes(*text);
  if (auto text = exact_variable(env, "LOG_FOLDER")) config.path = std::string(*text);
  return config;
}

std::string Configuration::debug() const {
  return fmt::format("Configuration {{ free_bytes: {}, path: {} }}", free_bytes, utils::debug_quote(path));
}

}  // namespace vardel::spacereaper
