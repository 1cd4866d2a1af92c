#pragma once

// The route predicates of the MCU task set: which (channel, message) pairs each task receives.
// "ch 7" predicates take only messages from the MCU itself; the others take any channel. Pure.

#include <cstdint>

#include "rigbridge/can_messages/messages.hpp"

namespace vardel::rigbridge::main_mcu_comm::routes {

using can_messages::Messages;

// Channel 7 is the MCU itself.
inline constexpr std::uint8_t kMcuChannel = 7;

bool angle_sensors(std::uint8_t channel, const Messages& message);
bool auger_unfolded(std::uint8_t channel, const Messages& message);
bool auto_fold_failed(std::uint8_t channel, const Messages& message);
bool auto_gate_close_for_speed(std::uint8_t channel, const Messages& message);  // ch 7
bool hillside_assist_values(std::uint8_t channel, const Messages& message);     // ch 7
bool virtual_controls_disconnect(std::uint8_t channel, const Messages& message);
bool joystick_physical(std::uint8_t channel, const Messages& message);
bool loadcells(std::uint8_t channel, const Messages& message);
bool j1939_loadcell_sn(std::uint8_t channel, const Messages& message);
bool mcu_states(std::uint8_t channel, const Messages& message);
bool log_fragment(std::uint8_t channel, const Messages& message);
bool diagnostic_stats(std::uint8_t channel, const Messages& message);
bool pto(std::uint8_t channel, const Messages& message);
bool sys_sensors(std::uint8_t channel, const Messages& message);
bool wheel_speed(std::uint8_t channel, const Messages& message);       // ch 7
bool powered_uptime(std::uint8_t channel, const Messages& message);    // ch 7, Parameter32 id 1
bool travel_distance(std::uint8_t channel, const Messages& message);   // ch 7, Parameter32 id 2
bool travel_uptime(std::uint8_t channel, const Messages& message);     // ch 7, Parameter32 id 3
bool auger_uptime(std::uint8_t channel, const Messages& message);      // ch 7, Parameter32 id 4
bool test_mode_active(std::uint8_t channel, const Messages& message);  // ch 7
bool tolvans_online(std::uint8_t channel, const Messages& message);    // ch 7
bool debug_tracing(std::uint8_t channel, const Messages& message);     // ch 7
bool unique_chip_id(std::uint8_t channel, const Messages& message);    // ch 7
bool hardware_version(std::uint8_t channel, const Messages& message);  // ch 7
bool moisture(std::uint8_t channel, const Messages& message);

}  // namespace vardel::rigbridge::main_mcu_comm::routes
