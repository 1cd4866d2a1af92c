// labels: integration mcu_settings
// environment: DISABLE=hillside_assist_config_to_mcu
// End to end: run_mcu_comm over the real SPI link and the simulated MCU, with a real redis-server.
// The settings stored before the start reach the MCU as the first frames after the handshake, and a
// settings task that is switched off sends nothing while the others go on. DISABLE is read once per
// process: CTest starts this file's process with it (the environment line above).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mcu_comm/channel_frame.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/settings_tables.hpp"
#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/simulated_mcu.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
using namespace vardel::rigbridge::main_mcu_comm::test;
using vardel::log::Level;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using vardel::testing::SimulatedMcu;
using K = cm::MessageKind;
using Id = cm::MicrocontrollerParameterId;

TEST(SettingsEndToEnd, StoredSettingsReachTheMcuAfterTheHandshakeAndASwitchedOffTaskSendsNothing) {
  ASSERT_STREQ(std::getenv("DISABLE"), "hillside_assist_config_to_mcu")
      << "DISABLE comes from the file's environment line (run it through ctest)";
  RedisServer redis;
  LogCapture capture;
  Harness h(redis);
  ASSERT_TRUE(h.ready());
  redis.command({"SET", "FOLD_ANGLE_MIN", "-2.5"});
  redis.command({"SET", "WHEEL_PULSES_PER_REVOLUTION", "12"});
  redis.command({"SET", "GATE_ANGLE_REVERSE", "[true,false,true]"});
  redis.command({"SET", "LOADCELL_TYPE", "2"});
  // Hillside settings are there too, but their task is switched off.
  redis.command({"SET", "HSA_EMA_ALPHA", "0.1"});
  redis.command({"SET", "HSA_FRONT_LEFT_ANGLE_REVERSE", "true"});

  auto mcu = std::make_shared<SimulatedMcu>();
  auto link = h.start(run_mcu_comm(
      SimulatedMcu::device(mcu), "2026.3.1", *h.store,
      std::make_shared<const vardel::api_client::FarmManagementClient>("http://127.0.0.1:9"), 1000, 0, 100, 1000000));

  const std::vector<cm::Messages> expected = {
      cm::Messages::make<K::Parameter32>({.param_id = Id::FoldAngleMin, .param_value = 0xC0200000}),
      cm::Messages::make<K::Parameter32>({.param_id = Id::WheelPulsesPerRevolution, .param_value = 12}),
      cm::Messages::make<K::ParameterList8>(
          {.param_id = Id::GateAngleReverse, .param_value = 1, .param_list_index = 0}),
      cm::Messages::make<K::ParameterList8>(
          {.param_id = Id::GateAngleReverse, .param_value = 0, .param_list_index = 1}),
      cm::Messages::make<K::ParameterList8>(
          {.param_id = Id::GateAngleReverse, .param_value = 1, .param_list_index = 2}),
      cm::Messages::make<K::Parameter32>({.param_id = Id::LoadcellType, .param_value = 2}),
  };
  // What the MCU received, decoded.
  const auto received = [&] {
    std::vector<std::pair<std::uint8_t, cm::Messages>> out;
    for (const auto& f : mcu->records().frames) {
      auto m = cm::Messages::try_from(f.frame);
      if (m) out.emplace_back(f.channel, *m);
    }
    return out;
  };
  const auto settings_received = [&] {
    std::vector<cm::Messages> out;
    for (const auto& [channel, m] : received()) {
      if (parameter_id_of(m)) out.push_back(m);
    }
    return out;
  };
  ASSERT_TRUE(h.wait([&] { return settings_received().size() >= expected.size(); }))
      << settings_received().size() << " settings at the MCU";
  EXPECT_GE(mcu->records().identifications.size(), 1u);

  // Each setting once, on channel 7, list entries in order; besides them only the two questions
  // the controller asks the MCU at start (its chip id and its versions).
  h.run_for(std::chrono::milliseconds(300));
  std::vector<cm::Messages> settings;
  std::size_t others = 0;
  for (const auto& [channel, m] : received()) {
    // The device buses behind the MCU have their own traffic (load cells, display, moisture
    // sensor), but no setting goes there.
    if (channel != 7) {
      EXPECT_FALSE(parameter_id_of(m)) << m.debug();
      continue;
    }
    EXPECT_EQ(channel, 7);
    if (parameter_id_of(m)) {
      settings.push_back(m);
    } else {
      EXPECT_TRUE(m.is<K::UniqueChipFind>() || m.is<K::ConfigEvent>()) << m.debug();
      ++others;
    }
  }
  EXPECT_EQ(others, 2u);
  ASSERT_EQ(settings.size(), expected.size());
  for (const auto& e : expected) {
    EXPECT_EQ(std::count(settings.begin(), settings.end(), e), 1) << e.debug();
  }
  std::vector<cm::Messages> gate;
  for (const auto& m : settings) {
    if (m.is<K::ParameterList8>()) gate.push_back(m);
  }
  EXPECT_EQ(gate, (std::vector(expected.begin() + 2, expected.begin() + 5)));

  // Later writes go on as they come; the hillside task never sends.
  redis.command({"SET", "HSA_EMA_ALPHA", "0.2"});
  redis.command({"SET", "PTO_EMA_ALPHA", "0.3"});
  ASSERT_TRUE(h.wait([&] {
    for (const auto& m : settings_received()) {
      if (parameter_id_of(m) == Id::PtoEmaAlpha) return true;
    }
    return false;
  }));
  h.run_for(std::chrono::milliseconds(100));
  for (const auto& m : settings_received()) {
    const auto code = static_cast<std::uint16_t>(*parameter_id_of(m));
    EXPECT_FALSE(code >= 0x584D && code <= 0x5896) << "a hillside setting was sent: " << m.debug();
  }
  EXPECT_EQ(
      capture.count(Level::Warn, kLogTarget, "Returning early because hillside_assist_config_to_mcu is disabled."), 1u);
  EXPECT_FALSE(link->finished);
}

}  // namespace
