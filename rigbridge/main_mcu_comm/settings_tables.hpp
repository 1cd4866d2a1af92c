#pragma once

// The settings that travel from the parameter store to the MCU: one table per settings task, each
// row a parameter and the MCU parameter id it goes under, in the order the task creates its
// watches. The parameter's type fixes the message:
//
//   bool           Parameter8        1 or 0
//   f32            Parameter32       the IEEE 754 bits, unchanged (NaN too)
//   i32            Parameter32       the two's-complement bits
//   enumeration    Parameter32       its code, zero-extended
//   list of f32    ParameterList32   one per entry, as f32, index from 0
//   list of bool   ParameterList8    one per entry, as bool, index from 0
//
// Also the reader of the virtual joystick's JSON text. Pure: no event loop here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "parameter_store/parameter.hpp"
#include "rigbridge/can_messages/messages.hpp"
#include "domain/enums.hpp"
#include "formats/json.hpp"

namespace vardel::rigbridge::main_mcu_comm {

using McuParameterId = can_messages::MicrocontrollerParameterId;

// The parameter types a settings table can hold.
using SettingParameter =
    std::variant<parameter_store::Parameter<bool>, parameter_store::Parameter<float>,
                 parameter_store::Parameter<std::int32_t>, parameter_store::Parameter<utils::LoadcellType>,
                 parameter_store::Parameter<utils::SteerlockRequestedState>,
                 parameter_store::Parameter<std::vector<float>>, parameter_store::Parameter<std::vector<bool>>>;

// A value read from one of them, as the MCU takes it (an enumeration by its code).
using SettingValue = std::variant<bool, float, std::int32_t, std::uint32_t, std::vector<float>, std::vector<bool>>;

struct SettingRow {
  SettingParameter parameter;
  McuParameterId id;

  std::string_view name() const noexcept {
    return std::visit([](const auto& p) { return p.name(); }, parameter);
  }
};

// A list index is one byte on the wire.
inline constexpr std::size_t kMaxListEntries = 256;

struct EncodedSetting {
  std::vector<can_messages::Messages> messages;  // in sending order
  std::size_t list_length = 0;                   // entries in the list value (0 for a single value)
  bool truncated() const noexcept { return list_length > kMaxListEntries; }
};

// The message(s) for one value: one for a single value, one per list entry up to kMaxListEntries
// (the entries beyond cannot be addressed and are left out).
EncodedSetting encode_setting(McuParameterId id, const SettingValue& value);

// The MCU parameter id of a parameter message of any of the four kinds; nothing for another message.
std::optional<McuParameterId> parameter_id_of(const can_messages::Messages& message) noexcept;

// ---- the tables ------------------------------------------------------------------------------------

namespace settings_tables {

namespace detail {
namespace p = parameter_store::params;
using Id = McuParameterId;
template <class T>
constexpr SettingRow row(parameter_store::Parameter<T> parameter, Id id) {
  return SettingRow{SettingParameter(parameter), id};
}
}  // namespace detail

using detail::Id;
using detail::row;
namespace p = detail::p;

inline constexpr std::array kFold{
    row(p::FOLD_ANGLE_MIN, Id::FoldAngleMin),
    row(p::FOLD_ANGLE_MAX, Id::FoldAngleMax),
    row(p::FOLD_ANGLE_REVERSE, Id::FoldAngleReverse),
    row(p::FOLD_MOVEMENT_TIMEOUT, Id::FoldMovementTimeout),
    row(p::FOLD_MOVEMENT_THRESHOLD, Id::FoldMovementThreshold),
    row(p::FOLD_FOLD_SEAL_BUFFER, Id::FoldFoldSealBuffer),
    row(p::FOLD_UNFOLD_SEAL_BUFFER, Id::FoldUnfoldSealBuffer),
    row(p::FOLD_FOLD_SEAL_DUTY_CYCLE, Id::FoldFoldSealDutyCycle),
    row(p::FOLD_UNFOLD_SEAL_DUTY_CYCLE, Id::FoldUnfoldSealDutyCycle),
    row(p::FOLD_SLOWDOWN_REGION, Id::FoldSlowdownRegion),
    row(p::FOLD_SLOWDOWN_DUTY_MIN, Id::FoldSlowdownDutyMin),
    row(p::FOLD_MAX_DUTY_CYCLE, Id::FoldMaxDutyCycle),
    row(p::FOLD_LIMP_DUTY_CYCLE, Id::FoldLimpDutyCycle),
    row(p::FOLD_UNFOLD_THRESHOLD, Id::FoldUnfoldThreshold),
};

inline constexpr std::array kPivot{
    row(p::PIVOT_ANGLE_MAX, Id::PivotAngleMax),
    row(p::PIVOT_ANGLE_MIN, Id::PivotAngleMin),
    row(p::PIVOT_ANGLE_REVERSE, Id::PivotAngleReverse),
    row(p::PIVOT_HOME, Id::PivotHome),
    row(p::PIVOT_HOME_TOLERANCE, Id::PivotHomeTolerance),
    row(p::PIVOT_LOWER_LIMIT, Id::PivotLowerLimit),
    row(p::PIVOT_MAX_DUTY_CYCLE, Id::PivotMaxDutyCycle),
    row(p::PIVOT_MOVEMENT_THRESHOLD, Id::PivotMovementThreshold),
    row(p::PIVOT_MOVEMENT_TIMEOUT, Id::PivotMovementTimeout),
};

// SPOUT_TILT_ANGLE_MAX and the tilt's home buffer, home tolerance and movement threshold are not
// sent: the MCU knows their ids, but the front end's values for them are not meant for it.
inline constexpr std::array kSpout{
    row(p::SPOUT_ROTATION_ANGLE_MIN, Id::SpoutRotationAngleMin),
    row(p::SPOUT_ROTATION_ANGLE_MAX, Id::SpoutRotationAngleMax),
    row(p::SPOUT_ROTATION_ANGLE_HOME, Id::SpoutRotationAngleHome),
    row(p::SPOUT_ROTATION_ANGLE_REVERSE, Id::SpoutRotationAngleReverse),
    row(p::SPOUT_ROTATION_HOME_TOLERANCE, Id::SpoutRotationHomeTolerance),
    row(p::SPOUT_ROTATION_HOME_BUFFER, Id::SpoutRotationHomeBuffer),
    row(p::SPOUT_ROTATION_MOVEMENT_TIMEOUT, Id::SpoutRotationMovementTimeout),
    row(p::SPOUT_ROTATION_MOVEMENT_THRESHOLD, Id::SpoutRotationMovementThreshold),
    row(p::SPOUT_ROTATION_ACTIVE_FOLD_POSITION, Id::SpoutRotationActiveFoldPosition),
    row(p::SPOUT_ROTATION_MAX_DUTY_CYCLE, Id::SpoutRotationMaxDutyCycle),
    row(p::SPOUT_ROTATION_HOME_DUTY_CYCLE, Id::SpoutRotationHomeDutyCycle),
    row(p::SPOUT_TILT_ANGLE_MIN, Id::SpoutTiltAngleMin),
    row(p::SPOUT_TILT_MAX_DUTY_CYCLE, Id::SpoutTiltMaxDutyCycle),
};

inline constexpr std::array kAutoControls{
    row(p::AUTO_CONTROLS_ENABLED, Id::AutoControlsEnabled),
    row(p::AUTO_PIVOT_UP_BEFORE_UNFOLD, Id::AutoPivotUpBeforeUnfold),
    row(p::AUTO_PIVOT_HOME_AFTER_FOLD, Id::AutoPivotHomeAfterFold),
};

// The speed threshold is in this table and in kGateProductSpecific: each write reaches the MCU twice.
inline constexpr std::array kAutoControlsProductSpecific{
    row(p::AUTO_GATE_CLOSE_FOR_SPEED, Id::AutoGateCloseForSpeed),
    row(p::AUTO_GATE_CLOSE_SPEED_THRESHOLD, Id::AutoGateCloseSpeedThreshold),
};

inline constexpr std::array kJoystick{
    row(p::JOYSTICK_TIMEOUT_PERIOD, Id::JoystickTimeoutPeriod),
    row(p::JOYSTICK_DEADZONE, Id::JoystickDeadzone),
    row(p::JOYSTICK_DOUBLE_PRESSED_INTERVAL, Id::JoystickDoublePressedInterval),
    row(p::JOYSTICK_INACTIVITY_TIMEOUT, Id::JoystickInactivityTimeout),
};

// HSA_ENABLED stays with the controller: the MCU is not told.
inline constexpr std::array kHillsideAssist{
    row(p::HSA_EMA_ALPHA, Id::HsaEmaAlpha),
    row(p::HSA_FRONT_LEFT_ANGLE_MIN, Id::HsaFrontLeftAngleMin),
    row(p::HSA_FRONT_LEFT_ANGLE_MAX, Id::HsaFrontLeftAngleMax),
    row(p::HSA_FRONT_LEFT_ANGLE_REVERSE, Id::HsaFrontLeftAngleReverse),
    row(p::HSA_FRONT_RIGHT_ANGLE_MIN, Id::HsaFrontRightAngleMin),
    row(p::HSA_FRONT_RIGHT_ANGLE_MAX, Id::HsaFrontRightAngleMax),
    row(p::HSA_FRONT_RIGHT_ANGLE_REVERSE, Id::HsaFrontRightAngleReverse),
    row(p::HSA_REAR_LEFT_ANGLE_MIN, Id::HsaRearLeftAngleMin),
    row(p::HSA_REAR_LEFT_ANGLE_MAX, Id::HsaRearLeftAngleMax),
    row(p::HSA_REAR_LEFT_ANGLE_REVERSE, Id::HsaRearLeftAngleReverse),
    row(p::HSA_REAR_RIGHT_ANGLE_MIN, Id::HsaRearRightAngleMin),
    row(p::HSA_REAR_RIGHT_ANGLE_MAX, Id::HsaRearRightAngleMax),
    row(p::HSA_REAR_RIGHT_ANGLE_REVERSE, Id::HsaRearRightAngleReverse),
    row(p::HSA_Y_AXIS_ANGLE_MIN, Id::HsaYAxisAngleMin),
    row(p::HSA_Y_AXIS_ANGLE_MAX, Id::HsaYAxisAngleMax),
    row(p::HSA_Y_AXIS_ANGLE_REVERSE, Id::HsaYAxisAngleReverse),
};

inline constexpr std::array kSteerlock{
    row(p::STEERLOCK_HIGH_SPEED_THRESHOLD, Id::SteerlockHighSpeedThreshold),
    row(p::STEERLOCK_REQUESTED_MODE, Id::SteerlockRequestedMode),
};

inline constexpr std::array kWheelSpeed{
    row(p::WHEEL_RADIUS, Id::WheelRadius),
    row(p::WHEEL_PULSES_PER_REVOLUTION, Id::WheelPulsesPerRevolution),
    row(p::WHEEL_EMA_ALPHA, Id::WheelEmaAlpha),
    row(p::WHEEL_DIRECTION_REVERSE, Id::WheelDirectionReverse),
};

inline constexpr std::array kPto{
    row(p::PTO_PULSES_PER_REVOLUTION, Id::PtoPulsesPerRevolution),
    row(p::PTO_TURN_OFF_SPEED, Id::PtoTurnOffSpeed),
    row(p::PTO_TURN_ON_SPEED, Id::PtoTurnOnSpeed),
    row(p::PTO_EMA_ALPHA, Id::PtoEmaAlpha),
};

inline constexpr std::array kLoadSense{
    row(p::LOAD_SENSE_TIMEOUT, Id::LoadSenseTimeout),
    row(p::LOAD_SENSE_PWM_THRESHOLD, Id::LoadSensePwmThreshold),
};

inline constexpr std::array kLoadcellType{
    row(p::LOADCELL_TYPE, Id::LoadcellType),
};

// In seconds, as stored: the MCU takes the same unit.
inline constexpr std::array kSysSampleInterval{
    row(p::SYS_SENSORS_SAMPLE_INTERVAL, Id::SysSensorsSampleInterval),
};

// GATE_CLOSE_OVERRIDE_DUTY is written by the unload detection; every write of it goes on too.
inline constexpr std::array kGate{
    row(p::GATE_ANGLE_MIN, Id::GateAngleMin),
    row(p::GATE_ANGLE_MAX, Id::GateAngleMax),
    row(p::GATE_ANGLE_REVERSE, Id::GateAngleReverse),
    row(p::GATE_OPEN_LIMIT, Id::GateOpenLimit),
    row(p::GATE_MOVEMENT_TIMEOUT, Id::GateMovementTimeout),
    row(p::GATE_MOVEMENT_THRESHOLD, Id::GateMovementThreshold),
    row(p::AUTO_GATE_CLOSE_FOR_VIRTUAL_CONTROL_END, Id::AutoGateCloseForVirtualControlEnd),
    row(p::GATE_CLOSE_OVERRIDE_DUTY, Id::GateCloseOverrideDuty),
};

inline constexpr std::array kGateProductSpecific{
    row(p::GATE_OPEN_MAX_DUTY_CYCLE, Id::GateOpenMaxDutyCycle),
    row(p::GATE_CLOSE_MAX_DUTY_CYCLE, Id::GateCloseMaxDutyCycle),
    row(p::AUTO_GATE_CLOSE_SPEED_THRESHOLD, Id::AutoGateCloseSpeedThreshold),
};

}  // namespace settings_tables

// Every settings task that runs a table, by its switch name.
struct SettingsTable {
  std::string_view task;
  std::span<const SettingRow> rows;
};
inline constexpr std::array<SettingsTable, 15> kSettingsTables{{
    {"fold_config_to_mcu", settings_tables::kFold},
    {"pivot_config_to_mcu", settings_tables::kPivot},
    {"spout_config_to_mcu", settings_tables::kSpout},
    {"auto_controls_config_to_mcu", settings_tables::kAutoControls},
    {"auto_controls_config_to_mcu_product_specific", settings_tables::kAutoControlsProductSpecific},
    {"joystick_config_to_mcu", settings_tables::kJoystick},
    {"hillside_assist_config_to_mcu", settings_tables::kHillsideAssist},
    {"steerlock_config_to_mcu", settings_tables::kSteerlock},
    {"wheel_speed_config_to_mcu", settings_tables::kWheelSpeed},
    {"pto_config_to_mcu", settings_tables::kPto},
    {"load_sense_config_to_mcu", settings_tables::kLoadSense},
    {"loadcell_type_to_mcu", settings_tables::kLoadcellType},
    {"sys_sample_interval_to_mcu", settings_tables::kSysSampleInterval},
    {"gate_config_to_mcu", settings_tables::kGate},
    {"gate_config_to_mcu_product_specific", settings_tables::kGateProductSpecific},
}};

// ---- the virtual joystick ------------------------------------------------------------------------

inline constexpr std::size_t kJoystickVirtualFields = 24;

// The front end's JOYSTICK_VIRTUAL_COMMAND text as a JoystickVirtual record: one JSON value, either
// an object with all 24 members (others ignored; a member twice is an error) or an array of exactly
// 24 values in field order; booleans strictly true/false, the two axes integers in i16 range.
std::expected<can_messages::JoystickVirtual, utils::JsonError> read_joystick_virtual(std::string_view text);

}  // namespace vardel::rigbridge::main_mcu_comm
