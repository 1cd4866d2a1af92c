#pragma once

// The members of the MCU task set that publish the MCU's status as parameters: sensors, PTO, wheel
// speed, hillside-assist averages, state machines, angle sensors, the physical joystick; the four
// running counters kept equal with the MCU; the three alarms raised on the farm-management service;
// and the gross weight state with the weight shared back to the MCU.
//
// Each takes the messages of its one route (the frame registers it and checks the switch) and
// writes either inline (awaited before the next message; a failed write ends the task) or spawned
// (handed to the dynamic-task runner; the task goes on at once, a failed write ends the runner and
// with it the set). Spawned writes go out on the store's connection in the order they were handed
// over. Where a change tracker guards a value, only a changed value is written.
//
// Values from the MCU that have no meaning here never end the set: an unknown state code or
// joystick type is logged at WARN "{parameter}: Enum {type} has no variant for value {code}" once
// per change of the field and not written.

#include <boost/asio/awaitable.hpp>

#include "rigbridge/main_mcu_comm/main_mcu_comm.hpp"

namespace vardel::rigbridge::main_mcu_comm {

// SysSensors: spawned (MCU_TEMPERATURE, BATTERY_SUPPLY_VOLTAGE), the fields' bits as f32.
asio::awaitable<TaskResult> sys_sensors_to_redis(TaskContext context, Route route);
// Pto: spawned PTO_ON and PTO_SPEED (as f32), each on its own change.
asio::awaitable<TaskResult> pto_to_redis(TaskContext context, Route route);
// WheelSpeed: inline (WHEEL_SPEED, WHEEL_DIRECTION).
asio::awaitable<TaskResult> wheel_speed_to_redis(TaskContext context, Route route);
// HillsideAssistReport and HillsideAssistReport2: inline, two keys each.
asio::awaitable<TaskResult> hillside_assist_values_to_redis(TaskContext context, Route route);
// States and StatesKorvalin: one spawned write per changed field, in field order.
asio::awaitable<TaskResult> mcu_states_to_redis(TaskContext context, Route route);

// The running counters: the higher side wins (status_logic.hpp), inline SET, Parameter32 to the MCU.
asio::awaitable<TaskResult> powered_uptime_sync(TaskContext context, Route route);
asio::awaitable<TaskResult> travel_distance_sync(TaskContext context, Route route);
asio::awaitable<TaskResult> travel_uptime_sync(TaskContext context, Route route);
asio::awaitable<TaskResult> auger_uptime_sync(TaskContext context, Route route);

// AugerUnfolded, while AUGER_UNFOLD_ALARM_ENABLE is true: spawned AUGER_UNFOLDED_ALARM, and the
// alarm request on every true.
asio::awaitable<TaskResult> auger_unfolded_alarm_raised(TaskContext context, Route route);
// AutoFoldFailed / VirtualControlDisconnect: the flag written on each change, the alarm request on
// each change to true.
asio::awaitable<TaskResult> auto_fold_failed_alarm_raised(TaskContext context, Route route);
asio::awaitable<TaskResult> virtual_controls_disconnect_alarm_raised(TaskContext context, Route route);

// GROSS_WEIGHT_STATE from the weight processor's state and confidence, inline, on every delivery.
asio::awaitable<TaskResult> compute_gross_weight_state(TaskContext context);
// WEIGHT_EMA and GROSS_WEIGHT_STATE to the MCU as Parameter32, one message per delivered value.
asio::awaitable<TaskResult> jd_weight_share_to_mcu(TaskContext context);

// Angle sensors: a spawned four-key write per reading; gate 1 as one-element lists; PRO once.
asio::awaitable<TaskResult> angles_to_redis(TaskContext context, Route route);
// JoystickState: two spawned writes (12 and 10 keys).
asio::awaitable<TaskResult> joystick_physical_to_redis(TaskContext context, Route route);

}  // namespace vardel::rigbridge::main_mcu_comm
