#pragma once

// The pure part of the tasks that publish the MCU's status (status_tasks.hpp): the counter rule,
// the gross weight state, which parameters each angle sensor feeds. No I/O here.

#include <cstdint>
#include <optional>

#include "parameter_store/parameter.hpp"
#include "rigbridge/can_messages/messages.hpp"
#include "domain/enums.hpp"

namespace vardel::rigbridge::main_mcu_comm {

// ---- counters ---------------------------------------------------------------------------------

// Keeps a counter equal on both sides, the MCU's and the parameter store's, the higher value
// winning: nothing happens until both sides have reported once; then a side that is behind the
// highest value seen is raised to it. A counter is never lowered.
class CounterSync {
 public:
  struct Action {
    std::optional<std::uint32_t> write;  // set the parameter to this
    std::optional<std::uint32_t> send;   // send this to the MCU
    bool operator==(const Action&) const = default;
  };

  Action on_mcu(std::uint32_t value) noexcept;
  Action on_store(std::uint32_t value) noexcept;

  std::uint32_t highest() const noexcept { return highest_; }

 private:
  bool both_seen() const noexcept { return mcu_seen_ && store_seen_; }

  std::uint32_t highest_ = 0;
  bool mcu_seen_ = false;
  bool store_seen_ = false;
};

// ---- gross weight state -----------------------------------------------------------------------------

// Confident when the processor is configured and its confidence reaches the block level (equal
// counts), BelowConfidence when configured but below it, NotReady otherwise.
utils::GrossWeightState gross_weight_state(utils::WeightProcessorState state, utils::ConfidenceLevel confidence,
                                           utils::ConfidenceLevel block) noexcept;

// ---- angle sensors ----------------------------------------------------------------------------------

// The four parameters of one sensor, in the order they are written.
struct AngleParameters {
  parameter_store::Parameter<std::int32_t> voltage;
  parameter_store::Parameter<bool> error;
  parameter_store::Parameter<float> angle;
  parameter_store::Parameter<float> position;
  bool auger;  // a sensor of the auger: an error-free reading marks the machine as PRO
};

// What every angle-sensor message (and the tilt sensor's) carries.
struct AngleReading {
  std::uint16_t voltage = 0;
  bool error = false;
  float angle = 0.0F;
  float position = 0.0F;
};
// The reading of any angle-sensor or tilt-sensor message; nothing for other messages.
std::optional<AngleReading> angle_reading(const can_messages::Messages& message) noexcept;

// The parameters of a single sensor's message; nothing for the gate messages and for any other
// message.
std::optional<AngleParameters> angle_parameters(can_messages::MessageKind kind) noexcept;

}  // namespace vardel::rigbridge::main_mcu_comm
