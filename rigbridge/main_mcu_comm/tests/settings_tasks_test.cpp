// labels: integration mcu_settings
// The settings tasks against a real redis-server: values are written from outside (as the front end
// does), what the tasks send is recorded and decoded again, and their log lines are captured. The
// speed alarm goes to a fake farm-management service.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api_client/farm_management.hpp"
#include "rigbridge/main_mcu_comm/routes.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/settings_tasks.hpp"
#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
using namespace vardel::rigbridge::main_mcu_comm::test;
namespace params = vardel::parameter_store::params;
namespace utils = vardel::utils;
using vardel::log::Level;
using vardel::testing::FakeHttpPeer;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using vardel::testing::ScriptedReply;
using K = cm::MessageKind;
using Id = cm::MicrocontrollerParameterId;

// Fixture shared by the tests of the settings tasks and, through SpeedAlarm, of the speed alarm. A
// test stores values with set_outside, starts a task on the harness and then lets it run inside
// wait or run_for. What the task sent is read back from the harness's record. A wait proves that
// something arrived, and the run_for after it gives an unwanted extra message time to show up
// before the counts are checked.
class SettingsTasks : public HarnessTest {
 protected:
  // The messages sent under one id (any kind), in order.
  std::vector<cm::Messages> sent_for(Id id) const {
    std::vector<cm::Messages> out;
    // The channel is dropped here, so a test that cares about the bus has to read sent->all()
    // itself. The result is a copy of what has been recorded so far and must be fetched again
    // after more running.
    for (const auto& [channel, m] : harness_->sent->all()) {
      if (parameter_id_of(m) == id) out.push_back(m);
    }
    return out;
  }
};

// Expected message for a bool setting, which travels as 0 or 1 in the 8-bit kind.
cm::Messages p8(Id id, std::uint8_t value) {
  return cm::Messages::make<K::Parameter8>({.param_id = id, .param_value = value});
}
// Expected message for the 32-bit settings. Floats, signed integers and the two enums share this
// kind, so the caller passes the raw bits: -1 goes in as 0xFFFFFFFF.
cm::Messages p32(Id id, std::uint32_t value) {
  return cm::Messages::make<K::Parameter32>({.param_id = id, .param_value = value});
}
// One entry of a float list. The index is a single byte, so a list can address entries 0 to 255
// and no more.
cm::Messages list32(Id id, std::uint32_t value, std::uint8_t index) {
  return cm::Messages::make<K::ParameterList32>({.param_id = id, .param_value = value, .param_list_index = index});
}
// One entry of a bool list, with the same one-byte index as list32.
cm::Messages list8(Id id, std::uint8_t value, std::uint8_t index) {
  return cm::Messages::make<K::ParameterList8>({.param_id = id, .param_value = value, .param_list_index = index});
}
// Keeps the bit pattern instead of converting the number: 3.0F gives 0x40400000, where a cast
// would give 3.
std::uint32_t float_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// A stored value for a row and the messages it must give, worked out by hand per type.
struct RowValue {
  // JSON text exactly as it is written into the store.
  std::string json;
  // Messages for one pass over the row, in sending order. It stays empty for an empty list, which
  // has no entry to send.
  std::vector<cm::Messages> expected;
};

// Visits the row's parameter just to learn its value type, then picks a JSON text and the matching
// messages. The number n varies the value from row to row, so that mixed-up rows of the same
// numeric type are noticed. A parameter type without its own branch ends up in the final bool list
// case, so a new type needs a branch here.
RowValue value_for(const SettingRow& row, int n) {
  return std::visit(
      [&]<class T>(const vardel::parameter_store::Parameter<T>&) -> RowValue {
        // Odd n gives true and even n gives false, so neighbouring bool rows differ.
        if constexpr (std::is_same_v<T, bool>) {
          return {n % 2 ? "true" : "false", {p8(row.id, n % 2 ? 1 : 0)}};
        } else if constexpr (std::is_same_v<T, float>) {
          // Steps of a quarter are exact in binary, so the JSON round trip cannot change the bits.
          // n = 1 gives -2.75 and n = 12 gives 0.
          const float v = 0.25F * static_cast<float>(n) - 3.0F;
          return {utils::f32_to_json(v), {p32(row.id, float_bits(v))}};
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          // Negative on purpose, to check that the sign survives the unsigned 32-bit field: n = 1
          // gives -1001, which must go out as 0xFFFFFC17.
          const std::int32_t v = -1000 * n - 1;
          return {std::to_string(v), {p32(row.id, static_cast<std::uint32_t>(v))}};
        } else if constexpr (std::is_same_v<T, utils::LoadcellType>) {
          // The enum is stored in its encoded form but sent as a number, here 1 for J1939, in the
          // 32-bit kind and not the 8-bit one.
          return {vardel::parameter_store::Parameter<T>::encode(utils::LoadcellType::J1939), {p32(row.id, 1)}};
        } else if constexpr (std::is_same_v<T, utils::SteerlockRequestedState>) {
          return {vardel::parameter_store::Parameter<T>::encode(utils::SteerlockRequestedState::AutoRequested),
                  {p32(row.id, 2)}};
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          // Two entries, the first varying with n and the second fixed at -1.5, whose bits are
          // 0xBFC00000. Both are exact as floats.
          const float a = static_cast<float>(n);
          return {"[" + utils::f32_to_json(a) + ",-1.5]",
                  {list32(row.id, float_bits(a), 0), list32(row.id, 0xBFC00000, 1)}};
        } else {
          return {"[false,true]", {list8(row.id, 0, 0), list8(row.id, 1, 1)}};
        }
      },
      row.parameter);
}

// The values that the hand-worked vectors fix, by parameter.
std::map<std::string_view, RowValue> fixed_values() {
  // The bit patterns are literals and do not come from float_bits, so they check the conversion
  // independently: -2.5 is 0xC0200000 and 12.5 is 0x41480000. JSON has no NaN, which is why null
  // stands for it and must give the quiet NaN 0x7FC00000.
  return {
      {"FOLD_ANGLE_MIN", {"-2.5", {p32(Id::FoldAngleMin, 0xC0200000)}}},
      {"FOLD_ANGLE_MAX", {"null", {p32(Id::FoldAngleMax, 0x7FC00000)}}},  // a stored NaN
      {"FOLD_ANGLE_REVERSE", {"true", {p8(Id::FoldAngleReverse, 1)}}},
      {"PIVOT_ANGLE_REVERSE", {"false", {p8(Id::PivotAngleReverse, 0)}}},
      {"JOYSTICK_DEADZONE", {"-1", {p32(Id::JoystickDeadzone, 0xFFFFFFFF)}}},
      {"WHEEL_PULSES_PER_REVOLUTION", {"12", {p32(Id::WheelPulsesPerRevolution, 12)}}},
      {"WHEEL_RADIUS", {"0.5", {p32(Id::WheelRadius, 0x3F000000)}}},
      {"WHEEL_DIRECTION_REVERSE", {"true", {p8(Id::WheelDirectionReverse, 1)}}},
      {"SYS_SENSORS_SAMPLE_INTERVAL", {"0.5", {p32(Id::SysSensorsSampleInterval, 0x3F000000)}}},
      {"GATE_ANGLE_MIN",
       {"[10.0,12.5]", {list32(Id::GateAngleMin, 0x41200000, 0), list32(Id::GateAngleMin, 0x41480000, 1)}}},
      {"GATE_ANGLE_REVERSE",
       {"[true,false,true]",
        {list8(Id::GateAngleReverse, 1, 0), list8(Id::GateAngleReverse, 0, 1), list8(Id::GateAngleReverse, 1, 2)}}},
      {"GATE_OPEN_LIMIT", {"[]", {}}},
  };
}

// Turns messages into an order-free collection for comparison, since tasks running side by side
// may interleave their messages in any way. A multiset still counts duplicates, so a message sent
// twice does not pass for one.
std::multiset<std::string> texts(const std::vector<cm::Messages>& messages) {
  std::multiset<std::string> out;
  for (const auto& m : messages) out.insert(m.debug());
  return out;
}

// The tasks that are driven by a settings table, one task for each table. A new table needs its
// task added here, or the size check in the first test stops the build.
const PlainTask kTableTasks[] = {fold_config_to_mcu,
                                 pivot_config_to_mcu,
                                 spout_config_to_mcu,
                                 auto_controls_config_to_mcu,
                                 auto_controls_config_to_mcu_product_specific,
                                 joystick_config_to_mcu,
                                 hillside_assist_config_to_mcu,
                                 steerlock_config_to_mcu,
                                 wheel_speed_config_to_mcu,
                                 pto_config_to_mcu,
                                 load_sense_config_to_mcu,
                                 loadcell_type_to_mcu,
                                 sys_sample_interval_to_mcu,
                                 gate_config_to_mcu,
                                 gate_config_to_mcu_product_specific};

// Runs all table tasks together against a fully filled store and compares the complete traffic
// with what the tables say should go out.
TEST_F(SettingsTasks, EverySettingPresentAtStartIsSentOnceWithItsIdAndBits) {
  static_assert(std::size(kTableTasks) == kSettingsTables.size());
  auto values = fixed_values();
  int n = 0;
  for (const auto& table : kSettingsTables) {
    for (const SettingRow& row : table.rows) {
      // The fixed vectors take precedence and the other rows get a generated value. A name that
      // occurs in two tables keeps its first value, and n grows only when a value is generated.
      if (!values.contains(row.name())) values.emplace(row.name(), value_for(row, ++n));
    }
  }
  // Built by walking the tables again and not the map of values, so a setting listed in two tables
  // is expected twice, as the speed threshold is.
  std::vector<cm::Messages> expected;
  for (const auto& table : kSettingsTables) {
    for (const SettingRow& row : table.rows) {
      const RowValue& v = values.at(row.name());
      expected.insert(expected.end(), v.expected.begin(), v.expected.end());
    }
  }
  // All values are stored before the first task starts, so this covers the initial send and not
  // the reaction to a write.
  for (const auto& [name, v] : values) set_outside(name, v.json);
  // Never sent, whatever they hold.
  set_outside("SPOUT_TILT_ANGLE_MAX", "7.5");
  set_outside("HSA_ENABLED", "true");

  std::vector<std::shared_ptr<vardel::testing::Outcome<TaskResult>>> tasks;
  for (PlainTask task : kTableTasks) tasks.push_back(h().start(task(h().context())));
  // Waits for at least the expected number, so that a surplus message fails in the comparison
  // below, which shows the texts, and not here as a timeout.
  ASSERT_TRUE(h().wait([&] { return h().sent->all().size() >= expected.size(); }))
      << h().sent->all().size() << " of " << expected.size();
  h().run_for(300ms);  // nothing more comes

  const auto sent = h().sent->all();
  std::vector<cm::Messages> got;
  for (const auto& [channel, m] : sent) {
    EXPECT_EQ(channel, 7);
    got.push_back(m);
  }
  EXPECT_EQ(texts(got), texts(expected));
  // The speed threshold is sent by both of its tasks.
  EXPECT_EQ(sent_for(Id::AutoGateCloseSpeedThreshold).size(), 2u);
  // List entries go out in index order.
  const auto gate_reverse = sent_for(Id::GateAngleReverse);
  // Must stop the test on a mismatch, because the loop below indexes three elements.
  ASSERT_EQ(gate_reverse.size(), 3u);
  for (std::uint8_t k = 0; k < 3; ++k) {
    EXPECT_EQ(gate_reverse[k].get_if<K::ParameterList8>()->param_list_index, k);
  }
  // These tasks are meant to run on after the initial send, so a finished one has returned or
  // failed early.
  for (const auto& task : tasks) EXPECT_FALSE(task->finished);
}

// Covers the initial read with one good, one missing and one unreadable value, and then later
// writes to the same rows.
TEST_F(SettingsTasks, EveryWriteIsSentEvenUnchangedAndMissingOrUnreadableValuesAreSkipped) {
  set_outside("PIVOT_ANGLE_MAX", "80.0");
  // Valid JSON, but a string where a number is needed, so the failure lies in the type and not in
  // the syntax.
  set_outside("PIVOT_HOME_TOLERANCE", "\"wide\"");  // does not read as f32
  auto task = h().start(pivot_config_to_mcu(h().context()));
  ASSERT_TRUE(h().wait([&] { return sent_for(Id::PivotAngleMax).size() == 1; }));
  // PIVOT_ANGLE_MAX has already arrived. The extra time lets a wrong message for the other two
  // rows appear before the total is checked.
  h().run_for(200ms);
  // PIVOT_HOME is missing and the tolerance unreadable: neither is sent, nor any default.
  EXPECT_EQ(h().sent->all().size(), 1u);

  set_outside("PIVOT_HOME", "3.0");
  ASSERT_TRUE(h().wait([&] { return sent_for(Id::PivotHome).size() == 1; }));
  // The same text as before. The second message shows that the write itself triggers the send,
  // with no comparison against the last value sent.
  set_outside("PIVOT_HOME", "3.0");
  ASSERT_TRUE(h().wait([&] { return sent_for(Id::PivotHome).size() == 2; }));
  for (const auto& m : sent_for(Id::PivotHome)) EXPECT_EQ(m, p32(Id::PivotHome, 0x40400000));

  // A row skipped as unreadable is not given up: the next readable write is sent.
  set_outside("PIVOT_HOME_TOLERANCE", "0.75");
  ASSERT_TRUE(h().wait([&] { return sent_for(Id::PivotHomeTolerance).size() == 1; }));
  EXPECT_EQ(sent_for(Id::PivotHomeTolerance)[0], p32(Id::PivotHomeTolerance, float_bits(0.75F)));
  EXPECT_EQ(sent_for(Id::PivotAngleMax).size(), 1u);  // the others are not sent again
  EXPECT_FALSE(task->finished);
}

TEST_F(SettingsTasks, QuickWritesCollapseAndTheLastValueGoesLast) {
  set_outside("SPOUT_ROTATION_ANGLE_MAX", "1.0");
  auto task = h().start(spout_config_to_mcu(h().context()));
  // Waiting for the first message makes sure the task is past its initial send before the burst of
  // writes begins.
  ASSERT_TRUE(h().wait([&] { return sent_for(Id::SpoutRotationAngleMax).size() == 1; }));

  // Three writes while the task's loop is not running.
  set_outside("SPOUT_ROTATION_ANGLE_MAX", "2.0");
  set_outside("SPOUT_ROTATION_ANGLE_MAX", "3.0");
  set_outside("SPOUT_ROTATION_ANGLE_MAX", "4.0");
  // Calls back() without a check, which holds because the 1.0 message has already been recorded.
  const auto last_is_four = [&] {
    const auto sent = sent_for(Id::SpoutRotationAngleMax);
    return sent.back() == p32(Id::SpoutRotationAngleMax, float_bits(4.0F));
  };
  ASSERT_TRUE(h().wait(last_is_four));
  h().run_for(200ms);
  // Subtracts the message for the initial 1.0, leaving those caused by the three writes. How many
  // writes merge depends on timing, so one to three are accepted. What must hold is that 4.0 comes
  // last, checked again after the quiet time so that no older value trails behind.
  const auto after = sent_for(Id::SpoutRotationAngleMax).size() - 1;
  EXPECT_GE(after, 1u);
  EXPECT_LE(after, 3u);
  EXPECT_TRUE(last_is_four());

  // The tilt's maximum angle has no id in the table: writing it sends nothing. The minimum,
  // written after it, shows the task had its chance.
  set_outside("SPOUT_TILT_ANGLE_MAX", "45.0");
  set_outside("SPOUT_TILT_ANGLE_MIN", "-5.0");
  ASSERT_TRUE(h().wait([&] { return sent_for(Id::SpoutTiltAngleMin).size() == 1; }));
  h().run_for(100ms);
  EXPECT_TRUE(sent_for(Id::SpoutTiltAngleMax).empty());
  EXPECT_FALSE(task->finished);
}

// The same parameter is a row in two tables, so a single write must give two identical messages,
// one from each task.
TEST_F(SettingsTasks, TheSpeedThresholdGoesOutFromBothOfItsTasks) {
  auto general = h().start(auto_controls_config_to_mcu_product_specific(h().context()));
  auto gate = h().start(gate_config_to_mcu_product_specific(h().context()));
  h().run_for(100ms);
  EXPECT_TRUE(h().sent->all().empty());  // nothing stored yet, nothing sent

  set_outside("AUTO_GATE_CLOSE_SPEED_THRESHOLD", "12.5");
  ASSERT_TRUE(h().wait([&] { return sent_for(Id::AutoGateCloseSpeedThreshold).size() == 2; }));
  for (const auto& m : sent_for(Id::AutoGateCloseSpeedThreshold)) {
    EXPECT_EQ(m, p32(Id::AutoGateCloseSpeedThreshold, 0x41480000));
  }
  EXPECT_FALSE(general->finished);
  EXPECT_FALSE(gate->finished);
}

TEST_F(SettingsTasks, GateListsGoEntryByEntryAndAnOverlongListIsCutNotFatal) {
  set_outside("GATE_ANGLE_MIN", "[10.0,12.5]");
  set_outside("GATE_OPEN_LIMIT", "[]");
  auto task = h().start(gate_config_to_mcu(h().context()));
  ASSERT_TRUE(h().wait([&] { return sent_for(Id::GateAngleMin).size() == 2; }));
  // Compared as a vector, so the order of the entries counts here and not just their presence.
  EXPECT_EQ(sent_for(Id::GateAngleMin),
            (std::vector{list32(Id::GateAngleMin, 0x41200000, 0), list32(Id::GateAngleMin, 0x41480000, 1)}));

  std::string long_list = "[";
  // Makes 257 entries from 0.0 to 256.0, one more than a one-byte index can number. Each value
  // equals its index, which lets the last message show where the list was cut.
  for (int k = 0; k < 257; ++k) long_list += (k ? "," : "") + std::to_string(k) + ".0";
  set_outside("GATE_ANGLE_MAX", long_list + "]");
  ASSERT_TRUE(h().wait([&] { return sent_for(Id::GateAngleMax).size() == 256; }));
  const std::string error = "GATE_ANGLE_MAX holds 257 entries: only the first 256 were sent to the MCU";
  ASSERT_TRUE(h().wait([&] { return count(Level::Error, error) == 1; }));
  const auto max = sent_for(Id::GateAngleMax);
  // Entry 255 is the last to go out. A wrapped index would have sent 256.0 under index 0.
  EXPECT_EQ(max.back(), list32(Id::GateAngleMax, float_bits(255.0F), 255));

  // The task goes on: the live override duty still reaches the MCU, and the empty list sent nothing.
  set_outside("GATE_CLOSE_OVERRIDE_DUTY", "0.25");
  // The duty is written after the long list, so its arrival shows that the error did not end the
  // task.
  ASSERT_TRUE(h().wait([&] { return sent_for(Id::GateCloseOverrideDuty).size() == 1; }));
  EXPECT_TRUE(sent_for(Id::GateOpenLimit).empty());
  // Still 256 messages and one error line: a write to another setting does not send or report the
  // long list again.
  EXPECT_EQ(sent_for(Id::GateAngleMax).size(), 256u);
  EXPECT_EQ(count(Level::Error, error), 1u);
  EXPECT_FALSE(task->finished);
}

// ---- virtual joystick ------------------------------------------------------------------------------

const char* kFoldOnly =
    R"({"fold_press":true,"unfold_press":false,"pivot_up_press":false,"pivot_down_press":false,)"
    R"("gate_open_press":false,"gate_close_press":false,"lift_front_raise_press":false,)"
    R"("lift_front_lower_press":false,"lift_rear_raise_press":false,"lift_rear_lower_press":false,)"
    R"("tarp_stop":false,"tarp_front_open":false,"tarp_front_close":false,"tarp_rear_open":false,)"
    R"("tarp_rear_close":false,"hitch_float":false,"spout_rotate":0,"spout_tilt":-32768,)"
    R"("hsa_tilt_left":false,"hsa_tilt_right":false,"hsa_raise_left":false,"hsa_raise_right":false,)"
    R"("hsa_lower_left":false,"hsa_lower_right":false})";

TEST_F(SettingsTasks, EachVirtualJoystickTextIsOneMessageOrOneWarning) {
  // The stored value is a JSON string whose content is itself JSON, so the command text is quoted
  // once more before it is written.
  set_outside("JOYSTICK_VIRTUAL_COMMAND", utils::to_json_text(std::string(kFoldOnly)));
  auto task = h().start(joystick_virtual_to_mcu(h().context()));
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::JoystickVirtual) == 1; }));
  cm::JoystickVirtual expected;
  expected.fold_press = true;
  // The lowest signed 16-bit value, to catch a reader that loses the sign or narrows the range.
  // Fields not set here keep their defaults, which must match the false and 0 values in the text.
  expected.spout_tilt = -32768;
  const auto first = h().sent->all().at(0);
  EXPECT_EQ(first.first, 7);
  EXPECT_EQ(*first.second.get_if<K::JoystickVirtual>(), expected);
  // The log shows the text in quoted and escaped form, so the expected line needs the same
  // quoting.
  const std::string debug_line = "Joystick (virtual): " + utils::debug_quote(kFoldOnly);
  ASSERT_TRUE(h().wait([&] { return count(Level::Debug, debug_line) == 1; }));

  // The same text again: the same message again.
  set_outside("JOYSTICK_VIRTUAL_COMMAND", utils::to_json_text(std::string(kFoldOnly)));
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::JoystickVirtual) == 2; }));
  EXPECT_EQ(h().sent->all().at(1).second, first.second);

  // A text without hsa_lower_right: a warning with the reader's message, nothing sent, and the
  // text still logged.
  std::string missing(kFoldOnly);
  // Cuts the field with its leading comma but leaves the closing brace. The text stays valid JSON,
  // so the warning is about the missing field and not about syntax.
  missing.replace(missing.find(R"(,"hsa_lower_right":false)"), std::string(R"(,"hsa_lower_right":false)").size(), "");
  set_outside("JOYSTICK_VIRTUAL_COMMAND", utils::to_json_text(missing));
  ASSERT_TRUE(h().wait([&] {
    return count(Level::Warn, "Failed to parse JoystickVirtual Message from redis: missing field `hsa_lower_right`") ==
           1;
  }));
  ASSERT_TRUE(h().wait([&] { return count(Level::Debug, "Joystick (virtual): " + utils::debug_quote(missing)) == 1; }));
  EXPECT_EQ(h().sent->count(K::JoystickVirtual), 2u);
  EXPECT_FALSE(task->finished);
}

// ---- emergency gate shut -----------------------------------------------------------------------------

TEST_F(SettingsTasks, EmergencyShutDropsALeftoverRequestAndServesEachNewOneOnce) {
  // Stored before the task starts, which is what makes it a leftover.
  set_outside("GATE_EMERGENCY_SHUT", "true");
  auto task = h().start(emergency_gate_shut(h().context()));
  // The reset to false shows that the task has dealt with the leftover. Only then can a new true
  // count as a fresh request.
  ASSERT_TRUE(h().wait([&] { return h().get(params::GATE_EMERGENCY_SHUT) == false; }));
  h().run_for(200ms);
  EXPECT_EQ(h().sent->count(K::EmergencyGateShut), 0u);

  // The same value as before, but written while the task is running, so this time it must reach
  // the MCU.
  set_outside("GATE_EMERGENCY_SHUT", "true");
  ASSERT_TRUE(h().wait([&] { return h().sent->count(K::EmergencyGateShut) == 1; }));
  ASSERT_TRUE(h().wait([&] { return h().get(params::GATE_EMERGENCY_SHUT) == false; }));
  // The task's own reset is also a write to the parameter. This pause shows that it does not cause
  // a second message.
  h().run_for(200ms);
  EXPECT_EQ(h().sent->count(K::EmergencyGateShut), 1u);
  EXPECT_EQ(h().sent->all().at(0).first, 7);
  EXPECT_EQ(count(Level::Warn, "Redis requested Ostrandgency Gate Shut"), 1u);
  EXPECT_FALSE(task->finished);
}

// ---- automatic gate close for speed ----------------------------------------------------------------------

class SpeedAlarm : public SettingsTasks {
 protected:
  // Puts a client for the given address into a copy of the harness context. The route is added
  // before the task starts, so an alarm broadcast right after this call already has a taker.
  std::shared_ptr<vardel::testing::Outcome<TaskResult>> start_with(const std::string& url) {
    TaskContext context = h().context();
    context.farm_management = std::make_shared<const vardel::api_client::FarmManagementClient>(url);
    return h().start(auto_gate_close_for_speed(context, h().router->add_route(routes::auto_gate_close_for_speed)));
  }
  // Returns whether a route took the message, which lets a test tell an accepted alarm from an
  // ignored one without waiting.
  bool alarm(std::uint8_t channel) {
    return h().router->broadcast(channel, cm::Messages::make<K::AutoGateCloseForSpeedAlarm>({}));
  }
};

TEST_F(SpeedAlarm, EachAlarmFromTheMcuIsOneRequestWhateverTheAnswer) {
  FakeHttpPeer peer;
  // Scripted for the first request. A client that repeated the call after a 500 would push the
  // count above two.
  peer.push(ScriptedReply::with(500, "broken"));
  auto task = start_with(peer.url());
  ASSERT_TRUE(alarm(7));
  // From another bus it is not the MCU's alarm: nobody takes it.
  EXPECT_FALSE(alarm(3));
  ASSERT_TRUE(alarm(7));
  // Three broadcasts but two requests, as the one on channel 3 was not taken.
  ASSERT_TRUE(h().wait([&] { return peer.requests().size() == 2; }));
  h().run_for(200ms);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.request_line(), "POST /api/farm-management/auto-gate/speed/raise HTTP/1.1");
    EXPECT_EQ(r.body, R"({"message":"Gate closing due to speed"})");
  }
  // The 500 counts as delivered: nothing logged.
  EXPECT_TRUE(capture_.lines_for(kLogTarget).empty());
  EXPECT_FALSE(task->finished);
}

TEST_F(SpeedAlarm, WithTheServiceDownEachAlarmIsAnErrorLineAndTheTaskGoesOn) {
  std::string url;
  {
    // Exists just long enough to supply an address. It is destroyed at the end of the block, so
    // nothing answers there when the task connects.
    FakeHttpPeer gone;
    url = gone.url();
  }
  auto task = start_with(url);
  const std::string error = "Failed to notify front-end of auto gate close speed";
  ASSERT_TRUE(alarm(7));
  // The first failure must be logged before the second alarm is raised, which shows that the task
  // outlived it.
  ASSERT_TRUE(h().wait([&] { return count(Level::Error, error) == 1; }));
  ASSERT_TRUE(alarm(7));
  ASSERT_TRUE(h().wait([&] { return count(Level::Error, error) == 2; }));
  EXPECT_FALSE(task->finished);
}

}  // namespace
