// labels: unit mcu_tasks
// The roster of the MCU task set: its order, its switch names, and which member each message goes
// to (the route predicates), checked against a table written out by hand.

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rigbridge/main_mcu_comm/roster.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
namespace cm = vardel::rigbridge::can_messages;
using K = cm::MessageKind;

// The tables in this test count positions from one, while the vector is indexed from zero, so
// position 11 is members[10]. Adding, removing or moving a member shifts the positions after it;
// the three tables, the direct subscripts and the position tests (52 and 4) further down must then
// follow.
TEST(Roster, FiftyFiveMembersInJoinOrder) {
  const auto members = roster();
  // Fatal on purpose: the checks below index as far as members[54], which would read past the end
  // of a shorter roster.
  ASSERT_EQ(members.size(), 55u);
  // 1-based positions of the members that are not tasks.
  EXPECT_EQ(members[13].kind, MemberKind::Placeholder);
  // The subscript counts from zero, so this is position 31 and the next line is position 41. They
  // fill the gaps between 30 and 32 and between 40 and 42 in the settings table below.
  EXPECT_EQ(members[30].kind, MemberKind::Placeholder);
  EXPECT_EQ(members[40].kind, MemberKind::Placeholder);
  // Position 48, directly before the dynamic runner at 49. The SPI receiver has a name and a
  // switch as a task does, but a kind of its own; the runner cannot be switched.
  EXPECT_EQ(members[47].kind, MemberKind::SpiReceive);
  EXPECT_EQ(members[47].name, "spi_receive");
  EXPECT_TRUE(members[47].switchable);
  EXPECT_EQ(members[48].kind, MemberKind::DynamicRunner);
  EXPECT_FALSE(members[48].switchable);

  const std::vector<std::pair<std::size_t, std::string_view>> named = {{1, "angles_to_redis"},
                                                                       {11, "mcu_logs"},
                                                                       {12, "mcu_diagnostic_stats"},
                                                                       {21, "detect_mcu_test_mode"},
                                                                       {34, "mcu_reset"},
                                                                       {35, "mcu_debug_trigger"},
                                                                       {44, "mcu_debug_tracing"},
                                                                       {45, "mcu_find"},
                                                                       {46, "mcu_get_hardware_version"},
                                                                       {47, "mcu_heartbeat"},
                                                                       {55, "run_moisture_processor"}};
  // Position 47 reads members[46]. The position is streamed so that a failure tells which row of
  // the table is off.
  for (const auto& [position, name] : named) EXPECT_EQ(members[position - 1].name, name) << position;

  // The service tasks are built; every switch name is unique.
  std::set<std::string_view> names;
  for (const Member& m : members) {
    // Placeholders are left out because they may repeat a name, and a repeated name would fail the
    // check below.
    if (m.kind == MemberKind::Placeholder) continue;
    // insert() gives second == false when the name is already in the set, so the failure is
    // reported at the later of two members with the same name.
    EXPECT_TRUE(names.insert(m.name).second) << "twice: " << m.name;
  }
  // Positions 1 and 55 from the table above are not in this loop: the kind of position 1 is
  // checked with the status tasks below, and 55 is checked by name and by its lack of a switch.
  for (std::size_t position : {11, 12, 21, 34, 35, 44, 45, 46, 47}) {
    EXPECT_EQ(members[position - 1].kind, MemberKind::Task) << members[position - 1].name;
  }
  // The settings and gate tasks are built too, all but the speed alarm without a route.
  const std::vector<std::pair<std::size_t, std::string_view>> settings = {
      {4, "auto_gate_close_for_speed"},
      {22, "auto_controls_config_to_mcu"},
      {23, "auto_controls_config_to_mcu_product_specific"},
      {24, "emergency_gate_shut"},
      {25, "fold_config_to_mcu"},
      {26, "gate_config_to_mcu"},
      {27, "gate_config_to_mcu_product_specific"},
      {28, "hillside_assist_config_to_mcu"},
      {29, "joystick_config_to_mcu"},
      {30, "joystick_virtual_to_mcu"},
      {32, "load_sense_config_to_mcu"},
      {33, "loadcell_type_to_mcu"},
      {36, "pivot_config_to_mcu"},
      {37, "pto_config_to_mcu"},
      {38, "spout_config_to_mcu"},
      {39, "steerlock_config_to_mcu"},
      {40, "sys_sample_interval_to_mcu"},
      {42, "wheel_speed_config_to_mcu"}};
  // And the status tasks; all but the two weight tasks take messages.
  const std::vector<std::pair<std::size_t, std::string_view>> status = {{1, "angles_to_redis"},
                                                                        {2, "auger_unfolded_alarm_raised"},
                                                                        {3, "auto_fold_failed_alarm_raised"},
                                                                        {5, "hillside_assist_values_to_redis"},
                                                                        {6, "virtual_controls_disconnect_alarm_raised"},
                                                                        {7, "joystick_physical_to_redis"},
                                                                        {10, "mcu_states_to_redis"},
                                                                        {13, "pto_to_redis"},
                                                                        {15, "sys_sensors_to_redis"},
                                                                        {16, "wheel_speed_to_redis"},
                                                                        {17, "powered_uptime_sync"},
                                                                        {18, "travel_distance_sync"},
                                                                        {19, "travel_uptime_sync"},
                                                                        {20, "auger_uptime_sync"},
                                                                        {52, "compute_gross_weight_state"},
                                                                        {53, "jd_weight_share_to_mcu"}};
  for (const auto& [position, name] : status) {
    const Member& m = members[position - 1];
    EXPECT_EQ(m.name, name) << position;
    EXPECT_EQ(m.kind, MemberKind::Task) << name;
    // Comparing two booleans checks both directions: the rows at 52 and 53 must have no route, and
    // the rows from 1 to 20 must have one. A routed status task added at 52 or later would need a
    // different condition here.
    EXPECT_EQ(m.route == nullptr, position >= 52) << name;
  }
  for (const auto& [position, name] : settings) {
    const Member& m = members[position - 1];
    EXPECT_EQ(m.name, name) << position;
    EXPECT_EQ(m.kind, MemberKind::Task) << name;
    EXPECT_TRUE(m.switchable) << name;
    // Position 4, auto_gate_close_for_speed, must have a route, and the other rows of the table
    // must have none.
    EXPECT_EQ(m.route != nullptr, position == 4) << name;
  }
  // Members without a switch.
  std::set<std::string_view> unswitched;
  for (const Member& m : members) {
    // The set folds equal names, so "placeholder" stands once in the expected value however many
    // placeholders lack a switch.
    if (!m.switchable) unswitched.insert(m.name);
  }
  // An exact comparison: a member that loses its switch fails it just as one of these that gains a
  // switch does.
  EXPECT_EQ(unswitched,
            (std::set<std::string_view>{"auto_fold_failed_alarm_raised", "virtual_controls_disconnect_alarm_raised",
                                        "placeholder", "dynamic task runner", "run_moisture_processor"}));
}

// Ties the kind of a member to the pointers it carries. The switch has no default, so a new kind
// would pass here unchecked until it gets a case of its own.
TEST(Roster, EveryMemberHasTheEntryPointItsKindNeeds) {
  for (const Member& m : roster()) {
    switch (m.kind) {
      case MemberKind::Task:
        // A task with a route is started with its route, one without it alone.
        EXPECT_EQ(m.route != nullptr, m.routed != nullptr) << m.name;
        // With the check above, this leaves a task exactly one entry point: routed when it has a
        // route, plain when it has none. Having both or neither fails one of the two lines.
        EXPECT_EQ(m.route == nullptr, m.plain != nullptr) << m.name;
        break;
      case MemberKind::Placeholder:
      case MemberKind::SpiReceive:
      case MemberKind::DynamicRunner:
        // These kinds carry no route and no entry point, so takers() below can never name them.
        EXPECT_TRUE(m.route == nullptr && m.plain == nullptr && m.routed == nullptr) << m.name;
        break;
    }
  }
}

// The names of the roster members whose route takes (channel, message).
std::set<std::string_view> takers(std::uint8_t channel, const cm::Messages& message) {
  // Names are collected, not members, so two takers with one name would count once. The uniqueness
  // check in the first test keeps that from hiding a double route among the members that are not
  // placeholders.
  std::set<std::string_view> out;
  for (const Member& m : roster()) {
    // The null test must come first, since members without a route are in the roster too and the
    // pointer is called right after it.
    if (m.route != nullptr && m.route(channel, message)) out.insert(m.name);
  }
  return out;
}

// The uptime and distance counters share the kind Parameter32 and are told apart by param_id, so a
// default payload would not do for them. The value 1 is just a filler.
cm::Messages counter(cm::MicrocontrollerParameterId id) {
  return cm::Messages::make<K::Parameter32>({.param_id = id, .param_value = 1});
}

// An empty takers set means that no member may take the message on that channel.
struct RouteCase {
  std::uint8_t channel;
  cm::Messages message;
  std::set<std::string_view> takers;
};

TEST(Roster, EachMessageGoesToItsTask) {
  using P = cm::MicrocontrollerParameterId;
  // Enough for the rows where the kind and the channel decide; the counters go through counter()
  // instead.
  const auto d = [](K kind) { return cm::Messages::with_default_payload(kind); };
  // Several kinds appear twice, once on a channel where they are taken and once where they are
  // refused: WheelSpeed goes to wheel_speed_to_redis on 7 and to nobody on 3. AutoControlsEnabled
  // shows that a Parameter32 with another id is not picked up by the counter tasks.
  const std::vector<RouteCase> cases = {
      {7, d(K::UniqueChipId), {"mcu_find"}},
      {3, d(K::UniqueChipId), {}},  // only from the MCU itself
      {7, d(K::HardwareVersion), {"mcu_get_hardware_version"}},
      {0, d(K::HardwareVersion), {}},
      {7, d(K::DebugTracingSnapshot), {"mcu_debug_tracing"}},
      {7, d(K::DebugTracingTimestamp), {"mcu_debug_tracing"}},
      {7, d(K::DebugTracingEvent), {"mcu_debug_tracing"}},
      {2, d(K::DebugTracingEvent), {}},
      {7, d(K::UniqueChipTestIsActive), {"detect_mcu_test_mode"}},
      {1, d(K::UniqueChipTestIsActive), {}},
      {7, d(K::UniqueChipTestBegin), {}},
      {2, d(K::LogFragment), {"mcu_logs"}},  // any channel
      {7, d(K::LogFragment), {"mcu_logs"}},
      {3, d(K::DiagnosticStats), {"mcu_diagnostic_stats"}},
      {7, counter(P::PoweredUptime), {"powered_uptime_sync"}},
      {7, counter(P::TravelDistance), {"travel_distance_sync"}},
      {7, counter(P::TravelUptime), {"travel_uptime_sync"}},
      {7, counter(P::AugerUptime), {"auger_uptime_sync"}},
      {2, counter(P::AugerUptime), {}},
      {7, counter(P::AutoControlsEnabled), {}},
      {5, d(K::AngleSensorPivot), {"angles_to_redis"}},
      {7, d(K::TiltSensorHillsideAssist), {"angles_to_redis"}},
      {7, d(K::HillsideAssistReport2), {"hillside_assist_values_to_redis"}},
      {2, d(K::HillsideAssistReport), {}},
      {2, d(K::J1939weightResponse), {"loadcell_to_redis"}},
      {3, d(K::Tolvan3loadcell4), {"loadcell_to_redis"}},
      {2, d(K::J1939setAddrResponse), {"j1939_loadcell_sn_to_redis"}},
      {7, d(K::StatesZellum), {"mcu_states_to_redis"}},
      {3, d(K::Pto), {"pto_to_redis"}},
      {7, d(K::SysSensors), {"sys_sensors_to_redis"}},
      {7, d(K::WheelSpeed), {"wheel_speed_to_redis"}},
      {3, d(K::WheelSpeed), {}},
      {7, d(K::AutoGateCloseForSpeedAlarm), {"auto_gate_close_for_speed"}},
      {7, d(K::AugerUnfolded), {"auger_unfolded_alarm_raised"}},
      {4, d(K::AutoFoldFailed), {"auto_fold_failed_alarm_raised"}},
      {7, d(K::VirtualControlDisconnect), {"virtual_controls_disconnect_alarm_raised"}},
      {7, d(K::JoystickSetTransportMode), {"joystick_physical_to_redis"}},
      {7, d(K::TolvansOnline), {"run_tolvan_readdressing"}},
      {1, d(K::FarmTrxOffsetResponse), {"moisture_message_handler"}},
      {7, d(K::UniqueChipFind), {}},  // what the controller sends is nobody's
      {7, d(K::UniqueChipReset), {}},
  };
  for (const auto& c : cases) {
    // The whole set is compared, so an extra taker fails as well as an absent one. The channel is
    // cast to int because a std::uint8_t would be streamed as a character.
    EXPECT_EQ(takers(c.channel, c.message), c.takers) << "channel " << int(c.channel) << ": " << c.message.debug();
  }
}

// Sweeps the kinds by number over channels 0 to 7. A message that nobody takes is fine; two takers
// are not. Parameter32 is tried with its default id alone, so the other ids rest on the rows of
// the test above.
TEST(Roster, NoMessageGoesToTwoMembers) {
  for (std::size_t k = 0; k < cm::kMessageCount; ++k) {
    // The cast relies on the kinds being numbered from 0 to kMessageCount - 1 without gaps.
    const auto message = cm::Messages::with_default_payload(static_cast<K>(k));
    for (std::uint8_t channel = 0; channel <= 7; ++channel) {
      EXPECT_LE(takers(channel, message).size(), 1u) << message.debug();
    }
  }
}

}  // namespace
