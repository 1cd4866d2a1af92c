// labels: unit shell harness
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "disable/disable.hpp"
#include "shell/config.hpp"
#include "shell/program.hpp"
#include "errors/stop.hpp"
#include "shell/version_check.hpp"
#include "version.hpp"

// A namespace of its own (left only for the specialisation below): this file shares a unity batch
// with the other tests below its top folder.
namespace config_test {

using namespace vardel::shell;

namespace {

// Stands for a type the loader has no reading for by itself; the ConfigValue specialisation below
// supplies one.
enum class Unit { Kilograms, Pounds };

}  // namespace
}  // namespace config_test

// A program's own type plugs into the loader by specialising ConfigValue.
template <>
struct vardel::shell::ConfigValue<config_test::Unit> {
  // Gives the value, or the text the loader sets after "expected " in its error: "stone" ends as
  // "expected kg or lb". The comparison is exact, so "KG" is refused too, unlike the words of a
  // bool key.
  static std::expected<config_test::Unit, std::string> parse(std::string_view text) {
    if (text == "kg") return config_test::Unit::Kilograms;
    if (text == "lb") return config_test::Unit::Pounds;
    return std::unexpected(std::string("kg or lb"));
  }
};

namespace config_test {

namespace {

// Each FIELD gives a type, a key and the default used when the key is not set. The default of
// `names` stands in parentheses because braces do not protect a comma from the preprocessor:
// without them it would split into two macro arguments. A new field or a changed default also
// touches the tests below that rely on it.
#define TEST_CONFIGURATION(FIELD)                                               \
  FIELD(std::filesystem::path, log_folder, "/var/log/ostrand/test")             \
  FIELD(ExtraLogs, extra_logs, {})                                              \
  FIELD(bool, service_log_mode, false)                                          \
  FIELD(std::uint32_t, spi_speed_hz, 4000000)                                   \
  FIELD(std::uint8_t, small, 7)                                                 \
  FIELD(std::int32_t, offset, -5)                                               \
  FIELD(double, ratio, 0.5)                                                     \
  FIELD(std::string, redis_url, "redis://localhost")                            \
  FIELD(ExtraLogs, names, (ExtraLogs{{"a", "b"}}))                              \
  FIELD(TextOnly<ExtraLogs>, text_logs, {})                                     \
  FIELD(TextOnly<std::filesystem::path>, cert_folder, "/var/lib/ostrand/certs") \
  FIELD(std::optional<std::uint32_t>, limit, std::nullopt)                      \
  FIELD(Unit, unit, Unit::Kilograms)
VARDEL_CONFIGURATION(TestConfiguration, TEST_CONFIGURATION);

// For input that must load. A failure is recorded with the loader's message and the defaults are
// returned, so the calling test goes on to its own checks instead of reading a missing value.
// Tests of refused input call load_from directly.
TestConfiguration load_ok(const Environment& env) {
  auto config = TestConfiguration::load_from(env);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message());
  return config.value_or(TestConfiguration{});
}

}  // namespace

// PATH and HOME belong to no field: keys the configuration does not know are passed over rather
// than refused, as a process environment always carries some.
TEST(ConfigurationLoad, DefaultsWhenNothingIsSet) {
  auto config = load_ok({{"PATH", "/usr/bin"}, {"HOME", "/root"}});
  EXPECT_EQ(config.log_folder, "/var/log/ostrand/test");
  EXPECT_TRUE(config.extra_logs.names.empty());
  EXPECT_FALSE(config.service_log_mode);
  EXPECT_EQ(config.spi_speed_hz, 4000000u);
  EXPECT_EQ(config.offset, -5);
  EXPECT_EQ(config.names.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*config.cert_folder, "/var/lib/ostrand/certs");
  EXPECT_EQ(config.limit, std::nullopt);
  EXPECT_EQ(config.unit, Unit::Kilograms);
}

// Upper, mixed and lower case all reach the field whose name is written in lower case.
TEST(ConfigurationLoad, KeysAreMatchedWithoutCase) {
  auto config = load_ok({{"LOG_FOLDER", "/tmp/a"}, {"Spi_Speed_Hz", "1000"}, {"extra_logs", "can"}});
  EXPECT_EQ(config.log_folder, "/tmp/a");
  EXPECT_EQ(config.spi_speed_hz, 1000u);
  EXPECT_EQ(config.extra_logs.names, (std::vector<std::string>{"can"}));
}

// Each pair is given in both orders, so that a loader that simply took the first or the last entry
// would fail one of the two checks.
TEST(ConfigurationLoad, TwoSpellingsOfOneKeyPickTheExactNameThenByteOrder) {
  // The exact field name wins although "LOG_FOLDER" sorts before it in byte order.
  EXPECT_EQ(load_ok({{"LOG_FOLDER", "/upper"}, {"log_folder", "/lower"}}).log_folder, "/lower");
  EXPECT_EQ(load_ok({{"log_folder", "/lower"}, {"LOG_FOLDER", "/upper"}}).log_folder, "/lower");
  // Neither spelling is exact here, so the lower one in byte order wins: the two first differ at
  // the second letter, where 'O' (0x4F) comes before 'o' (0x6F).
  EXPECT_EQ(load_ok({{"Log_Folder", "/mixed"}, {"LOG_FOLDER", "/upper"}}).log_folder, "/upper");
  EXPECT_EQ(load_ok({{"LOG_FOLDER", "/upper"}, {"Log_Folder", "/mixed"}}).log_folder, "/upper");
}

struct BoolCase {
  std::string text;
  bool value;
};

class ServiceLogModeValues : public ::testing::TestWithParam<BoolCase> {};

// Every text is tried under both spellings of the key, so one case makes two loads; the key and
// text are added to the failure output to tell them apart.
TEST_P(ServiceLogModeValues, AreReadAsBools) {
  for (const char* name : {"service_log_mode", "SERVICE_LOG_MODE"}) {
    auto config = load_ok({{name, GetParam().text}});
    EXPECT_EQ(config.service_log_mode, GetParam().value) << name << "=" << GetParam().text;
  }
}

// The words are read without regard to case; of the integers, just 1 and 0 are taken.
INSTANTIATE_TEST_SUITE_P(Texts, ServiceLogModeValues,
                         ::testing::Values(BoolCase{"1", true}, BoolCase{"true", true}, BoolCase{"TRUE", true},
                                           BoolCase{"0", false}, BoolCase{"false", false}, BoolCase{"False", false}));

// `message` is the whole error text, so a change to the loader's wording shows up here.
struct BadCase {
  std::string key;
  std::string value;
  std::string message;
};

class BadValues : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadValues, MakeLoadFailNamingKeyValueAndType) {
  auto config = TestConfiguration::load_from({{GetParam().key, GetParam().value}});
  // Must be the ASSERT form: error() may not be read from a result that holds a value, so the test
  // has to end here if the load succeeded.
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), GetParam().message);
}

// Several rows sit just outside a range: 4294967296 is one more than 32 unsigned bits hold, and
// 256 one more than 8 bits hold. "12 " shows that spaces are not trimmed. For the bool key, "2"
// and "-1" read as integers and get the short "expected 0 or 1", while "yes" and the empty text
// get the long form. The message names the field, so SERVICE_LOG_MODE appears in lower case, and
// the byte 0xFF, which is not UTF-8, is shown as the replacement character. Cases are named by
// index because the values hold characters a test name may not.
INSTANTIATE_TEST_SUITE_P(
    Values, BadValues,
    ::testing::Values(
        BadCase{"service_log_mode", "yes",
                "invalid value \"yes\" for key `service_log_mode`: expected a boolean (true or false) or the integer 0 "
                "or 1"},
        BadCase{"SERVICE_LOG_MODE", "2", "invalid value \"2\" for key `service_log_mode`: expected 0 or 1"},
        BadCase{"service_log_mode", "-1", "invalid value \"-1\" for key `service_log_mode`: expected 0 or 1"},
        BadCase{"service_log_mode", "",
                "invalid value \"\" for key `service_log_mode`: expected a boolean (true or "
                "false) or the integer 0 or 1"},
        BadCase{"spi_speed_hz", "-1",
                "invalid value \"-1\" for key `spi_speed_hz`: expected an integer from 0 to 4294967295"},
        BadCase{"spi_speed_hz", "4294967296",
                "invalid value \"4294967296\" for key `spi_speed_hz`: expected an integer from 0 to 4294967295"},
        BadCase{"spi_speed_hz", "12 ",
                "invalid value \"12 \" for key `spi_speed_hz`: expected an integer from 0 to 4294967295"},
        BadCase{"spi_speed_hz", "",
                "invalid value \"\" for key `spi_speed_hz`: expected an integer from 0 to 4294967295"},
        BadCase{"small", "256", "invalid value \"256\" for key `small`: expected an integer from 0 to 255"},
        BadCase{"offset", "+-3",
                "invalid value \"+-3\" for key `offset`: expected an integer from -2147483648 to 2147483647"},
        BadCase{"ratio", "nan", "invalid value \"nan\" for key `ratio`: expected a finite number"},
        BadCase{"ratio", "1e999", "invalid value \"1e999\" for key `ratio`: expected a finite number"},
        BadCase{"extra_logs", "[a,b]",
                "invalid value \"[a,b]\" for key `extra_logs`: expected one text of names separated by commas, not "
                "a bracketed list"},
        BadCase{"cert_folder", "123",
                "invalid value \"123\" for key `cert_folder`: expected a text that is not a number or a boolean"},
        BadCase{"unit", "stone", "invalid value \"stone\" for key `unit`: expected kg or lb"},
        BadCase{"redis_url", "redis://\xff",
                "invalid value \"redis://\xEF\xBF\xBD\" for key `redis_url`: expected UTF-8 text"}),
    [](const auto& param_info) { return "Case" + std::to_string(param_info.index); });

// "+255" covers two edges at once: one leading plus is accepted, and 255 is the largest value
// `small` can hold.
TEST(ConfigurationLoad, TypedValues) {
  auto config = load_ok({{"offset", "-12"},
                         {"SMALL", "+255"},
                         {"ratio", "2.25"},
                         {"limit", "10"},
                         {"unit", "lb"},
                         {"redis_url", "redis://10.0.0.1"}});
  EXPECT_EQ(config.offset, -12);
  EXPECT_EQ(config.small, 255);
  // 2.25 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(config.ratio, 2.25);
  EXPECT_EQ(config.limit, 10u);
  EXPECT_EQ(config.unit, Unit::Pounds);
  EXPECT_EQ(config.redis_url, "redis://10.0.0.1");
}

// The value table of the keys every program shares, and of the keys that must read as text.
struct ValueCase {
  std::string key;
  std::string value;
  // An empty list is not the same as nullopt: it means the value was accepted and held no names.
  std::optional<std::vector<std::string>> names;  // extra_logs / text_logs: the names; nullopt: refused
  std::string expected = {};                      // when refused: what the error expects
};

class SharedKeyValues : public ::testing::TestWithParam<ValueCase> {};

// A refused row checks the key and the expectation separately instead of the full message, which
// BadValues covers.
TEST_P(SharedKeyValues, ReadOrRefused) {
  const ValueCase& c = GetParam();
  auto config = TestConfiguration::load_from({{c.key, c.value}});
  if (!c.names) {
    ASSERT_FALSE(config.has_value()) << c.key << "=" << c.value;
    EXPECT_EQ(config.error().expected, c.expected);
    EXPECT_EQ(config.error().key, c.key);
    return;
  }
  ASSERT_TRUE(config.has_value()) << config.error().message();
  // Any key other than "extra_logs" is read from text_logs, so a row for a third accepted key
  // needs a change here. The comparison is by exact case, so rows must use the field's own
  // spelling.
  EXPECT_EQ(c.key == "extra_logs" ? config->extra_logs.names : config->text_logs->names, *c.names);
}

// Also used by the path test below, so a change of the loader's wording is made once for both.
const std::string kNotText = "a text that is not a number or a boolean";
const std::string kNotBracketed = "one text of names separated by commas, not a bracketed list";

// The empty text gives no names, yet "a,,b" and "a," keep their empty parts, and the space in "a,
// b" stays with the name. A value counts as bracketed only with both brackets, so "[" alone is a
// name. "5" and "true" are names for extra_logs but are refused by the TextOnly form, which still
// passes on the bracket refusal for "[a]".
INSTANTIATE_TEST_SUITE_P(Table, SharedKeyValues,
                         ::testing::Values(ValueCase{"extra_logs", "", std::vector<std::string>{}},
                                           ValueCase{"extra_logs", "can", std::vector<std::string>{"can"}},
                                           ValueCase{"extra_logs", "can,mcu", std::vector<std::string>{"can", "mcu"}},
                                           ValueCase{"extra_logs", "a, b", std::vector<std::string>{"a", " b"}},
                                           ValueCase{"extra_logs", "a,,b", std::vector<std::string>{"a", "", "b"}},
                                           ValueCase{"extra_logs", "a,", std::vector<std::string>{"a", ""}},
                                           ValueCase{"extra_logs", "[a,b]", std::nullopt, kNotBracketed},
                                           ValueCase{"extra_logs", "[]", std::nullopt, kNotBracketed},
                                           ValueCase{"extra_logs", "[", std::vector<std::string>{"["}},
                                           ValueCase{"extra_logs", "5", std::vector<std::string>{"5"}},
                                           ValueCase{"extra_logs", "true", std::vector<std::string>{"true"}},
                                           ValueCase{"text_logs", "can, mcu", std::vector<std::string>{"can", " mcu"}},
                                           ValueCase{"text_logs", "5", std::nullopt, kNotText},
                                           ValueCase{"text_logs", "true", std::nullopt, kNotText},
                                           ValueCase{"text_logs", "-2.5", std::nullopt, kNotText},
                                           ValueCase{"text_logs", "FALSE", std::nullopt, kNotText},
                                           ValueCase{"text_logs", "[a]", std::nullopt, kNotBracketed}),
                         [](const auto& param_info) { return "Case" + std::to_string(param_info.index); });

// The whole text has to read as a number or boolean to be refused: "+1." does, while "1.2.3",
// "12a" and ".5x" merely begin like one. A lone "-" has no digits, and the empty text passes as an
// empty path.
TEST(ConfigurationLoad, TextOnlyPathRefusesNumbersAndBooleans) {
  for (const char* bad : {"123", "false", "+1.", "0.25", "True"}) {
    auto config = TestConfiguration::load_from({{"CERT_FOLDER", bad}});
    ASSERT_FALSE(config.has_value()) << bad;
    EXPECT_EQ(config.error().message(),
              fmt::format("invalid value \"{}\" for key `cert_folder`: expected {}", bad, kNotText));
    // A ConfigError has one text for both forms; debug() adds nothing to the message.
    EXPECT_EQ(config.error().debug(), config.error().message());
  }
  for (const char* good : {"/data/certs", "1.2.3", "12a", "-", "truth", ".5x", ""}) {
    auto config = TestConfiguration::load_from({{"cert_folder", good}});
    ASSERT_TRUE(config.has_value()) << good;
    EXPECT_EQ(*config->cert_folder, good);
  }
}

// Checks both sides of the limit: 16385 bytes are refused and 16384 load. The limit is also
// spelled out in the expected text, so changing kMaxConfigValueBytes means changing that line as
// well.
TEST(ConfigurationLoad, OverlongValueIsRefused) {
  auto config = TestConfiguration::load_from({{"redis_url", std::string(kMaxConfigValueBytes + 1, 'x')}});
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().expected, "a value of at most 16384 bytes");
  EXPECT_EQ(config.error().value.size(), 203u);  // shown cut
  EXPECT_TRUE(load_ok({{"redis_url", std::string(kMaxConfigValueBytes, 'x')}}).redis_url.size() ==
              kMaxConfigValueBytes);
}

// Each separator ends one item, so two in a row leave an empty one between them. The empty text
// gives a single empty item, unlike extra_logs, where it gives none.
TEST(DisableList, SplitsAtSpaceCommaAndSemicolon) {
  using vardel::disable::split_disable_list;
  EXPECT_EQ(split_disable_list("run_pusher,mcu_heartbeat;angles_to_redis run_display"),
            (std::vector<std::string>{"run_pusher", "mcu_heartbeat", "angles_to_redis", "run_display"}));
  EXPECT_EQ(split_disable_list("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_disable_list(""), (std::vector<std::string>{""}));
}

// The literal version here and the "right" side of the message are the shared library's own, so
// both must follow when that version changes. "left" is the version passed in.
TEST(VersionCheck, MatchingVersionReturnsAndAnotherStopsNamingBoth) {
  EXPECT_NO_THROW(assert_shared_version_matches(vardel::shared_version()));
  EXPECT_NO_THROW(assert_shared_version_matches("2026.3.1"));
  try {
    assert_shared_version_matches("2026.2.0");
    // Reached only if nothing was thrown; FAIL ends the test by returning, so the handler below
    // does not see it.
    FAIL() << "no stop";
  } catch (const Stop& stop) {
    EXPECT_EQ(std::string(stop.what()), "assertion `left == right` failed\n  left: \"2026.2.0\"\n right: \"2026.3.1\"");
  }
}

// Covers the three shapes of the report: no cause, one cause without a number, and several
// numbered from 0.
TEST(ErrorReport, TopLevelTextThenTheCauses) {
  EXPECT_EQ(error_report(Error("RedisError: gone")), "RedisError: gone");
  EXPECT_EQ(
      error_report(
          Error("RedisError: gone").context("Unable to initialize connection with Redis... is the container running?")),
      "Unable to initialize connection with Redis... is the container running?\n\nCaused by:\n    RedisError: gone");
  // Each context() goes in front, so the chain is outer, middle, inner. The first is the headline
  // and the others are numbered by position less one: middle at position 1 prints as 0, inner at 2
  // as 1.
  EXPECT_EQ(error_report(Error("inner").context("middle").context("outer")),
            "outer\n\nCaused by:\n    0: middle\n    1: inner");
}

}  // namespace config_test
