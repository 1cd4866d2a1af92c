// labels: integration mcu_tasks
// environment: DISABLE=run_mcu_comm,mcu_find
// The disable switch in the MCU task set. DISABLE is read once per process, so CTest starts
// this file's process with it (the environment line above): run_mcu_comm and mcu_find are switched off for every case
// here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/cancellation_signal.hpp>

#include "mcu_comm/mcu_comm.hpp"
#include "rigbridge/main_mcu_comm/roster.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/simulated_mcu.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
using namespace vardel::rigbridge::main_mcu_comm::test;
using vardel::log::Level;
using vardel::mcu_comm::ChannelFrame;
using vardel::mcu_comm::McuComm;
using vardel::mcu_comm::McuCommSettings;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using vardel::testing::SimulatedMcu;
using K = cm::MessageKind;

class SwitchedOff : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { redis_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }
  void SetUp() override {
    ASSERT_STREQ(std::getenv("DISABLE"), "run_mcu_comm,mcu_find")
        << "DISABLE comes from the file's environment line (run it through ctest)";
    harness_ = std::make_unique<Harness>(*redis_);
    ASSERT_TRUE(harness_->ready());
  }
  void TearDown() override { harness_.reset(); }

  static RedisServer* redis_;
  LogCapture capture_;
  std::unique_ptr<Harness> harness_;
};

RedisServer* SwitchedOff::redis_ = nullptr;

TEST_F(SwitchedOff, RunMcuCommEndsAtOnceWithoutOpeningTheLink) {
  auto mcu = std::make_shared<SimulatedMcu>();
  auto ended = vardel::testing::run_async(
      harness_->io,
      run_mcu_comm(SimulatedMcu::device(mcu), "2026.3.1", *harness_->store,
                   std::make_shared<const vardel::api_client::FarmManagementClient>("http://127.0.0.1:9"), 1000, 0, 100,
                   1000000),
      std::chrono::milliseconds(60000));  // it ends at once; the bound is for a loaded machine
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value()) << ended->error().text();
  EXPECT_TRUE(capture_.contains(Level::Warn, kLogTarget, "Returning early because run_mcu_comm is disabled."));
  harness_->run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(mcu->records().transfers, 0u);
}

TEST_F(SwitchedOff, ASwitchedOffTaskTakesNoMessagesAndTheRestRuns) {
  auto mcu = std::make_shared<SimulatedMcu>();
  McuCommSettings settings;
  settings.spi_realtime_us = 0;
  auto made = McuComm::make(SimulatedMcu::device(mcu), settings, "korvalin", "2026.3.1");
  ASSERT_TRUE(made.has_value());
  auto link = std::make_shared<McuComm>(std::move(*made));
  TaskContext context = harness_->context();
  context.sender = McuCommSender(link->sender());
  context.heartbeat = link->heartbeat();
  asio::cancellation_signal stop;
  auto set =
      vardel::testing::spawn(harness_->io, run_task_set(link, context, harness_->take_runner(), roster()), stop.slot());

  EXPECT_TRUE(harness_->wait([&] { return link->heartbeat().is_boot_finished(); }));
  // The switched-off task and the boot run side by side: either may come first.
  EXPECT_TRUE(harness_->wait(
      [&] { return capture_.contains(Level::Warn, kLogTarget, "Returning early because mcu_find is disabled."); }));
  EXPECT_EQ(capture_.count(Level::Warn, kLogTarget, "Returning early because mcu_get_hardware_version is disabled."),
            0u);
  // The MCU's chip id has no task to go to: the debug line. Its version does.
  const auto id = cm::Messages::make<K::UniqueChipId>({.id = {9, 8, 7, 6, 5, 4, 3, 2}});
  mcu->queue_frame(ChannelFrame{id.encode(), 7});
  mcu->queue_frame(ChannelFrame{
      cm::Messages::make<K::HardwareVersion>({.controller_version = 3, .expansion_version = 1}).encode(), 7});
  EXPECT_TRUE(harness_->wait([&] { return capture_.contains(Level::Debug, kLogTarget, "SPI (7): " + id.debug()); }));
  EXPECT_TRUE(harness_->wait([&] { return harness_->get(vardel::parameter_store::params::CONTROLLER_VERSION) == 3; }));
  // The MCU was never asked for its id, but for its version.
  const auto frames = mcu->records().frames;
  bool asked_id = false;
  bool asked_version = false;
  for (const auto& f : frames) {
    auto m = cm::Messages::try_from(f.frame);
    if (!m) continue;
    asked_id = asked_id || m->is<K::UniqueChipFind>();
    asked_version = asked_version || m->is<K::ConfigEvent>();
  }
  EXPECT_FALSE(asked_id);
  EXPECT_TRUE(asked_version);
  EXPECT_FALSE(set->finished);

  stop.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(harness_->wait([&] { return set->finished; }));
}

}  // namespace
