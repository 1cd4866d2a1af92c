// labels: unit mcu_status
// The pure rules of the status tasks: the counter rule, the gross weight state, the angle sensors'
// parameters.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rigbridge/main_mcu_comm/status_logic.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
namespace cm = vardel::rigbridge::can_messages;
namespace utils = vardel::utils;
using K = cm::MessageKind;
using Action = CounterSync::Action;

// One report from a side, and what must follow.
struct StatusStep {
  char side;  // 'm': the MCU, 'r': the parameter store
  // The counter value this side reports, over the full unsigned 32-bit range.
  std::uint32_t value;
  // What this one report must trigger. It is compared whole, so an unexpected write fails as much
  // as a missing send.
  Action action;
};

// A named sequence of reports fed to one CounterSync. The order matters, because each step builds
// on what the earlier ones left behind.
struct CounterCase {
  const char* name;
  std::vector<StatusStep> steps;
};

// Both halves are empty: the sides agree, or one of them has not reported yet.
constexpr Action kNothing{};
// The store is behind and must be raised to v.
constexpr Action write(std::uint32_t v) { return {.write = v, .send = std::nullopt}; }
// The MCU is behind and must be given v.
constexpr Action send(std::uint32_t v) { return {.write = std::nullopt, .send = v}; }

// A first report alone triggers nothing, since the other side is still unknown. After that the
// highest value seen holds: MCU reports of 500 and then 400 followed by 300 from the store give
// write(500), not write(400). A side that falls back, even to 0, is brought up again. The report
// that echoes a correction triggers nothing, so the two sides do not keep answering each other.
TEST(CounterSync, TheHigherSideWinsOnceBothHaveReported) {
  const std::vector<CounterCase> cases = {
      {"mcu 100 then store 50", {{'m', 100, kNothing}, {'r', 50, write(100)}}},
      {"store 150 then mcu 100", {{'r', 150, kNothing}, {'m', 100, send(150)}}},
      {"both 120", {{'m', 120, kNothing}, {'r', 120, kNothing}}},
      {"store lowered after sync",
       {{'m', 200, kNothing}, {'r', 200, kNothing}, {'r', 10, write(200)}, {'r', 200, kNothing}}},
      {"mcu reports 0 after sync", {{'r', 200, kNothing}, {'m', 200, kNothing}, {'m', 0, send(200)}}},
      {"largest value", {{'r', 5, kNothing}, {'m', 4294967295u, write(4294967295u)}, {'r', 4294967295u, kNothing}}},
      {"mcu first, store later", {{'m', 500, kNothing}, {'m', 400, kNothing}, {'r', 300, write(500)}}},
      {"store rises after sync", {{'m', 7, kNothing}, {'r', 7, kNothing}, {'r', 9, send(9)}, {'m', 9, kNothing}}},
      {"mcu rises after sync", {{'m', 7, kNothing}, {'r', 7, kNothing}, {'m', 8, write(8)}, {'r', 8, kNothing}}},
      {"zero on both", {{'m', 0, kNothing}, {'r', 0, kNothing}}},
  };
  for (const auto& c : cases) {
    // A new object for every case, so no counter value carries over from the one before.
    CounterSync sync;
    int k = 0;
    for (const StatusStep& s : c.steps) {
      // Any side other than 'm' is treated as the store.
      const Action got = s.side == 'm' ? sync.on_mcu(s.value) : sync.on_store(s.value);
      EXPECT_EQ(got, s.action) << c.name << ", step " << k;
      ++k;
    }
  }
}

// Checks the filter state first and then the confidence against the threshold. Max against None
// still gives NotReady while the filter is configuring or the load cells are offline.
TEST(GrossWeightState, ReadyAndConfidenceDecide) {
  using S = utils::WeightProcessorState;
  using C = utils::ConfidenceLevel;
  using G = utils::GrossWeightState;
  struct Case {
    S state;
    C confidence;
    // The lowest confidence that still counts as Confident; reaching it exactly is enough.
    C block;
    G expected;
  };
  const Case cases[] = {
      {S::SmartFilterConfigured, C::High, C::High, G::Confident},  // 25 against 25: equal counts
      {S::SmartFilterConfigured, C::Moderate, C::High, G::BelowConfidence},
      {S::SmartFilterConfigured, C::Max, C::High, G::Confident},
      {S::SmartFilterConfigured, C::ExtraLow, C::Min, G::Confident},  // by code (5 >= 2), not by row order
      {S::SmartFilterConfigured, C::Min, C::ExtraLow, G::BelowConfidence},
      {S::SmartFilterConfiguring, C::Max, C::None, G::NotReady},
      {S::LoadCellsOffline, C::Max, C::None, G::NotReady},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gross_weight_state(c.state, c.confidence, c.block), c.expected)
        << utils::variant_name(c.state) << " " << utils::variant_name(c.confidence) << "/"
        << utils::variant_name(c.block);
  }
  // Pins the numeric codes, which do not follow from the names: 0 means BelowConfidence, while
  // NotReady is 2.
  EXPECT_EQ(utils::enum_code(G::Confident), 1u);
  EXPECT_EQ(utils::enum_code(G::BelowConfidence), 0u);
  EXPECT_EQ(utils::enum_code(G::NotReady), 2u);
}

// Covers both lookups: the parameters that belong to a sensor kind, and the reading taken out of a
// message. The gate sensors have a reading but no parameters here, so the two must be tested
// apart.
TEST(AngleSensors, EachSensorFeedsItsFourParameters) {
  struct Case {
    K kind;
    std::string voltage;
    // Set for the fold, pivot and spout rotation sensors, and clear for the hillside and tilt
    // ones.
    bool auger;
  };
  const Case cases[] = {
      {K::AngleSensorFold, "FOLD_SENSOR_VOLTAGE", true},
      {K::AngleSensorPivot, "PIVOT_SENSOR_VOLTAGE", true},
      {K::AngleSensorSpoutRotate, "SPOUT_ROTATION_SENSOR_VOLTAGE", true},
      {K::AngleSensorHillsideFrontLeft, "HSA_FRONT_LEFT_SENSOR_VOLTAGE", false},
      {K::AngleSensorHillsideFrontRight, "HSA_FRONT_RIGHT_SENSOR_VOLTAGE", false},
      {K::AngleSensorHillsideRearLeft, "HSA_REAR_LEFT_SENSOR_VOLTAGE", false},
      {K::AngleSensorHillsideRearRight, "HSA_REAR_RIGHT_SENSOR_VOLTAGE", false},
      {K::TiltSensorHillsideAssist, "HSA_Y_AXIS_SENSOR_VOLTAGE", false},
  };
  // Collects names across all cases. Eight sensors with four parameters each must give 32
  // different names, so a parameter wired to two sensors fails on insert.
  std::set<std::string_view> names;
  for (const auto& c : cases) {
    const auto p = angle_parameters(c.kind);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->voltage.name(), c.voltage);
    EXPECT_EQ(p->auger, c.auger);
    // The other three share the voltage parameter's stem.
    const std::string stem = c.voltage.substr(0, c.voltage.find("_SENSOR_VOLTAGE"));
    EXPECT_EQ(p->error.name(), stem + "_SENSOR_ERROR");
    EXPECT_EQ(p->angle.name(), stem + "_ANGLE");
    EXPECT_EQ(p->position.name(), stem + "_POSITION");
    for (auto n : {p->voltage.name(), p->error.name(), p->angle.name(), p->position.name()}) {
      EXPECT_TRUE(names.insert(n).second) << n;
    }
    // The reading comes out of the message unchanged.
    auto m = cm::Messages::with_default_payload(c.kind);
    // A default payload is enough here, as this only shows that the kind is recognised. The gate
    // message below checks the field values.
    const auto reading = angle_reading(m);
    ASSERT_TRUE(reading.has_value());
  }
  EXPECT_FALSE(angle_parameters(K::AngleSensorGate1).has_value());
  EXPECT_FALSE(angle_parameters(K::AngleSensorGate2).has_value());
  EXPECT_FALSE(angle_parameters(K::Pto).has_value());

  // Every field gets its own value, so swapped fields would show. 12.5 and -3.25 are exact as
  // floats, which allows comparison without a tolerance.
  auto gate = cm::Messages::make<K::AngleSensorGate1>(
      {.voltage = 32767, .error = true, .absolute_angle = 12.5F, .position = -3.25F});
  const auto reading = angle_reading(gate);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->voltage, 32767);
  EXPECT_TRUE(reading->error);
  EXPECT_EQ(reading->angle, 12.5F);
  EXPECT_EQ(reading->position, -3.25F);
  // A kind that is not an angle sensor gives an empty result and not a reading full of zeros.
  EXPECT_FALSE(angle_reading(cm::Messages::with_default_payload(K::Pto)).has_value());
}

}  // namespace
