#pragma once

// The members of the MCU task set that carry settings and commands to the MCU (everything on
// channel 7), and the one that passes the MCU's automatic gate close on to the front end.
//
// A settings task watches every parameter of its table (settings_tables.hpp) and sends a value
// each time its watch delivers one: once at start (a new watch delivers the current value) and
// after every write, changed or not. It keeps no copy and compares nothing; a parameter that is
// missing or does not decode is simply not sent. Each pass over the watches starts at a random one.
// A task ends only with an error (a watch that cannot be made or that closes). The frame checks the
// disable switches and registers the routes.

#include <span>

#include <boost/asio/awaitable.hpp>

#include "rigbridge/main_mcu_comm/main_mcu_comm.hpp"
#include "rigbridge/main_mcu_comm/settings_tables.hpp"

namespace vardel::rigbridge::main_mcu_comm {

// One settings task over `rows` (static storage). A list of more than 256 entries sends entries 0
// to 255 and logs one ERROR for that value.
asio::awaitable<TaskResult> run_settings_task(TaskContext context, std::span<const SettingRow> rows);

asio::awaitable<TaskResult> fold_config_to_mcu(TaskContext context);
asio::awaitable<TaskResult> pivot_config_to_mcu(TaskContext context);
asio::awaitable<TaskResult> spout_config_to_mcu(TaskContext context);
asio::awaitable<TaskResult> auto_controls_config_to_mcu(TaskContext context);
asio::awaitable<TaskResult> auto_controls_config_to_mcu_product_specific(TaskContext context);
asio::awaitable<TaskResult> joystick_config_to_mcu(TaskContext context);
asio::awaitable<TaskResult> hillside_assist_config_to_mcu(TaskContext context);
asio::awaitable<TaskResult> steerlock_config_to_mcu(TaskContext context);
asio::awaitable<TaskResult> wheel_speed_config_to_mcu(TaskContext context);
asio::awaitable<TaskResult> pto_config_to_mcu(TaskContext context);
asio::awaitable<TaskResult> load_sense_config_to_mcu(TaskContext context);
asio::awaitable<TaskResult> loadcell_type_to_mcu(TaskContext context);
asio::awaitable<TaskResult> sys_sample_interval_to_mcu(TaskContext context);
asio::awaitable<TaskResult> gate_config_to_mcu(TaskContext context);
asio::awaitable<TaskResult> gate_config_to_mcu_product_specific(TaskContext context);

// JOYSTICK_VIRTUAL_COMMAND: each text becomes one JoystickVirtual (fields unchanged); a text that
// does not read logs WARN "Failed to parse JoystickVirtual Message from redis: {}" and sends
// nothing. Every text is then logged at DEBUG "Joystick (virtual): {:?}".
asio::awaitable<TaskResult> joystick_virtual_to_mcu(TaskContext context);

// GATE_EMERGENCY_SHUT: a command flag (task_support.hpp) sending EmergencyGateShut.
asio::awaitable<TaskResult> emergency_gate_shut(TaskContext context);

// Each AutoGateCloseForSpeedAlarm from the MCU: the farm-management alarm "Gate closing due to
// speed", awaited before the next message. Any answer counts as delivered; a failed request logs
// ERROR "Failed to notify front-end of auto gate close speed" and the task goes on.
asio::awaitable<TaskResult> auto_gate_close_for_speed(TaskContext context, Route route);

}  // namespace vardel::rigbridge::main_mcu_comm
