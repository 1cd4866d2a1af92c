/*
 * Decides which decoded messages each routed task receives. The predicates keep no state and look
 * only at the channel and the message: some test the kind alone, others also require kMcuChannel
 * through from_mcu, and the uptime and distance counters share one kind and are told apart by
 * parameter id in counter. The roster stores pointers to them, so widening a predicate here sends
 * the new kind to its task, which has to be ready for it.
 */
#include "rigbridge/main_mcu_comm/routes.hpp"

#include <initializer_list>

namespace vardel::rigbridge::main_mcu_comm::routes {

namespace {

using can_messages::MessageKind;
using K = MessageKind;

// Linear search over a short list; an empty list matches nothing.
bool any_of(const Messages& message, std::initializer_list<MessageKind> kinds) {
  for (MessageKind kind : kinds) {
    if (message.kind() == kind) return true;
  }
  return false;
}

bool from_mcu(std::uint8_t channel) { return channel == kMcuChannel; }

// The counters all arrive as Parameter32, so the kind alone cannot separate them. A Parameter32
// with id TravelDistance on kMcuChannel passes travel_distance but fails travel_uptime, and on
// another channel it fails both.
bool counter(std::uint8_t channel, const Messages& message, can_messages::MicrocontrollerParameterId id) {
  const auto* parameter = message.get_if<K::Parameter32>();
  // get_if gives null for a message of another kind, so the null test must stay ahead of the
  // param_id read.
  return from_mcu(channel) && parameter != nullptr && parameter->param_id == id;
}

}  // namespace

bool angle_sensors(std::uint8_t, const Messages& m) {
  return any_of(m, {K::AngleSensorFold, K::AngleSensorGate1, K::AngleSensorGate2, K::AngleSensorPivot,
                    K::AngleSensorSpoutRotate, K::AngleSensorHillsideFrontLeft, K::AngleSensorHillsideFrontRight,
                    K::AngleSensorHillsideRearLeft, K::AngleSensorHillsideRearRight, K::TiltSensorHillsideAssist});
}

bool auger_unfolded(std::uint8_t, const Messages& m) { return m.is<K::AugerUnfolded>(); }

bool auto_fold_failed(std::uint8_t, const Messages& m) { return m.is<K::AutoFoldFailed>(); }

bool auto_gate_close_for_speed(std::uint8_t channel, const Messages& m) {
  return from_mcu(channel) && m.is<K::AutoGateCloseForSpeedAlarm>();
}

bool hillside_assist_values(std::uint8_t channel, const Messages& m) {
  return from_mcu(channel) && any_of(m, {K::HillsideAssistReport, K::HillsideAssistReport2});
}

bool virtual_controls_disconnect(std::uint8_t, const Messages& m) { return m.is<K::VirtualControlDisconnect>(); }

bool joystick_physical(std::uint8_t, const Messages& m) {
  return any_of(m, {K::JoystickState, K::JoystickSetTransportMode, K::Joystick});
}

// Lists 25 kinds: twelve CANopen cells, three Tolvan modules of four cells each, and a single kind
// for J1939 weights whichever cell sent them. The channel is ignored, so a reading is accepted
// wherever it arrives.
bool loadcells(std::uint8_t, const Messages& m) {
  return any_of(
      m,
      {K::CanOpenLoadcell1,  K::CanOpenLoadcell2,  K::CanOpenLoadcell3, K::CanOpenLoadcell4, K::CanOpenLoadcell5,
       K::CanOpenLoadcell6,  K::CanOpenLoadcell7,  K::CanOpenLoadcell8, K::CanOpenLoadcell9, K::CanOpenLoadcell10,
       K::CanOpenLoadcell11, K::CanOpenLoadcell12, K::Tolvan1loadcell1, K::Tolvan1loadcell2, K::Tolvan1loadcell3,
       K::Tolvan1loadcell4,  K::Tolvan2loadcell1,  K::Tolvan2loadcell2, K::Tolvan2loadcell3, K::Tolvan2loadcell4,
       K::Tolvan3loadcell1,  K::Tolvan3loadcell2,  K::Tolvan3loadcell3, K::Tolvan3loadcell4, K::J1939weightResponse});
}

// Takes only the replies about serial numbers, addresses and parameters; J1939 weights go through
// loadcells instead.
bool j1939_loadcell_sn(std::uint8_t, const Messages& m) {
  return any_of(m, {K::J1939snresponse, K::J1939setAddrResponse, K::J1939writeParamResponse});
}

bool mcu_states(std::uint8_t, const Messages& m) { return any_of(m, {K::States, K::StatesKorvalin, K::StatesZellum}); }

bool log_fragment(std::uint8_t, const Messages& m) { return m.is<K::LogFragment>(); }

bool diagnostic_stats(std::uint8_t, const Messages& m) { return m.is<K::DiagnosticStats>(); }

bool pto(std::uint8_t, const Messages& m) { return m.is<K::Pto>(); }

bool sys_sensors(std::uint8_t, const Messages& m) { return m.is<K::SysSensors>(); }

bool wheel_speed(std::uint8_t channel, const Messages& m) { return from_mcu(channel) && m.is<K::WheelSpeed>(); }

bool powered_uptime(std::uint8_t channel, const Messages& m) {
  return counter(channel, m, can_messages::MicrocontrollerParameterId::PoweredUptime);
}

bool travel_distance(std::uint8_t channel, const Messages& m) {
  return counter(channel, m, can_messages::MicrocontrollerParameterId::TravelDistance);
}

bool travel_uptime(std::uint8_t channel, const Messages& m) {
  return counter(channel, m, can_messages::MicrocontrollerParameterId::TravelUptime);
}

bool auger_uptime(std::uint8_t channel, const Messages& m) {
  return counter(channel, m, can_messages::MicrocontrollerParameterId::AugerUptime);
}

bool test_mode_active(std::uint8_t channel, const Messages& m) {
  return from_mcu(channel) && m.is<K::UniqueChipTestIsActive>();
}

// Module flags only, and only from the MCU channel; the weights of the same modules are matched by
// loadcells on whatever channel they come.
bool tolvans_online(std::uint8_t channel, const Messages& m) { return from_mcu(channel) && m.is<K::TolvansOnline>(); }

// One route carries all three kinds, so mcu_debug_tracing receives snapshots, timestamps and
// events through the same Route.
bool debug_tracing(std::uint8_t channel, const Messages& m) {
  return from_mcu(channel) && any_of(m, {K::DebugTracingSnapshot, K::DebugTracingTimestamp, K::DebugTracingEvent});
}

bool unique_chip_id(std::uint8_t channel, const Messages& m) { return from_mcu(channel) && m.is<K::UniqueChipId>(); }

bool hardware_version(std::uint8_t channel, const Messages& m) {
  return from_mcu(channel) && m.is<K::HardwareVersion>();
}

bool moisture(std::uint8_t, const Messages& m) { return any_of(m, {K::FarmTrxProcessData, K::FarmTrxOffsetResponse}); }

}  // namespace vardel::rigbridge::main_mcu_comm::routes
