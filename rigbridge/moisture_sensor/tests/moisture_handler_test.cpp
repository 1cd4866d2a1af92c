// labels: integration display_moisture
// The moisture sensor's message handler against a real redis-server: process data in through its
// route, configuration frames recorded on channel 1, values read back from Redis. Short tick and
// offset wait.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "rigbridge/main_mcu_comm/routes.hpp"
#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "rigbridge/moisture_sensor/moisture_tasks.hpp"

namespace {

using namespace vardel::rigbridge::moisture_sensor;
using namespace vardel::rigbridge::main_mcu_comm;
using namespace vardel::rigbridge::main_mcu_comm::test;
using vardel::log::Level;
using K = cm::MessageKind;
using TaskOutcome = std::shared_ptr<vardel::testing::Outcome<TaskResult>>;

cm::Messages moisture(std::uint32_t m) {
  cm::FarmTrxProcessData r{};
  r.farm_trxmultiplexor = cm::FarmTrxProcessDataMultiplexor::_99;
  r.moisture = m;
  return cm::Messages::make<K::FarmTrxProcessData>(r);
}
cm::Messages temperature(std::int32_t t) {
  cm::FarmTrxProcessData r{};
  r.farm_trxmultiplexor = cm::FarmTrxProcessDataMultiplexor::_241;
  r.temperature = t;
  return cm::Messages::make<K::FarmTrxProcessData>(r);
}

class MoistureHandler : public HarnessTest {
 protected:
  TaskOutcome start(std::chrono::milliseconds tick = std::chrono::hours(1)) {
    return h().start(run_moisture_message_handler(h().context(), h().router->add_route(routes::moisture), tick,
                                                  std::chrono::milliseconds(30)));
  }
  bool deliver(const cm::Messages& m) { return h().router->broadcast(1, m); }
  std::string raw(std::string_view key) const { return raw_value(*redis_, key); }
  // The kinds sent on channel 1, in order.
  std::vector<std::string> sent_names() const {
    std::vector<std::string> out;
    for (const auto& [channel, m] : harness_->sent->all()) {
      EXPECT_EQ(channel, 1);
      std::string name(m.name());
      if (const auto* v = m.get_if<K::FarmTrxVeskDefined>()) {
        name += "_" + std::to_string(static_cast<int>(v->farm_trx_config_multiplexor));
      } else if (const auto* o = m.get_if<K::FarmTrxMoistureOffset>()) {
        name += "_" + std::to_string(static_cast<int>(o->offset_multiplexor));
      }
      out.push_back(name);
    }
    return out;
  }
};

TEST_F(MoistureHandler, FirstDataCalibratesThenValuesAreWritten) {
  set_outside("ENABLE_MOISTURE_TERMINATION_RESISTOR", "true");
  set_outside("ACTIVE_MOISTURE_OFFSET_DESIRED", "5");
  auto task = start();
  // At start the watches deliver: termination and the offset sequence go out, heard or not.
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::FarmTrxMoistureOffset) == 2; }));
  h().sent->messages.clear();
  ASSERT_TRUE(deliver(moisture(145000)));
  ASSERT_TRUE(h().wait([&] { return count(Level::Debug, "MS: Configured") == 1; }));
  EXPECT_EQ(raw("CROP_MOISTURE"), "(nil)");
  // No crop chosen: skipped with a warning, the rest goes on.
  EXPECT_EQ(count(Level::Warn, "MS: ACTIVE_CROP is not set; skipped"), 1u);
  EXPECT_EQ(sent_names(),
            (std::vector<std::string>{"FarmTrxVeskDefined_1", "FarmTrxMoistureOffset_19", "FarmTrxMoistureOffset_18"}));
  ASSERT_TRUE(deliver(moisture(145000)));
  ASSERT_TRUE(h().wait([&] { return raw("CROP_MOISTURE") == "145"; }));
  struct Case {
    std::int32_t raw;
    std::string celsius;
  };
  for (const Case& c : {Case{273150 + 20000, "200"}, Case{273150 - 50, "0"}, Case{INT32_MIN, "-21477567"}}) {
    ASSERT_TRUE(deliver(temperature(c.raw)));
    ASSERT_TRUE(h().wait([&] { return raw("CROP_TEMPERATURE") == c.celsius; }))
        << c.raw << " " << raw("CROP_TEMPERATURE");
  }
  EXPECT_FALSE(task->finished);
}

TEST_F(MoistureHandler, ASilentTickUnconfiguresTheSensor) {
  auto task = start(std::chrono::milliseconds(100));
  ASSERT_TRUE(h().wait([&] { return raw("CROP_SENSOR_ONLINE") == "false"; }));
  ASSERT_TRUE(deliver(moisture(1000)));
  ASSERT_TRUE(h().wait([&] { return count(Level::Debug, "MS: Configured") == 1; }));
  ASSERT_TRUE(h().wait([&] { return raw("CROP_SENSOR_ONLINE") == "true"; }));
  ASSERT_TRUE(h().wait([&] { return raw("CROP_SENSOR_ONLINE") == "false"; }));
  ASSERT_TRUE(deliver(moisture(1000)));
  ASSERT_TRUE(h().wait([&] { return count(Level::Debug, "MS: Configured") == 2; }));
  EXPECT_EQ(raw("CROP_MOISTURE"), "(nil)");
  EXPECT_FALSE(task->finished);
}

TEST_F(MoistureHandler, AnotherOffsetThanWantedRestartsTheSensor) {
  set_outside("ACTIVE_MOISTURE_OFFSET_DESIRED", "5");
  auto task = start();
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::FarmTrxMoistureOffset) == 2; }));
  ASSERT_TRUE(deliver(cm::Messages::make<K::FarmTrxOffsetResponse>({.response = 3})));
  ASSERT_TRUE(
      h().wait([&] { return count(Level::Warn, "MS: offset desynchronized. resetting moisture sensor") == 1; }));
  EXPECT_EQ(raw("ACTIVE_MOISTURE_OFFSET"), "3");
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::FarmTrxVeskDefined) == 1; }));
  const auto last = h().sent->all().back().second;
  EXPECT_EQ(last.get_if<K::FarmTrxVeskDefined>()->farm_trx_config_multiplexor, cm::FarmTrxConfigMultiplexor::_0);
  // The same offset: no restart.
  ASSERT_TRUE(deliver(cm::Messages::make<K::FarmTrxOffsetResponse>({.response = 5})));
  ASSERT_TRUE(h().wait([&] { return raw("ACTIVE_MOISTURE_OFFSET") == "5"; }));
  EXPECT_EQ(h().sent->count(K::FarmTrxVeskDefined), 1u);
  EXPECT_FALSE(task->finished);
}

// A stored crop (or other setting) whose text does not decode comes back at every start: it is
// skipped like an absent one, with the same warning, said once per run of such reads, not at every
// calibration; a usable value ends the run.
TEST_F(MoistureHandler, AnUndecodableSettingIsSkippedLikeAnAbsentOne) {
  const std::string warning = "MS: ACTIVE_CROP is not set; skipped";
  set_outside("ACTIVE_CROP", R"("not a crop")");
  set_outside("ACTIVE_MOISTURE_OFFSET_DESIRED", R"({"offset":5})");
  auto task = start(std::chrono::milliseconds(100));
  // Heard after a silent tick (the tick that writes false unconfigures the sensor): configured again.
  const auto heard_again = [&](std::size_t configured) {
    redis_->command({"DEL", "CROP_SENSOR_ONLINE"});
    EXPECT_TRUE(h().wait([&] { return raw("CROP_SENSOR_ONLINE") == "false"; }));
    EXPECT_TRUE(deliver(moisture(1000)));
    EXPECT_TRUE(h().wait([&] { return count(Level::Debug, "MS: Configured") == configured; }));
  };
  heard_again(1);
  heard_again(2);
  EXPECT_EQ(count(Level::Warn, warning), 1u);
  EXPECT_EQ(count(Level::Warn, "MS: ACTIVE_MOISTURE_OFFSET_DESIRED is not set; skipped"), 1u);
  EXPECT_EQ(h().sent->count(K::FarmTrxMoistureOffset), 0u);
  // The offset answer reads the wanted offset too: undecodable, so no restart and no end.
  ASSERT_TRUE(deliver(cm::Messages::make<K::FarmTrxOffsetResponse>({.response = 3})));
  ASSERT_TRUE(h().wait([&] { return raw("ACTIVE_MOISTURE_OFFSET") == "3"; }));
  EXPECT_EQ(h().sent->count(K::FarmTrxVeskDefined), 0u);

  // A usable crop is sent; when it turns bad again, that is said again.
  set_outside("ACTIVE_CROP",
              R"({"id":"c1","name":"Wheat","density":60.0,"temperature":0.0,"moisture":0.0,"moisture_id":7})");
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::FarmTrxVeskDefined) == 1; }));
  heard_again(3);
  EXPECT_EQ(h().sent->count(K::FarmTrxVeskDefined), 2u);
  set_outside("ACTIVE_CROP", "[1,2]");
  heard_again(4);
  EXPECT_EQ(count(Level::Warn, warning), 2u);
  EXPECT_FALSE(task->finished);
}

}  // namespace
