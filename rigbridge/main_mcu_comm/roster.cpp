/*
 * Holds the constant table from which run_task_set builds the task set, and hands it out as a
 * span. Small constexpr helpers fill the rows so that the kind, the switch flag and the function
 * pointers agree with each other. A row's position decides when its route is added and its
 * coroutine spawned. The array length is fixed by kRosterSize: one row too many does not compile,
 * but one too few compiles and leaves a value-initialized Member at the end, whose kind is Task
 * with null function pointers, so it spawns nothing. Change the constant together with the table.
 */
#include "rigbridge/main_mcu_comm/roster.hpp"

#include <array>

#include "rigbridge/digital_display/display_task.hpp"
#include "rigbridge/main_mcu_comm/loadcell_tasks.hpp"
#include "rigbridge/main_mcu_comm/routes.hpp"
#include "rigbridge/main_mcu_comm/service_tasks.hpp"
#include "rigbridge/main_mcu_comm/settings_tasks.hpp"
#include "rigbridge/main_mcu_comm/status_tasks.hpp"
#include "rigbridge/moisture_sensor/moisture_tasks.hpp"

namespace vardel::rigbridge::main_mcu_comm {

namespace {

// Row for a task that takes no messages. For example, task("mcu_reset", mcu_reset) gives
// {"mcu_reset", true, Task, null, mcu_reset, null}; since routed is null, run_task_set adds no
// route and calls plain with the context alone. The name is also the key of the disable switch, so
// renaming a row changes which switch stops it.
constexpr Member task(std::string_view name, PlainTask run) {
  return Member{name, true, MemberKind::Task, nullptr, run, nullptr};
}
// Row for a task that takes messages: the third argument selects this overload, and its type
// requires a function that accepts a Route. run_task_set looks at routed first, registers the
// predicate with the router and moves the resulting Route into the task. For "loadcell_to_redis"
// that means routes::loadcells picks the messages and loadcell_to_redis reads them. The name must
// outlive the table, because Member keeps only a string_view; string literals do.
constexpr Member task(std::string_view name, RoutePredicate route, RoutedTask run) {
  return Member{name, true, MemberKind::Task, route, nullptr, run};
}
// The same member without a disable switch.
constexpr Member unswitched(Member member) {
  // Works on a by-value copy of a finished row, so it can wrap either overload of task. With the
  // flag false, the && in run_task_set stops before disable::returning_early, and the name serves
  // only as the label given to the group. Rows 3, 6 and 55 use it.
  member.switchable = false;
  return member;
}
// Fills rows 14, 31 and 41. The null pointers are never called, because the kind leads
// run_task_set to never_completes instead of the Task case. The three rows can share one name
// since it is just a label here, with no switch behind it.
constexpr Member placeholder() {
  return Member{"placeholder", false, MemberKind::Placeholder, nullptr, nullptr, nullptr};
}
// The function pointers stay null because spi_receive needs the link, which neither PlainTask nor
// RoutedTask can carry; run_task_set calls it directly with the link and the router. Switching it
// off stops the reading of frames while the routed tasks still start, and they then wait on routes
// that this receiver no longer feeds.
constexpr Member spi_receiver() {
  return Member{"spi_receive", true, MemberKind::SpiReceive, nullptr, nullptr, nullptr};
}
// The runner reaches run_task_set as its own argument, so this row only marks where in the join
// order it starts. Keep exactly one such row: without it the jobs handed to the DynamicTaskSource
// would have no runner in the set, and a second would spawn nothing. It has no switch because
// other members rely on it for their parameter writes.
constexpr Member dynamic_runner() {
  return Member{"dynamic task runner", false, MemberKind::DynamicRunner, nullptr, nullptr, nullptr};
}

// Join order. Member (switch name), the messages it receives, and its task.
constexpr std::array<Member, kRosterSize> kRoster{{
    task("angles_to_redis", routes::angle_sensors, angles_to_redis),                                             // 1
    task("auger_unfolded_alarm_raised", routes::auger_unfolded, auger_unfolded_alarm_raised),                    // 2
    unswitched(task("auto_fold_failed_alarm_raised", routes::auto_fold_failed, auto_fold_failed_alarm_raised)),  // 3
    task("auto_gate_close_for_speed", routes::auto_gate_close_for_speed, auto_gate_close_for_speed),             // 4
    task("hillside_assist_values_to_redis", routes::hillside_assist_values, hillside_assist_values_to_redis),    // 5
    unswitched(task("virtual_controls_disconnect_alarm_raised", routes::virtual_controls_disconnect,
                    virtual_controls_disconnect_alarm_raised)),                                          // 6
    task("joystick_physical_to_redis", routes::joystick_physical, joystick_physical_to_redis),           // 7
    task("loadcell_to_redis", routes::loadcells, loadcell_to_redis),                                     // 8
    task("j1939_loadcell_sn_to_redis", routes::j1939_loadcell_sn, j1939_loadcell_sn_to_redis),           // 9
    task("mcu_states_to_redis", routes::mcu_states, mcu_states_to_redis),                                // 10
    task("mcu_logs", routes::log_fragment, mcu_logs),                                                    // 11
    task("mcu_diagnostic_stats", routes::diagnostic_stats, mcu_diagnostic_stats),                        // 12
    task("pto_to_redis", routes::pto, pto_to_redis),                                                     // 13
    placeholder(),                                                                                       // 14
    task("sys_sensors_to_redis", routes::sys_sensors, sys_sensors_to_redis),                             // 15
    task("wheel_speed_to_redis", routes::wheel_speed, wheel_speed_to_redis),                             // 16
    task("powered_uptime_sync", routes::powered_uptime, powered_uptime_sync),                            // 17
    task("travel_distance_sync", routes::travel_distance, travel_distance_sync),                         // 18
    task("travel_uptime_sync", routes::travel_uptime, travel_uptime_sync),                               // 19
    task("auger_uptime_sync", routes::auger_uptime, auger_uptime_sync),                                  // 20
    task("detect_mcu_test_mode", routes::test_mode_active, detect_mcu_test_mode),                        // 21
    task("auto_controls_config_to_mcu", auto_controls_config_to_mcu),                                    // 22
    task("auto_controls_config_to_mcu_product_specific", auto_controls_config_to_mcu_product_specific),  // 23
    task("emergency_gate_shut", emergency_gate_shut),                                                    // 24
    task("fold_config_to_mcu", fold_config_to_mcu),                                                      // 25
    task("gate_config_to_mcu", gate_config_to_mcu),                                                      // 26
    task("gate_config_to_mcu_product_specific", gate_config_to_mcu_product_specific),                    // 27
    task("hillside_assist_config_to_mcu", hillside_assist_config_to_mcu),                                // 28
    task("joystick_config_to_mcu", joystick_config_to_mcu),                                              // 29
    task("joystick_virtual_to_mcu", joystick_virtual_to_mcu),                                            // 30
    placeholder(),                                                                                       // 31
    task("load_sense_config_to_mcu", load_sense_config_to_mcu),                                          // 32
    task("loadcell_type_to_mcu", loadcell_type_to_mcu),                                                  // 33
    task("mcu_reset", mcu_reset),                                                                        // 34
    task("mcu_debug_trigger", mcu_debug_trigger),                                                        // 35
    task("pivot_config_to_mcu", pivot_config_to_mcu),                                                    // 36
    task("pto_config_to_mcu", pto_config_to_mcu),                                                        // 37
    task("spout_config_to_mcu", spout_config_to_mcu),                                                    // 38
    task("steerlock_config_to_mcu", steerlock_config_to_mcu),                                            // 39
    task("sys_sample_interval_to_mcu", sys_sample_interval_to_mcu),                                      // 40
    placeholder(),                                                                                       // 41
    task("wheel_speed_config_to_mcu", wheel_speed_config_to_mcu),                                        // 42
    task("run_tolvan_readdressing", routes::tolvans_online, run_tolvan_readdressing),                    // 43
    task("mcu_debug_tracing", routes::debug_tracing, mcu_debug_tracing),                                 // 44
    task("mcu_find", routes::unique_chip_id, mcu_find),                                                  // 45
    task("mcu_get_hardware_version", routes::hardware_version, mcu_get_hardware_version),                // 46
    task("mcu_heartbeat", mcu_heartbeat),                                                                // 47
    spi_receiver(),                                                                                      // 48
    dynamic_runner(),                                                                                    // 49
    task("run_display", digital_display::run_display),                                                   // 50
    task("broadcast_parameters_can3", broadcast_parameters_can3),                                        // 51
    task("compute_gross_weight_state", compute_gross_weight_state),                                      // 52
    task("jd_weight_share_to_mcu", jd_weight_share_to_mcu),                                              // 53
    task("moisture_message_handler", routes::moisture, moisture_sensor::moisture_message_handler),       // 54
    unswitched(task("run_moisture_processor", moisture_sensor::run_moisture_processor)),                 // 55
}};

}  // namespace

// The span views a namespace-scope constexpr array, which lives as long as the program. That meets
// run_task_set's demand that the members outlive the call, even though its coroutine suspends
// while holding the span.
std::span<const Member> roster() noexcept { return kRoster; }

}  // namespace vardel::rigbridge::main_mcu_comm
