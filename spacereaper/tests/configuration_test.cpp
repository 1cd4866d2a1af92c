// labels: unit spacereaper
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "spacereaper/configuration.hpp"

namespace vardel::spacereaper {
namespace {

// Checks how the two settings are read and how debug() prints them. The number parser is called
// directly, the rest goes through from_environment() with hand-built variable lists, so the real
// environment of the test process plays no part.
TEST(SpacereaperConfiguration, FreeBytesTexts) {
  // The largest accepted number is 2^64 - 1; one more falls back to the default instead of
  // wrapping or being capped. "-0" is refused for its sign, although zero itself is valid.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"0", 0},
      {"2000", 2000},
      {"+2000", 2000},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      // Everything else gives the default without a word.
      {"18446744073709551616", kDefaultFreeBytes},
      {"99999999999999999999999", kDefaultFreeBytes},
      {"1e9", kDefaultFreeBytes},
      {"-5", kDefaultFreeBytes},
      {"-0", kDefaultFreeBytes},
      {"+-5", kDefaultFreeBytes},
      {"++5", kDefaultFreeBytes},
      {"+", kDefaultFreeBytes},
      {"1 0", kDefaultFreeBytes},
      {" 10", kDefaultFreeBytes},
      {"10 ", kDefaultFreeBytes},
      {"", kDefaultFreeBytes},
      {"0x10", kDefaultFreeBytes},
      {"12.5", kDefaultFreeBytes},
      {"\xff", kDefaultFreeBytes},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_free_bytes(text), expected) << text;
}

TEST(SpacereaperConfiguration, ReadsOnlyTheExactUpperCaseNames) {
  EXPECT_EQ(Configuration::from_environment({}).free_bytes, kDefaultFreeBytes);
  EXPECT_EQ(Configuration::from_environment({}).path, "/var/log/ostrand/");

  auto config = Configuration::from_environment({{"free_bytes", "5"}, {"log_folder", "/x"}, {"Free_Bytes", "6"}});
  EXPECT_EQ(config.free_bytes, kDefaultFreeBytes);
  EXPECT_EQ(config.path, "/var/log/ostrand/");

  // The lower-case entry comes first in the list and still does not win: the result is 2000, not
  // 5.
  config = Configuration::from_environment({{"free_bytes", "5"}, {"FREE_BYTES", "+2000"}, {"LOG_FOLDER", "/l"}});
  EXPECT_EQ(config.free_bytes, 2000u);
  EXPECT_EQ(config.path, "/l");
}

TEST(SpacereaperConfiguration, LogFolderIsTakenAsItsBytes) {
  // An empty LOG_FOLDER replaces the default path rather than falling back to it, and bytes that
  // are not UTF-8 come through unchanged.
  for (const std::string& path :
       {std::string(), std::string(" spaced /"), std::string("/odd\xff\xfe"), std::string("a,b;c")}) {
    EXPECT_EQ(Configuration::from_environment({{"LOG_FOLDER", path}}).path, path);
  }
}

TEST(SpacereaperConfiguration, DebugForm) {
  EXPECT_EQ(Configuration{}.debug(), "Configuration { free_bytes: 1000000000, path: \"/var/log/ostrand/\" }");
  const Configuration odd{.free_bytes = 18446744073709551615u, .path = "/l/a\"b\nc\\d\te\x01"};
  EXPECT_EQ(odd.debug(), "Configuration { free_bytes: 18446744073709551615, path: \"/l/a\\\"b\\nc\\\\d\\te\\u{1}\" }");
}

}  // namespace
}  // namespace vardel::spacereaper
