// labels: unit rigbridge

#include "rigbridge/faults.hpp"

#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"

namespace vardel::rigbridge::faults {
namespace {

using utils::JoystickType;
using utils::SyncStatus;
using utils::WeightDistribution;

// The active names after applying `updates` to an empty set.
std::set<std::string> active(const FaultUpdates& updates) {
  // Because the set starts empty, an update that clears a name leaves no trace, so this shows
  // which faults end up raised but not how many updates ran. The sorted copy keeps comparisons
  // independent of the order inside FaultSet.
  FaultSet set;
  apply_updates(set, updates);
  return {set.begin(), set.end()};
}

TEST(FaultSet, UpdateReportsOnlyChanges) {
  FaultSet set;
  // The result tells whether the set changed, not whether the fault is active: raising a raised
  // fault and clearing an absent one both give false.
  EXPECT_TRUE(update_fault(set, "FOLD_SENSOR", true));
  EXPECT_FALSE(update_fault(set, "FOLD_SENSOR", true));
  EXPECT_FALSE(update_fault(set, "GATE_SENSOR", false));
  EXPECT_EQ(faults_to_redis(set), std::vector<std::string>{"FOLD_SENSOR"});
  EXPECT_TRUE(update_fault(set, "FOLD_SENSOR", false));
  EXPECT_TRUE(faults_to_redis(set).empty());
}

TEST(FaultSet, EveryCallOfASourceIsMadeEvenAfterAChange) {
  // Going from front to rear overload takes two changes, clearing OVERLOAD_FRONT and raising
  // OVERLOAD_BACK. If applying stopped at the first change, one of the two names would be wrong.
  FaultSet set{"OVERLOAD_FRONT"};
  EXPECT_TRUE(apply_updates(set, weight_distribution_rules(WeightDistribution::OverloadedRear)));
  EXPECT_EQ(faults_to_redis(set), std::vector<std::string>{"OVERLOAD_BACK"});
  EXPECT_FALSE(apply_updates(set, weight_distribution_rules(WeightDistribution::OverloadedRear)));
  EXPECT_TRUE(apply_updates(set, weight_distribution_rules(WeightDistribution::Balanced)));
  EXPECT_TRUE(set.empty());
}

TEST(FaultRules, SensorGroup) {
  using S = std::set<std::string>;
  // The values are positional. With the last field false nothing is raised, even though the first
  // three are true. One true entry in the gate list is enough for GATE_SENSOR, and AUTO_GATE joins
  // it only in the fourth case, where the sixth field is true.
  struct Case {
    const char* name;
    SensorValues values;
    S want;
  } cases[] = {
      {"pro off hides everything", {true, true, true, {true}, false, true, true, false}, {}},
      {"harness unplugged, no gates",
       {true, true, true, {}, true, false, false, true},
       {"SENSOR_HARNESS", "FOLD_SENSOR", "PIVOT_SENSOR", "SPOUT_ROTATION_SENSOR", "FOLD_LIMP"}},
      {"one gate of two", {false, false, false, {true, false}, true, false, false, true}, {"GATE_SENSOR"}},
      {"auto gate and pivot",
       {false, true, false, {true}, true, true, true, true},
       {"PIVOT_SENSOR", "GATE_SENSOR", "AUTO_GATE", "AUTO_PIVOT"}},
      {"auto controls off", {false, false, false, {false}, false, true, true, true}, {"AUTO_CONTROLS", "FOLD_LIMP"}},
  };
  for (const auto& c : cases) EXPECT_EQ(active(sensor_rules(c.values)), c.want) << c.name;
  // The calls go in the table's order.
  auto order = sensor_rules({});
  // Updates come back for inactive faults too, since those are what clear a name raised earlier.
  // The assertion also guards front() and back() against an empty list.
  ASSERT_EQ(order.size(), 9u);
  EXPECT_EQ(order.front().first, "SENSOR_HARNESS");
  EXPECT_EQ(order.back().first, "AUTO_PIVOT");
}

TEST(FaultRules, OtherGroups) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(active(loadcell_rules({})).empty());
  EXPECT_EQ(active(loadcell_rules({true, false, true})), std::set<std::string>{"LOADCELL_MALFUNCTION"});
  for (auto [type, on] : std::map<JoystickType, bool>{{JoystickType::None, false},
                                                      {JoystickType::Physical, true},
                                                      {JoystickType::PhysicalAlternate, true},
                                                      {JoystickType::Virtual, false}}) {
    EXPECT_EQ(active(joystick_rules(type)).size(), on ? 1u : 0u);
  }
  // The first reading is held against the fourth argument and the second against the third. 70
  // against 70 warns, so reaching the limit is enough, while 40 stays under 80.
  EXPECT_EQ(active(temperature_rules(70, 40, 80, 70)), std::set<std::string>{"MCU_TEMPERATURE_WARNING"});
  EXPECT_EQ(active(temperature_rules(10, 90, 80, 70)), std::set<std::string>{"MPU_TEMPERATURE_WARNING"});
  // Comparisons with NaN are false, so a limit that is NaN raises nothing, however high the
  // reading.
  EXPECT_TRUE(active(temperature_rules(90, 90, nan, nan)).empty());
  EXPECT_EQ(active(voltage_rules(11.5f, 11.5f)), std::set<std::string>{"SYSTEM_VOLTAGE"});
  EXPECT_TRUE(active(voltage_rules(12, nan)).empty());
  EXPECT_TRUE(active(auto_fold_rules(true, false)).empty());
  EXPECT_EQ(active(auto_fold_rules(true, true)).size(), 1u);
  // The position must be past the limit: 50 against 50 is quiet, 51 raises the fault. A true third
  // argument or a false fourth one suppresses it at the same 51.
  EXPECT_TRUE(active(fold_position_rules(50, 50, false, true)).empty());
  EXPECT_EQ(active(fold_position_rules(51, 50, false, true)), std::set<std::string>{"AUGER_UNFOLDED"});
  EXPECT_TRUE(active(fold_position_rules(51, 50, true, true)).empty());
  EXPECT_TRUE(active(fold_position_rules(51, 50, false, false)).empty());
  EXPECT_EQ(active(cloud_sync_rules(SyncStatus::Failed)).size(), 1u);
  EXPECT_EQ(active(cloud_sync_rules(SyncStatus::Partial)).size(), 1u);
  EXPECT_TRUE(active(cloud_sync_rules(SyncStatus::Success)).empty());
  EXPECT_EQ(active(test_mode_rules(true)), std::set<std::string>{"CONTROLLER_TEST_MODE"});
}

TEST(FaultRules, Certificate) {
  const std::int64_t now = 1'800'000'000;
  const std::int64_t day = 86'400;
  testing::LogCapture logs;
  // Runs the steps in order on one set, as a later step may depend on what an earlier one left.
  // The bool from apply_updates adds 1 for each step that changed something, so writes counts
  // changing steps, not single updates.
  auto run = [&](std::optional<std::int64_t> expiry) {
    FaultSet set;
    int writes = 0;
    for (const auto& step : certificate_rules(expiry, now)) writes += apply_updates(set, step);
    return std::pair{std::set<std::string>(set.begin(), set.end()), writes};
  };
  EXPECT_EQ(run(now + 10 * day).first, std::set<std::string>{"TLS_CERTIFICATE_WARN"});
  EXPECT_TRUE(run(now + 31 * day).first.empty());
  // An expiry equal to the current second already counts as expired, and the error then stands
  // without the warning.
  EXPECT_EQ(run(now).first, std::set<std::string>{"TLS_CERTIFICATE_ERROR"});
  EXPECT_EQ(run(now - day).first, std::set<std::string>{"TLS_CERTIFICATE_ERROR"});
  // An unknown expiry is treated like an expired one, and the whole outcome is reached with a
  // single changing step.
  EXPECT_EQ(run(std::nullopt), (std::pair{std::set<std::string>{"TLS_CERTIFICATE_ERROR"}, 1}));
  EXPECT_TRUE(logs.contains(log::Level::Warn, kTarget, "Unable to get TLS certificate expiry"));
  // An expiry beyond any calendar date: the error rule runs, the warning keeps its state.
  auto steps = certificate_rules(std::numeric_limits<std::int64_t>::max(), now);
  // A caller has to loop over the steps, as run does, and must not index a second one.
  EXPECT_EQ(steps.size(), 1u);
}

}  // namespace
}  // namespace vardel::rigbridge::faults
