#pragma once

// The weight processor's computation, without I/O: events and ticks in, the values to write out.
// The async task (processor.hpp) reads the parameters into ProcessorInputs, calls these, and writes
// ProcessorOutputs back; the replay runner does the same over an in-memory copy of the parameters.
//
//   WeightProcessorSupervisor sup;
//   SmartFilter filter;
//   sup.apply(inputs);              // what get_local_parameters read
//   sup.tick(filter);               // by state: nothing, configure, or filter and calculate
//   write(sup.outputs());           // what set_local_parameters writes

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/enums.hpp"
#include "weight/filters.hpp"
#include "weight/hsm.hpp"

namespace vardel::weight {

inline constexpr std::string_view kProcessorTarget = "weight::processor";
// Cart weights gathered while configuring; their median seeds the filter.
inline constexpr std::size_t kPrefilterSamples = 9;
// WEIGHT_CALIBRATION → volume: kilograms to pounds.
inline constexpr float kPoundsPerKilogram = 2.2046226f;

// ---- SmartFilterMachine -----------------------------------------------------------------------------

struct SmartFilterChart {
  enum class State : std::uint8_t { LoadCellsOffline, SmartFilterConfiguring, SmartFilterConfigured };
  enum class Superstate : std::uint8_t { LoadCellsOnline };
  enum class Event : std::uint8_t { Online, Offline, Configured, Reconfigure };
  struct Storage {};

  static constexpr std::array<HsmRow<SmartFilterChart>, 4> kRows{{
      {State::LoadCellsOffline, Event::Online, State::SmartFilterConfiguring},
      {State::SmartFilterConfiguring, Event::Configured, State::SmartFilterConfigured},
      {State::SmartFilterConfigured, Event::Reconfigure, State::SmartFilterConfiguring},
      {Superstate::LoadCellsOnline, Event::Offline, State::LoadCellsOffline},
  }};

  static std::optional<Superstate> parent(const HsmNode<SmartFilterChart>& node) noexcept;
  static std::string_view name(State s) noexcept;
  static std::string_view name(Superstate s) noexcept;
  static std::string_view name(Event e) noexcept;
  // TRACE "dispatched {} to {}" and INFO "transitioned: {} -> {}".
  static void on_dispatch(Event e, const HsmNode<SmartFilterChart>& node);
  static void on_transition(State from, State to);
};

class SmartFilterMachine : public Hsm<SmartFilterChart> {
 public:
  using Hsm::Event;
  using Hsm::State;
  SmartFilterMachine() : Hsm(State::LoadCellsOffline) {}
  // The shared enumeration value published as WEIGHT_FSM_STATE.
  utils::WeightProcessorState processor_state() const noexcept;
};

// ---- inputs and outputs -------------------------------------------------------------------------------

// Everything a tick reads (the parameters of the same meaning).
struct ProcessorInputs {
  std::int32_t loadcell_count = 0;
  std::vector<bool> loadcells_online;
  std::vector<float> loadcells_weight;
  std::vector<float> loadcells_weight_tared;
  std::vector<bool> loadcells_reversal;
  std::vector<float> loadcells_offset;
  float weight_cart = 0.0f;
  float weight_axle = 0.0f;
  float weight_hitch = 0.0f;
  float weight_ema_alpha = 0.0f;
  float calibration_factor = 0.0f;
  float calibration_cart = 0.0f;
  float calibration_scale = 0.0f;
  float overload_threshold_rear = 0.0f;
  float overload_threshold_front = 0.0f;
  float active_crop_density = 0.0f;  // ACTIVE_CROP: only its density is used
  std::int32_t loadcell_hitch_position = 0;

  bool operator==(const ProcessorInputs&) const = default;
};

// Everything a tick writes.
struct ProcessorOutputs {
  std::vector<float> loadcells_weight_tared;
  utils::WeightProcessorState state = utils::WeightProcessorState::LoadCellsOffline;
  float weight_cart = 0.0f;
  float weight_axle = 0.0f;
  float weight_hitch = 0.0f;
  float weight_ema = 0.0f;
  float weight_ema_alpha = 0.0f;
  // WEIGHT_EMA_ALPHA is written back only when this tick clamped it (a user's write made between the
  // tick's read and its write is otherwise kept).
  bool weight_ema_alpha_clamped = false;
  float weight_ema_volume = 0.0f;
  float smart_filter_weight = 0.0f;
  float smart_filter_noise = 0.0f;
  float smart_filter_noise_lower = 0.0f;
  float smart_filter_noise_upper = 0.0f;
  utils::ConfidenceLevel smart_filter_confidence = utils::ConfidenceLevel::None;
  float unload_rate = 0.0f;
  utils::WeightDistribution weight_distribution = utils::WeightDistribution::Unknown;

  bool operator==(const ProcessorOutputs&) const = default;
};

// ---- the supervisor ------------------------------------------------------------------------------------

class WeightProcessorSupervisor {
 public:
  // Inputs (as last read)
  std::vector<bool> loadcells_online;
  std::vector<float> loadcells_weight;
  std::vector<float> loadcells_weight_tared;
  std::vector<bool> loadcells_reversal;
  std::vector<float> loadcells_offset;
  std::vector<float> prefilter;
  float active_crop_density = 0.0f;
  utils::ConfidenceLevel smart_filter_confidence = utils::ConfidenceLevel::None;
  std::int32_t loadcell_count = 0;
  float weight_cart = 0.0f;
  float weight_axle = 0.0f;
  float weight_hitch = 0.0f;
  float weight_ema = 0.0f;
  float weight_ema_alpha = 0.0f;
  float weight_ema_volume = 0.0f;
  float calibration_factor = 0.0f;
  float calibration_cart = 0.0f;
  float calibration_scale = 0.0f;
  float overload_threshold_rear = 0.0f;
  float overload_threshold_front = 0.0f;
  float smart_filter_weight = 0.0f;
  float smart_filter_noise = 0.0f;
  float smart_filter_noise_lower = 0.0f;
  float smart_filter_noise_upper = 0.0f;
  float unload_rate = 0.0f;
  std::int32_t loadcell_hitch_position = 0;
  SmartFilterMachine state_machine;
  utils::WeightDistribution weight_distribution = utils::WeightDistribution::Unknown;

  // ---- reads and writes
  ProcessorInputs inputs() const;
  // Takes what get_local_parameters read; warns about list lengths other than loadcell_count.
  void apply(const ProcessorInputs& in);
  ProcessorOutputs outputs() const;

  // ---- events
  // A new LOADCELLS_ONLINE value: Online or Offline (the list is not kept).
  void on_loadcells_online(const std::vector<bool>& online);
  bool monitor_loadcells(const std::vector<bool>& online) const;

  // Tare, steps before the writes: preload the filter with 0, zero the averages. Returns the new
  // LOADCELLS_OFFSET (the raw weights of the last read).
  std::vector<float> tare_begin(SmartFilter& filter);
  // Tare, after the writes: Reconfigure, drop samples gathered under the old offsets, INFO.
  void tare_finish();
  // Calibration with WEIGHT_CALIBRATION_CART and WEIGHT_CALIBRATION_SCALE as just read; returns the
  // new factor to write.
  float calibrate_begin(float cart, float scale);
  void calibrate_finish();

  // ---- the tick (after apply)
  void tick(SmartFilter& filter);

  // ---- calculations
  void calculate_adjusted_weight();
  void calculate_cart_weight();
  void calculate_ema_weight();
  void calculate_ema_volume();
  void calculate_calibration_factor();
  void calculate_weight_distribution();

  // Median of nine by the IEEE total order of floats (−NaN first, +NaN last, −0 before +0).
  static float total_order_median(std::vector<float> samples);

 private:
  void reconfigure();
  // A tick whose cart weight is not finite steps neither the filter nor the average.
  bool skip_non_finite(float cart, std::string_view what);

  bool ema_alpha_clamped_ = false;
  bool non_finite_run_ = false;
};

// The length check of a list read each tick (WARN "{} contains {} elements, expected {}", target
// "parameter_store"); the list is used as it is.
void warn_list_length(std::string_view name, std::size_t actual, std::int32_t expected);

}  // namespace vardel::weight
