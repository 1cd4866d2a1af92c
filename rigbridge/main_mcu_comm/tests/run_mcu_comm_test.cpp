// labels: integration mcu_tasks
// End to end: run_mcu_comm over the real SPI link and the simulated MCU, with a real redis-server
// and its watcher loop. The MCU answers the controller's questions about its identity and versions
// as the firmware does; the answers must reach the parameters. An operator's reset then ends the
// link, and with it the whole task set.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devtools/models/firmware_answers.hpp"
#include "mcu_comm/error.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/simulated_mcu.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
using namespace vardel::rigbridge::main_mcu_comm::test;
namespace params = vardel::parameter_store::params;
using vardel::devtools::models::FirmwareAnswers;
using vardel::log::Level;
using vardel::mcu_comm::McuError;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using vardel::testing::SimulatedMcu;

TEST(RunMcuComm, TheMcusIdentityAndVersionsReachTheStoreAndAResetEndsTheLink) {
  RedisServer redis;
  LogCapture capture;
  Harness h(redis);
  ASSERT_TRUE(h.ready());
  auto mcu = std::make_shared<SimulatedMcu>();
  // The firmware's answers: its chip id, its hardware versions, and a reset announcement on a reset.
  mcu->attach(std::make_shared<FirmwareAnswers>(
      FirmwareAnswers::Identity{.chip_id = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03},
                                .controller_version = 412,
                                .expansion_version = -3}));
  auto link = h.start(run_mcu_comm(
      SimulatedMcu::device(mcu), "2026.3.1", *h.store,
      std::make_shared<const vardel::api_client::FarmManagementClient>("http://127.0.0.1:9"), 1000, 0, 100, 1000000));

  ASSERT_TRUE(h.wait([&] { return h.get(params::MCU_UNIQUE_ID) == "DE_AD_BE_EF_00_01_02_03"; }));
  ASSERT_TRUE(h.wait([&] { return h.get(params::EXPANSION_VERSION) == -3; }));
  EXPECT_EQ(h.get(params::CONTROLLER_VERSION), 412);
  ASSERT_TRUE(h.wait([&] { return h.get(params::MCU_HEARTBEAT_OK) == true; }));
  EXPECT_TRUE(capture.contains(Level::Info, "mcu_comm", "MCU software match. product: korvalin, version: 2026.3.1"));
  EXPECT_EQ(h.get(params::MCU_RESET), false);
  EXPECT_FALSE(link->finished);

  // The operator asks for a reset: the MCU announces it, the link stops, the set ends with it.
  redis.command({"SET", "MCU_RESET", "true"});
  ASSERT_TRUE(h.wait([&] { return link->finished; }));
  ASSERT_TRUE(link->value.has_value()) << "run_mcu_comm threw";
  ASSERT_FALSE(link->value->has_value());
  const auto* error = link->value->error().get_if<McuError>();
  ASSERT_NE(error, nullptr) << link->value->error().text();
  EXPECT_EQ(error->io_code(), std::make_error_code(std::errc::connection_reset));
  EXPECT_TRUE(capture.contains(Level::Warn, kLogTarget, "Redis requested MCU reset"));
  EXPECT_TRUE(capture.contains(Level::Info, "mcu_comm", "Stopping SPI"));
}

}  // namespace
