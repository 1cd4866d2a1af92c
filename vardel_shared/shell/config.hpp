#pragma once

// The environment configuration loader. A program declares its configuration once, as a table of
// (type, name, default) rows, and gets a record with those fields and a load() that reads them from
// the environment:
//
//   #define RIGBRIDGE_CONFIGURATION(FIELD)  (one row per line, each line ended by a backslash)
//     FIELD(shell::TextOnly<std::string>, spi_device_path, "/dev/spidev3.0")
//     FIELD(std::uint32_t, spi_speed_hz, 4000000)
//     FIELD(bool, service_log_mode, false)
//     FIELD(shell::TextOnly<std::filesystem::path>, log_folder, "/var/log/ostrand/tarn_spi")
//     FIELD(shell::TextOnly<shell::ExtraLogs>, extra_logs, {})
//   VARDEL_CONFIGURATION(Configuration, RIGBRIDGE_CONFIGURATION)
//
// Every program's extra_logs is a shell::ExtraLogs (shell::run checks it); rigbridge's text keys
// refuse a number or a boolean, so they are TextOnly (read them as *config.log_folder). The
// other programs write FIELD(std::filesystem::path, log_folder, ...) and FIELD(shell::ExtraLogs,
// extra_logs, {}).
//
//   std::expected<Configuration, shell::ConfigError> config = Configuration::load();
//
// (A default that holds a comma goes in parentheses: FIELD(ExtraLogs, extra_logs, (ExtraLogs{{"a", "b"}})).)
//
// Reading rules:
// - Every environment variable's name is compared in lower case with the field names, so
//   LOG_FOLDER and log_folder are the same key; variables that name no field are ignored.
// - When several variables spell the same key (LOG_FOLDER and log_folder both set), the one written
//   exactly as the field name (all lower case) wins; without it, the first name in byte order
//   (LOG_FOLDER before Log_Folder). So the result never depends on the order of the environment.
// - Values are typed:
//   - bool takes true or false (any case) and the integers 0 and 1; another integer is refused
//     expecting "0 or 1", other text expecting "a boolean (true or false) or the integer 0 or 1";
//   - integers take decimal digits with an optional sign and must fit the field; floating-point
//     fields take a finite number;
//   - text and path fields take the value as it is; TextOnly<T> first refuses a value that reads as
//     a number or a boolean (the keys whose text must not look like one), then reads T;
//   - ExtraLogs (the `extra_logs` key of every program) is one text split at every comma with the
//     pieces kept as they are ("a, b" gives "a" and " b"; "a,,b" gives "a", "" and "b"); the empty
//     text gives no name; a bracketed value ("[a,b]") is refused.
//   A value that cannot be read as its field's type, is not UTF-8 text or is longer than
//   kMaxConfigValueBytes makes load fail. No other list type is read: no key takes a list.
// - A program's own types (enumerations) plug in by specialising ConfigValue<T>.

#include <charconv>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vardel::shell {

inline constexpr std::size_t kMaxConfigValueBytes = 16 * 1024;

// The loader's error: which key, what value, what was expected.
struct ConfigError {
  std::string key;
  std::string value;     // as given (cut to 200 bytes, odd bytes replaced, for the message)
  std::string expected;  // "a bool (true, false, 1 or 0)"

  // invalid value "yes" for key `service_log_mode`: expected a boolean (true or false) or the integer 0 or 1
  std::string message() const;
  // The debug form (inside a program error's "ConfigurationError(...)"): the message itself.
  std::string debug() const { return message(); }
};

// (name, value) pairs of an environment.
using Environment = std::vector<std::pair<std::string, std::string>>;
// This process's environment.
Environment process_environment();

// The value given for key under the reading rules above, if any.
std::optional<std::string_view> find_key(const Environment& env, std::string_view key);

// How a value of type T is read from its text. The error is what was expected ("an integer from 0
// to 255"). Specialise for a program's own types.
template <class T, class Enable = void>
struct ConfigValue;

template <>
struct ConfigValue<bool> {
  static std::expected<bool, std::string> parse(std::string_view text);
};

namespace config_detail {
// The whole text as a number of type T (std::from_chars syntax), after an optional '+' that may not
// stand before a '-'; nullopt when it is none or out of T's range.
template <class T>
std::optional<T> parse_number(std::string_view text) noexcept {
  const bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text[0] == '+' || (plus && text[0] == '-')) return std::nullopt;
  T value{};
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}
}  // namespace config_detail

template <class T>
struct ConfigValue<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::expected<T, std::string> parse(std::string_view text) {
    if (auto value = config_detail::parse_number<T>(text)) return *value;
    return std::unexpected(
        fmt::format("an integer from {} to {}", std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  }
};

template <class T>
struct ConfigValue<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::expected<T, std::string> parse(std::string_view text);
};

template <>
struct ConfigValue<std::string> {
  static std::expected<std::string, std::string> parse(std::string_view text) { return std::string(text); }
};

template <>
struct ConfigValue<std::filesystem::path> {
  static std::expected<std::filesystem::path, std::string> parse(std::string_view text) {
    return std::filesystem::path(std::string(text));
  }
};

// The names of the extra JSON logs (`extra_logs`): one text split at every comma, pieces kept.
struct ExtraLogs {
  std::vector<std::string> names;

  bool operator==(const ExtraLogs&) const = default;
};

// "a, b" -> {"a", " b"}; "a,,b" -> {"a", "", "b"}; "" -> {}.
std::vector<std::string> split_at_every_comma(std::string_view text);

template <>
struct ConfigValue<ExtraLogs> {
  static std::expected<ExtraLogs, std::string> parse(std::string_view text);
};

// A value that must not read as a number (optional sign, digits, optional fraction) or a boolean
// (true or false, any case): such a value is refused before T reads the text. The field reads
// through `value`, `*field` or `field->`.
template <class T>
struct TextOnly {
  T value{};

  TextOnly() = default;
  TextOnly(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor): defaults in tables
  template <class U>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, TextOnly>)TextOnly(U&& v)
      : value(std::forward<U>(v)) {}  // NOLINT(google-explicit-constructor)

  const T& operator*() const noexcept { return value; }
  T& operator*() noexcept { return value; }
  const T* operator->() const noexcept { return &value; }
  T* operator->() noexcept { return &value; }
  bool operator==(const TextOnly&) const = default;
};

// A field's value, through a TextOnly wrapper or without one.
template <class T>
const T& value_of(const T& field) noexcept {
  return field;
}
template <class T>
const T& value_of(const TextOnly<T>& field) noexcept {
  return field.value;
}

// True when the whole text is a number (optional sign, digits, optional fraction) or a boolean
// (true or false in any case).
bool reads_as_number_or_boolean(std::string_view text) noexcept;

template <class T>
struct ConfigValue<TextOnly<T>> {
  static std::expected<TextOnly<T>, std::string> parse(std::string_view text) {
    if (reads_as_number_or_boolean(text))
      return std::unexpected(std::string("a text that is not a number or a boolean"));
    auto value = ConfigValue<T>::parse(text);
    if (!value) return std::unexpected(std::move(value).error());
    return TextOnly<T>(std::move(*value));
  }
};

template <class T>
struct ConfigValue<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> parse(std::string_view text) {
    auto value = ConfigValue<T>::parse(text);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }
};

namespace detail {

std::optional<ConfigError> check_raw_value(std::string_view key, std::string_view raw);
ConfigError make_config_error(std::string_view key, std::string_view raw, std::string expected);

}  // namespace detail

// Fills config's fields from env over the defaults it already holds. Config is a record made by
// VARDEL_CONFIGURATION (it has vardel_visit_fields).
template <class Config>
std::expected<Config, ConfigError> load_configuration(const Environment& env) {
  Config config;
  std::optional<ConfigError> error;
  config.vardel_visit_fields([&](std::string_view name, auto& field) {
    if (error) return;
    auto raw = find_key(env, name);
    if (!raw) return;
    if ((error = detail::check_raw_value(name, *raw))) return;
    using T = std::remove_cvref_t<decltype(field)>;
    auto value = ConfigValue<T>::parse(*raw);
    if (!value) {
      error = detail::make_config_error(name, *raw, std::move(value).error());
      return;
    }
    field = std::move(*value);
  });
  if (error) return std::unexpected(std::move(*error));
  return config;
}

}  // namespace vardel::shell

#define VARDEL_CONFIG_MEMBER_(type, name, default_value) type name = default_value;
#define VARDEL_CONFIG_VISIT_(type, name, default_value) visit(std::string_view(#name), this->name);

// Declares struct Name with one field per row of FIELDS (a macro taking a row macro), each
// initialised to its default, plus load() (this process's environment) and load_from(env).
#define VARDEL_CONFIGURATION(Name, FIELDS)                                                                        \
  struct Name {                                                                                                   \
    FIELDS(VARDEL_CONFIG_MEMBER_)                                                                                 \
    template <class Visit>                                                                                        \
    void vardel_visit_fields(Visit&& visit) {                                                                     \
      FIELDS(VARDEL_CONFIG_VISIT_)                                                                                \
    }                                                                                                             \
    static std::expected<Name, ::vardel::shell::ConfigError> load() {                                             \
      return ::vardel::shell::load_configuration<Name>(::vardel::shell::process_environment());                   \
    }                                                                                                             \
    static std::expected<Name, ::vardel::shell::ConfigError> load_from(const ::vardel::shell::Environment& env) { \
      return ::vardel::shell::load_configuration<Name>(env);                                                      \
    }                                                                                                             \
  }
