#pragma once

// The load-cell members of the MCU task set:
// - loadcell_to_redis: readings of the CANopen cells, the Tolvan modules and the J1939 cells to
//   one weight and one online flag per cell, published as LOADCELLS_WEIGHT / LOADCELLS_ONLINE
//   (spawned writes, only of what changed); a cell goes offline when it is silent for 250 ms;
// - broadcast_parameters_can3: LOADCELLS_WEIGHT every 0.1 s and LOADCELLS_OFFSET every 5 s onto
//   channel 3, one LoadcellWeight / LoadcellTarePoint per cell;
// - j1939_loadcell_sn_to_redis: the serial number → address map of the J1939 cells
//   (LOADCELL_SERIAL_NUMBER_ADDRESS_MAP), and moving cells to LOADCELL_SERIAL_NUMBER_ADDRESS_MAP_DESIRED;
// - run_tolvan_readdressing: TOLVAN_COMMAND_QUEUE commands to the MCU, module flags to TOLVANS_ONLINE.
//
// Each roster entry runs its inner task with the production durations; tests call the inner task
// with short ones.
//
// Decisions where the input is out of range: LOADCELL_COUNT outside 0..12 is clamped (WARN with the
// value); a weight that is not finite is dropped with a warning whatever the family; a failed
// broadcast read sends nothing at that tick; an absent or undecodable wanted map means no wanted
// map; an absent TOLVANS_ONLINE is an empty list.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "reloadable_log/repeat.hpp"
#include "rigbridge/main_mcu_comm/main_mcu_comm.hpp"
#include "timing/change_tracker.hpp"
#include "timing/multi_sleep.hpp"

namespace vardel::rigbridge::main_mcu_comm {

using Duration = std::chrono::steady_clock::duration;

inline constexpr Duration kLoadcellTimeout = std::chrono::milliseconds(250);
// A single-precision 0.1 s turned into a duration.
inline constexpr Duration kWeightBroadcastPeriod = std::chrono::nanoseconds(100'000'001);
inline constexpr Duration kOffsetBroadcastPeriod = std::chrono::seconds(5);
inline constexpr Duration kJ1939Period = std::chrono::seconds(5);
inline constexpr Duration kJ1939ResetWait = std::chrono::milliseconds(50);

using LoadcellTimeouts = utils::MultiSleep<12>;

// Stores one reading: online, weight and a re-armed timer for a cell below the count; otherwise a
// warning (none while the count is 0), which follows the repeat rule through `ignored` when given: a
// cell past the count sends a reading every few milliseconds.
void update_local_arrays_from_loadcell(std::size_t index, std::size_t count, std::vector<bool>& online,
                                       std::vector<float>& weights, LoadcellTimeouts& timeouts, float weight,
                                       Duration timeout = kLoadcellTimeout, log::RepeatedLine* ignored = nullptr);

// Spawns the write of LOADCELLS_WEIGHT when a weight changed (plain f32 inequality) and of
// LOADCELLS_ONLINE when the tracker sees a change, each with its own copy. Fails only when the
// runner is gone.
TaskResult update_redis_if_loadcell_values_changed(std::optional<std::vector<float>>& last_weights,
                                                   const std::vector<float>& weights,
                                                   utils::ChangeTracker<std::vector<bool>>& online_tracker,
                                                   const std::vector<bool>& online,
                                                   const parameter_store::ParameterStore& store,
                                                   const DynamicTaskSource& dynamic_tasks);

asio::awaitable<TaskResult> run_loadcell_to_redis(TaskContext context, Route route, Duration timeout);
asio::awaitable<TaskResult> run_broadcast_parameters_can3(TaskContext context, Duration weight_period,
                                                          Duration offset_period);
asio::awaitable<TaskResult> run_j1939_loadcell_sn_to_redis(TaskContext context, Route route, Duration period,
                                                           Duration reset_wait);

// Sends a J1939setAddr for each wanted cell that is known at another address (see the .cpp).
void readdress_loadcells(const McuCommSender& sender, const std::map<std::uint32_t, std::uint8_t>& known,
                         std::string_view wanted);

// The roster's members, with the production durations.
asio::awaitable<TaskResult> loadcell_to_redis(TaskContext context, Route route);
asio::awaitable<TaskResult> broadcast_parameters_can3(TaskContext context);
asio::awaitable<TaskResult> j1939_loadcell_sn_to_redis(TaskContext context, Route route);
asio::awaitable<TaskResult> run_tolvan_readdressing(TaskContext context, Route route);

}  // namespace vardel::rigbridge::main_mcu_comm
