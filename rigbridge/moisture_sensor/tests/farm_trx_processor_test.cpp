// labels: integration display_moisture
// The unload averages of the moisture sensor: the processor alone (a table of samples), and
// run_processor against a real redis-server.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "rigbridge/moisture_sensor/farm_trx_processor.hpp"
#include "rigbridge/moisture_sensor/moisture_tasks.hpp"

namespace {

using namespace vardel::rigbridge::moisture_sensor;
using namespace vardel::rigbridge::main_mcu_comm::test;
namespace params = vardel::parameter_store::params;
using State = vardel::utils::WeightDetectionState;

// The expected values show which samples count: after 140, the first 150 leaves the average at
// 14.0 and the second lifts it to (14.0 + 15.0) / 2 = 14.5, so one of the two was left out.
TEST(FarmTrxProcessor, OnlySamplesStrictlyInsideTheSpreadAreAveraged) {
  struct Case {
    std::vector<std::int32_t> samples;
    std::vector<float> written;
  };
  const std::vector<Case> cases = {
      {{140, 150, 150}, {14.0F, 14.0F, 14.5F}},
      {{120, 120, 120, 120}, {12.0F, 12.0F, 12.0F, 12.0F}},
  };
  for (const auto& c : cases) {
    FarmTrxProcessor p;
    p.apply_unload_state(State::Hold);
    p.apply_unload_state(State::Unloading);
    std::vector<float> written;
    // The dereference depends on the unload begun above, because outside an unload on_moisture
    // returns nullopt.
    for (auto v : c.samples) written.push_back(*p.on_moisture(v));
    EXPECT_EQ(written, c.written);
  }
  // Equal samples give the same average however many are counted, so only accepted() can show that
  // the three repeats of 120 were left out: nothing lies strictly inside a spread of zero.
  FarmTrxProcessor constant;
  constant.apply_unload_state(State::Unloading);
  for (int i = 0; i < 4; ++i) constant.on_moisture(120);
  EXPECT_EQ(constant.accepted(), 1u);
}

// Loading keeps the running average, (20 + 30 + 40) / 3 = 30.0, while a new Unloading drops it:
// the next sample gives 50.0 and not 140 / 4 = 35.0. Hold ends the averaging.
TEST(FarmTrxProcessor, UnloadPhasesStartKeepAndStop) {
  FarmTrxProcessor p;
  EXPECT_EQ(p.on_moisture(100), std::nullopt);  // no unload yet
  p.apply_unload_state(State::Unloading);
  EXPECT_EQ(p.on_moisture(100), 10.0F);
  EXPECT_FLOAT_EQ(p.on_temperature(200).value_or(-1.0F), 20.0F);
  EXPECT_FLOAT_EQ(p.on_temperature(300).value_or(-1.0F), 25.0F);
  p.apply_unload_state(State::Loading);  // goes on
  EXPECT_FLOAT_EQ(p.on_temperature(400).value_or(-1.0F), 30.0F);
  p.apply_unload_state(State::Unloading);  // a fresh average
  EXPECT_FLOAT_EQ(p.on_temperature(500).value_or(-1.0F), 50.0F);
  EXPECT_EQ(p.on_moisture(60), 6.0F);
  p.apply_unload_state(State::Hold);
  EXPECT_EQ(p.on_moisture(60), std::nullopt);
}

TEST(FarmTrxProcessor, DisabledIgnoresSamplesButStillResets) {
  FarmTrxProcessor p;
  p.apply_unload_state(State::Unloading);
  p.on_moisture(100);
  p.set_enabled(false);
  EXPECT_EQ(p.on_moisture(200), std::nullopt);
  EXPECT_EQ(p.on_temperature(200), std::nullopt);
  p.apply_unload_state(State::Hold);
  p.apply_unload_state(State::Unloading);
  // The sample of 100 had been accepted before the switch went off, so a count of zero proves that
  // the state change reset the averages while disabled.
  EXPECT_EQ(p.accepted(), 0u);
  EXPECT_EQ(p.moisture_avg(), 0.0F);
  p.set_enabled(true);
  EXPECT_EQ(p.on_moisture(80), 8.0F);
}

class MoistureProcessorTask : public HarnessTest {};

TEST_F(MoistureProcessorTask, AveragesReachTheStoreDuringAnUnload) {
  auto task = h().start(run_processor(FarmTrxProcessor{}, *h().store));
  set_outside("UNLOAD_FSM_STATE", "\"Unloading\"");
  // The log line tells that the unload state has reached the processor. A moisture value written
  // earlier could arrive outside an unload and be dropped, and the wait below would then time out.
  ASSERT_TRUE(h().wait([&] { return count(vardel::log::Level::Debug, "MS: Rest") == 1; }));
  set_outside("CROP_MOISTURE", "140");
  ASSERT_TRUE(h().wait([&] {
    return redis_->command({"GET", "CROP_MOISTURE_AVERAGE"}).find("14") != std::string::npos;
  }));
  set_outside("CROP_TEMPERATURE", "250");
  ASSERT_TRUE(h().wait([&] {
    return redis_->command({"GET", "CROP_TEMPERATURE_AVERAGE"}).find("25") != std::string::npos;
  }));
  EXPECT_FALSE(task->finished);
}

}  // namespace
