/*
 * Decides, without I/O, what the status tasks write and send. CounterSync merges the reports of
 * two sides into one highest value and tells its caller which side to raise; the other functions
 * keep no state. An angle message takes two steps: angle_reading pulls out the four common fields,
 * and angle_parameters tells from the kind where they go. The gate messages give a reading but no
 * parameters, so the caller must place those itself.
 */
#include "rigbridge/main_mcu_comm/status_logic.hpp"

namespace vardel::rigbridge::main_mcu_comm {

namespace params = parameter_store::params;
using can_messages::MessageKind;

// With both sides seen and a highest value of 100, a report of 120 asks for a store write of 120,
// a report of 80 asks to send 100 back, and a report of 100 asks for nothing.
CounterSync::Action CounterSync::on_mcu(std::uint32_t value) noexcept {
  // Set before the tests, so the report that completes the pair already acts: store 100 first,
  // then MCU 80, sends 100 at once.
  mcu_seen_ = true;
  if (value > highest_) {
    highest_ = value;
    if (both_seen()) return {.write = value, .send = std::nullopt};
  } else if (both_seen() && highest_ > value) {
    return {.write = std::nullopt, .send = highest_};
  }
  return {};
}

// The mirror of on_mcu. A write it asks for comes back through the store's watch equal to
// highest_, and an equal value gives an empty action, so the exchange settles.
CounterSync::Action CounterSync::on_store(std::uint32_t value) noexcept {
  store_seen_ = true;
  if (value > highest_) {
    highest_ = value;
    if (both_seen()) return {.write = std::nullopt, .send = value};
  } else if (both_seen() && highest_ > value) {
    return {.write = highest_, .send = std::nullopt};
  }
  return {};
}

utils::GrossWeightState gross_weight_state(utils::WeightProcessorState state, utils::ConfidenceLevel confidence,
                                           utils::ConfidenceLevel block) noexcept {
  // The state is decided first, so a high confidence cannot give Confident while the filter is not
  // configured.
  if (state != utils::WeightProcessorState::SmartFilterConfigured) return utils::GrossWeightState::NotReady;
  return utils::above(confidence, block) ? utils::GrossWeightState::Confident
                                         : utils::GrossWeightState::BelowConfidence;
}

namespace {

template <class R>
AngleReading reading_of(const R& r) noexcept {
  return AngleReading{.voltage = r.voltage, .error = r.error, .angle = r.absolute_angle, .position = r.position};
}

// A fold over the comma operator tests every kind in the list. A message has one kind, so at most
// one test assigns, and without a match the result stays empty.
template <MessageKind... Kinds>
std::optional<AngleReading> first_reading(const can_messages::Messages& m) noexcept {
  std::optional<AngleReading> out;
  ((m.is<Kinds>() ? void(out = reading_of(*m.get_if<Kinds>())) : void()), ...);
  return out;
}

}  // namespace

std::optional<AngleReading> angle_reading(const can_messages::Messages& message) noexcept {
  return first_reading<MessageKind::AngleSensorFold, MessageKind::AngleSensorGate1, MessageKind::AngleSensorGate2,
                       MessageKind::AngleSensorPivot, MessageKind::AngleSensorSpoutRotate,
                       MessageKind::AngleSensorHillsideFrontLeft, MessageKind::AngleSensorHillsideFrontRight,
                       MessageKind::AngleSensorHillsideRearLeft, MessageKind::AngleSensorHillsideRearRight,
                       MessageKind::TiltSensorHillsideAssist>(message);
}

std::optional<AngleParameters> angle_parameters(MessageKind kind) noexcept {
  switch (kind) {
    case MessageKind::AngleSensorFold:
      return AngleParameters{params::FOLD_SENSOR_VOLTAGE, params::FOLD_SENSOR_ERROR, params::FOLD_ANGLE,
                             params::FOLD_POSITION, true};
    case MessageKind::AngleSensorPivot:
      return AngleParameters{params::PIVOT_SENSOR_VOLTAGE, params::PIVOT_SENSOR_ERROR, params::PIVOT_ANGLE,
                             params::PIVOT_POSITION, true};
    case MessageKind::AngleSensorSpoutRotate:
      return AngleParameters{params::SPOUT_ROTATION_SENSOR_VOLTAGE, params::SPOUT_ROTATION_SENSOR_ERROR,
                             params::SPOUT_ROTATION_ANGLE, params::SPOUT_ROTATION_POSITION, true};
    // The last field is false for the hillside sensors: their error-free readings must not mark
    // the machine as PRO.
    case MessageKind::AngleSensorHillsideFrontLeft:
      return AngleParameters{params::HSA_FRONT_LEFT_SENSOR_VOLTAGE, params::HSA_FRONT_LEFT_SENSOR_ERROR,
                             params::HSA_FRONT_LEFT_ANGLE, params::HSA_FRONT_LEFT_POSITION, false};
    case MessageKind::AngleSensorHillsideFrontRight:
      return AngleParameters{params::HSA_FRONT_RIGHT_SENSOR_VOLTAGE, params::HSA_FRONT_RIGHT_SENSOR_ERROR,
                             params::HSA_FRONT_RIGHT_ANGLE, params::HSA_FRONT_RIGHT_POSITION, false};
    case MessageKind::AngleSensorHillsideRearLeft:
      return AngleParameters{params::HSA_REAR_LEFT_SENSOR_VOLTAGE, params::HSA_REAR_LEFT_SENSOR_ERROR,
                             params::HSA_REAR_LEFT_ANGLE, params::HSA_REAR_LEFT_POSITION, false};
    case MessageKind::AngleSensorHillsideRearRight:
      return AngleParameters{params::HSA_REAR_RIGHT_SENSOR_VOLTAGE, params::HSA_REAR_RIGHT_SENSOR_ERROR,
                             params::HSA_REAR_RIGHT_ANGLE, params::HSA_REAR_RIGHT_POSITION, false};
    case MessageKind::TiltSensorHillsideAssist:
      return AngleParameters{params::HSA_Y_AXIS_SENSOR_VOLTAGE, params::HSA_Y_AXIS_SENSOR_ERROR,
                             params::HSA_Y_AXIS_ANGLE, params::HSA_Y_AXIS_POSITION, false};
    // The gate kinds end here too: their parameters are lists and do not fit AngleParameters.
    default:
      return std::nullopt;
  }
}

}  // namespace vardel::rigbridge::main_mcu_comm
