// labels: unit rigbridge

#include "rigbridge/configuration.hpp"

#include <gtest/gtest.h>

namespace vardel::rigbridge {
namespace {

// Neither PATH nor DISABLE is a setting held here, so their presence must not make loading fail or
// shift a default.
TEST(Configuration, EmptyEnvironmentGivesTheDefaults) {
  auto config = Configuration::load_from({{"PATH", "/bin"}, {"DISABLE", "run_processor"}});
  ASSERT_TRUE(config);
  EXPECT_EQ(*config->spi_device_path, "/dev/spidev3.0");
  EXPECT_EQ(config->spi_speed_hz, 4000000u);
  EXPECT_EQ(config->spi_buffer_hz.value, 1000u);
  EXPECT_EQ(config->spi_realtime_us, 300u);
  EXPECT_EQ(config->spi_sleep_us, 100u);
  EXPECT_EQ(config->spi_ack_timeout_us, 1000000u);
  EXPECT_FALSE(config->service_log_mode);
  EXPECT_EQ(*config->log_folder, "/var/log/ostrand/tarn_spi");
  EXPECT_TRUE(config->extra_logs->names.empty());
  EXPECT_EQ(*config->cert_folder, "/var/lib/ostrand/certs");
}

TEST(Configuration, AcceptedValues) {
  // Names match in any letter case, and extra_logs is split at its commas with the order kept.
  auto config = Configuration::load_from({{"LOG_FOLDER", "/tmp/a"},
                                          {"extra_logs", "can,mcu"},
                                          {"Service_Log_Mode", "1"},
                                          {"SPI_REALTIME_US", "0"},
                                          {"spi_buffer_hz", "1"}});
  ASSERT_TRUE(config);
  EXPECT_EQ(*config->log_folder, "/tmp/a");
  EXPECT_EQ(config->extra_logs->names, (std::vector<std::string>{"can", "mcu"}));
  EXPECT_TRUE(config->service_log_mode);
  // Zero is a valid value here, unlike for spi_buffer_hz, where 1 is accepted and 0 is refused.
  EXPECT_EQ(config->spi_realtime_us, 0u);
  EXPECT_EQ(config->spi_buffer_hz.value, 1u);
}

TEST(Configuration, RefusedValues) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit value can hold. The text settings refuse
  // values that read as a number or a boolean, such as 3, 1.5 or true.
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"spi_speed_hz", "1.5"},   {"SPI_SPEED_HZ", "-1"},      {"spi_speed_hz", "4294967296"}, {"spi_speed_hz", "fast"},
      {"service_log_mode", "2"}, {"service_log_mode", "yes"}, {"extra_logs", "[can,mcu]"},    {"extra_logs", "12"},
      {"log_folder", "true"},    {"spi_device_path", "3"},    {"cert_folder", "1.5"},         {"spi_buffer_hz", "0"},
  };
  for (const auto& c : cases) {
    // Each pair is loaded alone, so a refusal can come from no other setting.
    auto config = Configuration::load_from({{c.key, c.value}});
    // The assertion has to stop the test here, because error() may be read only after a refusal.
    ASSERT_FALSE(config) << c.key << "=" << c.value;
    EXPECT_NE(config.error().message().find(c.value), std::string::npos) << config.error().message();
  }
  EXPECT_NE(Configuration::load_from({{"service_log_mode", "2"}}).error().message().find("0 or 1"), std::string::npos);
}

}  // namespace
}  // namespace vardel::rigbridge
