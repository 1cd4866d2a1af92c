#pragma once

// The group table: one row per data-log group, in the order the groups are set up. Each group has
// its file in the log folder, its parameter names (108 in all, none in two groups) and, for three
// groups, the minimum interval between two lines of one name. The values are recorded as opaque
// texts, never decoded.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vardel::samplejournal {

namespace names {
// gps
inline constexpr std::array<std::string_view, 5> kGpsNames = {
    "GPS_LATITUDE", "GPS_LONGITUDE", "GPS_COURSE", "GPS_SPEED", "GPS_TIMESTAMP",
};
// auger
inline constexpr std::array<std::string_view, 24> kAugerNames = {
    "PTO_SPEED",
    "GATE_SENSOR_VOLTAGE",
    "GATE_SENSOR_ERROR",
    "GATE_ANGLE",
    "GATE_POSITION",
    "GATE_MACHINE_STATES",
    "GATE_SUPERVISOR_STATE",
    "GATE_EMERGENCY_SHUT",
    "PIVOT_SENSOR_VOLTAGE",
    "PIVOT_SENSOR_ERROR",
    "PIVOT_ANGLE",
    "PIVOT_POSITION",
    "PIVOT_MACHINE_STATE",
    "SPOUT_ROTATION_SENSOR_VOLTAGE",
    "SPOUT_ROTATION_SENSOR_ERROR",
    "SPOUT_ROTATION_ANGLE",
    "SPOUT_ROTATION_POSITION",
    "SPOUT_TILT_MACHINE_STATE",
    "SPOUT_ROTATION_MACHINE_STATE",
    "FOLD_SENSOR_VOLTAGE",
    "FOLD_SENSOR_ERROR",
    "FOLD_ANGLE",
    "FOLD_POSITION",
    "FOLD_MACHINE_STATE",
};
// joystick
inline constexpr std::array<std::string_view, 16> kJoystickNames = {
    "JOYSTICK_GATE_CLOSE_PRESSED",
    "JOYSTICK_GATE_OPEN_PRESSED",
    "JOYSTICK_PIVOT_UP_PRESSED",
    "JOYSTICK_PIVOT_DOWN_PRESSED",
    "JOYSTICK_PIVOT_UP_DOUBLE_PRESSED",
    "JOYSTICK_PIVOT_DOWN_DOUBLE_PRESSED",
    "JOYSTICK_SPOUT_ROTATION",
    "JOYSTICK_SPOUT_TILT",
    "JOYSTICK_FOLD_PRESSED",
    "JOYSTICK_UNFOLD_PRESSED",
    "JOYSTICK_FOLD_DOUBLE_PRESSED",
    "JOYSTICK_UNFOLD_DOUBLE_PRESSED",
    "JOYSTICK_PHYSICAL_ONLINE",
    "JOYSTICK_VIRTUAL_ONLINE",
    "JOYSTICK_BUS",
    "JOYSTICK_TYPE",
};
// lift
inline constexpr std::array<std::string_view, 0> kLiftNames = {};
// system
inline constexpr std::array<std::string_view, 8> kSystemNames = {
    "TOTAL_CPU_PERCENT", "TOTAL_MEMORY_PERCENT", "LOAD_AVERAGE",    "BATTERY_SUPPLY_VOLTAGE",
    "MCU_HEARTBEAT_OK",  "MCU_TEMPERATURE",      "MPU_TEMPERATURE", "MCU_UNIQUE_ID",
};
// tarp
inline constexpr std::array<std::string_view, 0> kTarpNames = {};
// wheel
inline constexpr std::array<std::string_view, 3> kWheelNames = {
    "WHEEL_SPEED",
    "WHEEL_DIRECTION",
    "STEERLOCK_MACHINE_STATE",
};
// weight
inline constexpr std::array<std::string_view, 19> kWeightNames = {
    "LOADCELLS_ONLINE",
    "LOADCELLS_WEIGHT_TARED",
    "WEIGHT_AXLE",
    "WEIGHT_HITCH",
    "WEIGHT_CART",
    "WEIGHT_EMA",
    "WEIGHT_CHANGE",
    "WEIGHT_DISTRIBUTION",
    "WEIGHT_FSM_STATE",
    "UNLOAD_RATE",
    "UNLOAD_FSM_STATE",
    "SMART_FILTER_WEIGHT",
    "SMART_FILTER_CONFIDENCE",
    "MASTER_TEMPORARY_TARE_POINT",
    "MASTER_SELECTED_UNIT",
    "MASTER_STEP_RESOLUTION",
    "WEIGHT_CALIBRATION_FACTOR",
    "LOADCELLS_OFFSET",
    "LOADCELLS_REVERSAL",
};
// cellular
inline constexpr std::array<std::string_view, 8> kCellularNames = {
    "CELLULAR_CONNECTED", "CELLULAR_BANDWIDTH", "CELLULAR_DATA_USAGE", "CELLULAR_RSRP",
    "CELLULAR_SNR",       "CELLULAR_RSSI",      "CELLULAR_RSRQ",       "CELLULAR_SUMMARY",
};
// hillside
inline constexpr std::array<std::string_view, 25> kHillsideNames = {
    "HSA_FRONT_LEFT_ANGLE",
    "HSA_FRONT_LEFT_POSITION",
    "HSA_FRONT_LEFT_SENSOR_VOLTAGE",
    "HSA_FRONT_LEFT_SENSOR_ERROR",
    "HSA_FRONT_RIGHT_ANGLE",
    "HSA_FRONT_RIGHT_POSITION",
    "HSA_FRONT_RIGHT_SENSOR_VOLTAGE",
    "HSA_FRONT_RIGHT_SENSOR_ERROR",
    "HSA_REAR_LEFT_ANGLE",
    "HSA_REAR_LEFT_POSITION",
    "HSA_REAR_LEFT_SENSOR_VOLTAGE",
    "HSA_REAR_LEFT_SENSOR_ERROR",
    "HSA_REAR_RIGHT_ANGLE",
    "HSA_REAR_RIGHT_POSITION",
    "HSA_REAR_RIGHT_SENSOR_VOLTAGE",
    "HSA_REAR_RIGHT_SENSOR_ERROR",
    "HSA_Y_AXIS_ANGLE",
    "HSA_Y_AXIS_POSITION",
    "HSA_Y_AXIS_SENSOR_VOLTAGE",
    "HSA_Y_AXIS_SENSOR_ERROR",
    "HSA_LEFT_EMA",
    "HSA_RIGHT_EMA",
    "HSA_TOTAL_EMA",
    "HSA_CALCULATED_TILT",
    "HSA_STATE",
};
}  // namespace names

struct GroupRow {
  std::string_view group;
  std::string_view file;
  std::optional<std::chrono::milliseconds> min_interval;  // none: not rate-limited
  std::span<const std::string_view> names;
};

inline constexpr std::size_t kGroupCount = 10;
inline constexpr std::size_t kNameCount = 108;

using std::chrono::milliseconds;
inline constexpr std::array<GroupRow, kGroupCount> GROUPS = {{
    {"gps", "gps.log", std::nullopt, names::kGpsNames},
    {"auger", "auger.log", milliseconds(1000), names::kAugerNames},
    {"joystick", "joystick.log", std::nullopt, names::kJoystickNames},
    {"lift", "lift.log", std::nullopt, names::kLiftNames},
    {"system", "system.log", milliseconds(5000), names::kSystemNames},
    {"tarp", "tarp.log", std::nullopt, names::kTarpNames},
    {"wheel", "wheel.log", std::nullopt, names::kWheelNames},
    {"weight", "weight.log", std::nullopt, names::kWeightNames},
    {"cellular", "cellular.log", std::nullopt, names::kCellularNames},
    {"hillside", "hillside.log", milliseconds(125), names::kHillsideNames},
}};

// The order in which the serving loop asks the groups' watchers, every time: the first group in
// this order with a pair waiting is served (indexes into GROUPS).
inline constexpr std::array<std::size_t, kGroupCount> SERVING_ORDER = {1, 0, 2, 3, 4, 5, 6, 7, 8, 9};

}  // namespace vardel::samplejournal
