// labels: integration display_moisture
// End to end: run_mcu_comm over the real SPI link and the simulated MCU with an emulated Dorrow
// display and an emulated moisture sensor behind it, and a real redis-server. A WEIGHT_EMA written
// in Redis is shown on the display; the sensor is configured and its moisture reaches CROP_MOISTURE.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devtools/models/display_emulator.hpp"
#include "devtools/models/moisture_sensor_emulator.hpp"
#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/simulated_mcu.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
using namespace vardel::rigbridge::main_mcu_comm::test;
namespace models = vardel::devtools::models;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using vardel::testing::SimulatedMcu;

TEST(DisplayMoistureEndToEnd, TheWeightIsShownAndTheMoistureArrives) {
  RedisServer redis;
  LogCapture capture;
  Harness h(redis);
  ASSERT_TRUE(h.ready());
  redis.command({"SET", "ENABLE_MOISTURE_TERMINATION_RESISTOR", "true"});
  redis.command({"SET", "ACTIVE_MOISTURE_OFFSET_DESIRED", "4"});

  auto mcu = std::make_shared<SimulatedMcu>();
  auto display = std::make_shared<models::DisplayEmulator>();
  auto sensor = std::make_shared<models::MoistureSensorEmulator>();
  sensor->set_moisture(152000);
  mcu->attach(display);
  mcu->attach(sensor);

  auto link = h.start(run_mcu_comm(
      SimulatedMcu::device(mcu), "2026.3.1", *h.store,
      std::make_shared<const vardel::api_client::FarmManagementClient>("http://127.0.0.1:9"), 1000, 0, 100, 1000000));

  ASSERT_TRUE(h.wait([&] { return display->dorrow_text() == std::string("0"); }));
  redis.command({"SET", "WEIGHT_EMA", "1520.0"});
  ASSERT_TRUE(h.wait([&] { return display->dorrow_text() == std::string("1520"); }));
  EXPECT_EQ(display->termination_requests(), 1u);

  ASSERT_TRUE(h.wait([&] { return raw_value(redis, "CROP_MOISTURE") == "152"; }));
  ASSERT_TRUE(h.wait([&] { return raw_value(redis, "CROP_TEMPERATURE") == "200"; }));
  EXPECT_EQ(sensor->termination(), std::optional<bool>(true));
  EXPECT_EQ(sensor->offset(), 4);
  ASSERT_TRUE(h.wait([&] { return raw_value(redis, "ACTIVE_MOISTURE_OFFSET") == "4"; }));
  EXPECT_EQ(sensor->restarts(), 0u);
  EXPECT_FALSE(link->finished);
}

}  // namespace
