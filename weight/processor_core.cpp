/*
 * Turns raw load-cell readings into axle, hitch and cart weights, a running average, a volume and
 * a load distribution. A caller copies the stored parameters in with apply, calls tick, and takes
 * the results from outputs. What a tick does depends on the state machine, which load-cell events,
 * tare, calibration and the tick itself move along. The cart weight is both input and output: the
 * smart filter steps on the value the caller fed back from the previous tick. The prefilter, the
 * average and the filter readings are not part of the inputs, so they live in the supervisor from
 * tick to tick.
 */
#include "weight/processor_core.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/ranges.h>

#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::weight {

using utils::WeightDistribution;
using utils::WeightProcessorState;
using FilterEvent = SmartFilterChart::Event;
using FilterState = SmartFilterChart::State;

// ---- SmartFilterMachine -----------------------------------------------------------------------------

std::optional<SmartFilterChart::Superstate> SmartFilterChart::parent(const HsmNode<SmartFilterChart>& node) noexcept {
  // The two online states share LoadCellsOnline as parent, so a single Offline row in kRows covers
  // both. LoadCellsOffline and the superstate itself have no parent.
  if (const auto* state = std::get_if<FilterState>(&node)) {
    if (*state != FilterState::LoadCellsOffline) return Superstate::LoadCellsOnline;
  }
  return std::nullopt;
}

std::string_view SmartFilterChart::name(FilterState s) noexcept {
  switch (s) {
    case FilterState::LoadCellsOffline:
      return "LoadCellsOffline";
    case FilterState::SmartFilterConfiguring:
      return "SmartFilterConfiguring";
    case FilterState::SmartFilterConfigured:
      return "SmartFilterConfigured";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "LoadCellsOffline";
}

std::string_view SmartFilterChart::name(Superstate) noexcept { return "LoadCellsOnline"; }

std::string_view SmartFilterChart::name(FilterEvent e) noexcept {
  switch (e) {
    case FilterEvent::Online:
      return "Online";
    case FilterEvent::Offline:
      return "Offline";
    case FilterEvent::Configured:
      return "Configured";
    case FilterEvent::Reconfigure:
      return "Reconfigure";
  }
  return "Online";
}

void SmartFilterChart::on_dispatch(FilterEvent e, const HsmNode<SmartFilterChart>& node) {
  LOG_TRACE(kProcessorTarget, "dispatched {} to {}", name(e), hsm_node_name<SmartFilterChart>(node));
}

void SmartFilterChart::on_transition(FilterState from, FilterState to) {
  // An event: each edge written, however often it came at start-up; cells flapping online and
  // offline within seconds are counted by the repeat rule.
  LOG_INFO(kProcessorTarget, "transitioned: {} -> {}", name(from), name(to));
}

// Maps state by state, so the shared enumeration may order or number its values differently from
// State.
WeightProcessorState SmartFilterMachine::processor_state() const noexcept {
  switch (state()) {
    case FilterState::LoadCellsOffline:
      return WeightProcessorState::LoadCellsOffline;
    case FilterState::SmartFilterConfiguring:
      return WeightProcessorState::SmartFilterConfiguring;
    case FilterState::SmartFilterConfigured:
      return WeightProcessorState::SmartFilterConfigured;
  }
  return WeightProcessorState::LoadCellsOffline;
}

// ---- reads and writes ----------------------------------------------------------------------------------

void warn_list_length(std::string_view name, std::size_t actual, std::int32_t expected) {
  // A negative count is taken as 0; the bare cast would turn -1 into a huge expected length. With
  // count -1 an empty list therefore passes without a warning.
  const std::size_t want = expected < 0 ? 0 : static_cast<std::size_t>(expected);
  if (actual != want) {
    LOG_WARN("parameter_store", "{} contains {} elements, expected {}", name, actual, want);
  }
}

// Lists the same fields as apply, in the other direction. Designated initializers must follow the
// declaration order in ProcessorInputs, so a new field goes in the matching place here and into
// apply as well.
ProcessorInputs WeightProcessorSupervisor::inputs() const {
  return ProcessorInputs{
      .loadcell_count = loadcell_count,
      .loadcells_online = loadcells_online,
      .loadcells_weight = loadcells_weight,
      .loadcells_weight_tared = loadcells_weight_tared,
      .loadcells_reversal = loadcells_reversal,
      .loadcells_offset = loadcells_offset,
      .weight_cart = weight_cart,
      .weight_axle = weight_axle,
      .weight_hitch = weight_hitch,
      .weight_ema_alpha = weight_ema_alpha,
      .calibration_factor = calibration_factor,
      .calibration_cart = calibration_cart,
      .calibration_scale = calibration_scale,
      .overload_threshold_rear = overload_threshold_rear,
      .overload_threshold_front = overload_threshold_front,
      .active_crop_density = active_crop_density,
      .loadcell_hitch_position = loadcell_hitch_position,
  };
}

void WeightProcessorSupervisor::apply(const ProcessorInputs& in) {
  loadcell_count = in.loadcell_count;
  loadcells_online = in.loadcells_online;
  loadcells_weight = in.loadcells_weight;
  loadcells_weight_tared = in.loadcells_weight_tared;
  loadcells_reversal = in.loadcells_reversal;
  loadcells_offset = in.loadcells_offset;
  weight_cart = in.weight_cart;
  weight_axle = in.weight_axle;
  weight_hitch = in.weight_hitch;
  weight_ema_alpha = in.weight_ema_alpha;
  calibration_factor = in.calibration_factor;
  calibration_cart = in.calibration_cart;
  calibration_scale = in.calibration_scale;
  overload_threshold_rear = in.overload_threshold_rear;
  overload_threshold_front = in.overload_threshold_front;
  active_crop_density = in.active_crop_density;
  loadcell_hitch_position = in.loadcell_hitch_position;
  // Checked after the copies, so that each list is measured against the count that came with it. A
  // list of the wrong length is still kept; calculate_adjusted_weight copes by stopping at the
  // shortest one.
  warn_list_length("LOADCELLS_ONLINE", loadcells_online.size(), loadcell_count);
  warn_list_length("LOADCELLS_WEIGHT", loadcells_weight.size(), loadcell_count);
  warn_list_length("LOADCELLS_WEIGHT_TARED", loadcells_weight_tared.size(), loadcell_count);
  warn_list_length("LOADCELLS_REVERSAL", loadcells_reversal.size(), loadcell_count);
  warn_list_length("LOADCELLS_OFFSET", loadcells_offset.size(), loadcell_count);
}

// The state is taken from the machine at the time of the call, so the tick that gathers the last
// configuration sample already reports SmartFilterConfigured.
ProcessorOutputs WeightProcessorSupervisor::outputs() const {
  return ProcessorOutputs{
      .loadcells_weight_tared = loadcells_weight_tared,
      .state = state_machine.processor_state(),
      .weight_cart = weight_cart,
      .weight_axle = weight_axle,
      .weight_hitch = weight_hitch,
      .weight_ema = weight_ema,
      .weight_ema_alpha = weight_ema_alpha,
      .weight_ema_alpha_clamped = ema_alpha_clamped_,
      .weight_ema_volume = weight_ema_volume,
      .smart_filter_weight = smart_filter_weight,
      .smart_filter_noise = smart_filter_noise,
      .smart_filter_noise_lower = smart_filter_noise_lower,
      .smart_filter_noise_upper = smart_filter_noise_upper,
      .smart_filter_confidence = smart_filter_confidence,
      .unload_rate = unload_rate,
      .weight_distribution = weight_distribution,
  };
}

// ---- events ---------------------------------------------------------------------------------------------

bool WeightProcessorSupervisor::monitor_loadcells(const std::vector<bool>& online) const {
  // Without this a count of 0 would check an empty range, for which all_of is true, and report
  // cells online that do not exist. It also keeps a negative count out of the cast below.
  if (loadcell_count < 1) return false;
  // Only the first loadcell_count flags count; a shorter list is not offline for the missing ones.
  const std::size_t n = std::min(online.size(), static_cast<std::size_t>(loadcell_count));
  // With count 4, the flags 1,1,1,1,0 give true because the fifth is not looked at, and 1,1 also
  // gives true.
  const bool all =
      std::all_of(online.begin(), online.begin() + static_cast<std::ptrdiff_t>(n), [](bool b) { return b; });
  LOG_TRACE(kProcessorTarget, "Load cells {}", all ? "online" : "offline");
  return all;
}

void WeightProcessorSupervisor::on_loadcells_online(const std::vector<bool>& online) {
  LOG_TRACE(kProcessorTarget, "Load Cells: {}", online);
  warn_list_length("LOADCELLS_ONLINE", online.size(), loadcell_count);
  // The count used here is the one from the last apply. Before the first apply it is 0, so
  // whatever the flags say the event is Offline.
  state_machine.handle(monitor_loadcells(online) ? FilterEvent::Online : FilterEvent::Offline);
}

void WeightProcessorSupervisor::reconfigure() {
  // kRows has a Reconfigure row only for SmartFilterConfigured. While configuring, the clear below
  // is what starts the sampling over; while offline, the cells must come online first.
  state_machine.handle(FilterEvent::Reconfigure);
  // Samples gathered before this request were taken with the old offsets or factor: they must not
  // seed the filter (a configuration in progress starts over; one cut short loses its leftovers).
  prefilter.clear();
}

// The average is zeroed along with the filter, since otherwise it would sink from the old load to
// zero over many ticks.
std::vector<float> WeightProcessorSupervisor::tare_begin(SmartFilter& filter) {
  filter.preload(0.0f);
  weight_ema = 0.0f;
  weight_ema_volume = 0.0f;
  // The raw weights become the new offsets, so an unchanged reading then gives raw minus offset =
  // 0. loadcells_offset itself is left alone here: the caller stores the returned list and the
  // next apply brings it in.
  return loadcells_weight;
}

void WeightProcessorSupervisor::tare_finish() {
  reconfigure();
  LOG_INFO(kProcessorTarget, "Weight Tared");
}

// The new factor is built on the current one, so a second call with the same cart and scale values
// applies the correction twice.
float WeightProcessorSupervisor::calibrate_begin(float cart, float scale) {
  calibration_cart = cart;
  calibration_scale = scale;
  calculate_calibration_factor();
  return calibration_factor;
}

void WeightProcessorSupervisor::calibrate_finish() {
  reconfigure();
  LOG_INFO(kProcessorTarget, "Calibration Factor updated to {}", calibration_factor);
}

// ---- tick ------------------------------------------------------------------------------------------------

bool WeightProcessorSupervisor::skip_non_finite(float cart, std::string_view what) {
  // Returns true when the caller must leave out its step. The warning is given once per run of bad
  // ticks; tick ends the run by clearing non_finite_run_.
  if (std::isfinite(cart)) return false;
  if (!non_finite_run_) {
    LOG_WARN(kProcessorTarget, "Cart weight is {}: {} skipped until it is a number again", cart, what);
    non_finite_run_ = true;
  }
  return true;
}

void WeightProcessorSupervisor::tick(SmartFilter& filter) {
  // The flag tells outputs whether this tick changed the alpha, so one left over from an earlier
  // tick must not survive.
  ema_alpha_clamped_ = false;
  LOG_TRACE(kProcessorTarget, "Smart Filter Machine State: {}", SmartFilterChart::name(state_machine.state()));
  bool skipped = false;
  switch (state_machine.state()) {
    case FilterState::LoadCellsOffline:
      weight_distribution = WeightDistribution::Unknown;
      break;
    case FilterState::SmartFilterConfiguring: {
      // A finished configuration leaves its nine samples in place. When the machine comes back
      // here after the cells were offline, they have to go first, or the next push would make ten
      // and seed the filter at once from old weights.
      if (prefilter.size() >= kPrefilterSamples) prefilter.clear();
      LOG_DEBUG(kProcessorTarget, "Configuring smart filter (prefilter has {} samples)", prefilter.size());
      calculate_adjusted_weight();
      calculate_cart_weight();
      if (skip_non_finite(weight_cart, "configuration sample")) {
        skipped = true;
        break;
      }
      // Only finite weights get this far, so a bad reading delays the configuration by a tick
      // instead of entering the median.
      prefilter.push_back(weight_cart);
      if (prefilter.size() >= kPrefilterSamples) {
        // The median keeps a few stray samples from shifting the start value: eight weights near
        // 500 and one of 9000 still seed the filter near 500.
        const float median = total_order_median(prefilter);
        filter.preload(median);
        smart_filter_weight = median;
        // The state changes inside this tick, but the first filter step comes with the next one.
        state_machine.handle(FilterEvent::Configured);
      }
      break;
    }
    case FilterState::SmartFilterConfigured: {
      // The cart weight as read: the one the previous tick published (the filter runs one tick behind).
      if (skip_non_finite(weight_cart, "smart filter step")) {
        skipped = true;
      } else {
        filter.step(weight_cart);
        smart_filter_weight = filter.filtered_weight();
        smart_filter_noise = filter.noise();
        smart_filter_noise_lower = filter.noise_lower_limit();
        smart_filter_noise_upper = filter.noise_upper_limit();
        smart_filter_confidence = filter.confidence();
        unload_rate = filter.rate();
      }
      // Overwrites weight_cart with this tick's value, so the filter step has to stay above it.
      calculate_adjusted_weight();
      calculate_cart_weight();
      if (skip_non_finite(weight_cart, "weight average")) {
        skipped = true;
      } else {
        // A NaN let into the average would stay there, as each new average contains the old one.
        calculate_ema_weight();
      }
      calculate_ema_volume();
      calculate_weight_distribution();
      break;
    }
  }
  // A run of bad weights ends with a tick that skipped nothing. A configured tick checks two
  // weights, the published one and the new one, so on recovery the first good weight still falls
  // in a skipped tick and the run ends one tick later. An offline tick ends it too.
  if (!skipped) non_finite_run_ = false;
}

// ---- calculations --------------------------------------------------------------------------------------

void WeightProcessorSupervisor::calculate_adjusted_weight() {
  LOG_TRACE(kProcessorTarget, "Calculating adjusted weights...");
  LOG_TRACE(kProcessorTarget, "Weights (raw): {}", loadcells_weight);
  // The shortest list sets the bound, so no index leaves any of the three: with 4 weights, 4
  // offsets and 3 reversal flags, three cells are used.
  const std::size_t n = std::min({loadcells_weight.size(), loadcells_offset.size(), loadcells_reversal.size()});
  loadcells_weight_tared.clear();
  for (std::size_t i = 0; i < n; ++i) {
    // A raw 120 with offset 100 gives 20, or -20 for a cell marked as reversed.
    const float d = loadcells_weight[i] - loadcells_offset[i];
    loadcells_weight_tared.push_back(loadcells_reversal[i] ? -d : d);
  }
  LOG_TRACE(kProcessorTarget, "Weights (adj): {}", loadcells_weight_tared);
}

void WeightProcessorSupervisor::calculate_cart_weight() {
  LOG_TRACE(kProcessorTarget, "Calculating cart weight...");
  float axle = 0.0f;
  float hitch = 0.0f;
  for (std::size_t i = 0; i < loadcells_weight_tared.size(); ++i) {
    // The position counts from 0. A negative one, or one past the end of the list, matches no cell
    // and everything goes to the axle. The sign is tested before the cast to an unsigned type.
    if (loadcell_hitch_position >= 0 && i == static_cast<std::size_t>(loadcell_hitch_position)) {
      hitch += loadcells_weight_tared[i];
    } else {
      axle += loadcells_weight_tared[i];
    }
  }
  // Tared weights 10, 20 and 30 with the hitch at position 0 and factor 2 give axle 100, hitch 20
  // and cart 120.
  weight_axle = axle * calibration_factor;
  weight_hitch = hitch * calibration_factor;
  weight_cart = weight_axle + weight_hitch;
  LOG_TRACE(kProcessorTarget, "Weight: [axle: {}, hitch: {}, total: {}]", weight_axle, weight_hitch, weight_cart);
}

void WeightProcessorSupervisor::calculate_ema_weight() {
  LOG_TRACE(kProcessorTarget, "Calculating ema weight...");
  // An alpha of 0 would freeze the average and one above 1 would overshoot the new weight. The
  // flag makes the caller store the clamped value, which apply would otherwise replace with the
  // old one at the next tick.
  if (weight_ema_alpha < 0.001f) {
    weight_ema_alpha = 0.001f;
    ema_alpha_clamped_ = true;
  } else if (weight_ema_alpha > 1.0f) {
    weight_ema_alpha = 1.0f;
    ema_alpha_clamped_ = true;
  }
  // With alpha 0.25, a cart weight of 100 and an old average of 60, the new average is 25 + 45 =
  // 70.
  const float weighted_cart = weight_ema_alpha * weight_cart;
  const float weighted_old = (1.0f - weight_ema_alpha) * weight_ema;
  weight_ema = weighted_cart + weighted_old;
  LOG_TRACE(kProcessorTarget, "Weight EMA: {}", weight_ema);
}

void WeightProcessorSupervisor::calculate_ema_volume() {
  LOG_TRACE(kProcessorTarget, "Calculating ema volume...");
  // The density divides pounds, hence the conversion: 1000 kg at density 50 gives about 44.09. A
  // density of 0 or below gives volume 0 rather than a division by zero or a negative volume.
  if (active_crop_density > 0.0f) {
    weight_ema_volume = weight_ema * kPoundsPerKilogram / active_crop_density;
  } else {
    weight_ema_volume = 0.0f;
  }
  LOG_TRACE(kProcessorTarget, "Volume EMA: {}", weight_ema_volume);
}

void WeightProcessorSupervisor::calculate_calibration_factor() {
  LOG_TRACE(kProcessorTarget, "Calculating calibration factor...");
  // Corrects the factor by the ratio of the scale's weight to the cart's: scale 550, cart 500 and
  // factor 2 give 2.2. A cart of 0 would divide by zero, and a scale of 0 would make the factor 0,
  // which no later multiplication could undo.
  if (calibration_scale != 0.0f && calibration_cart != 0.0f) {
    calibration_factor = calibration_scale / calibration_cart * calibration_factor;
  } else if (calibration_factor == 0.0f) {
    // With no usable pair of weights an unset factor becomes 1, so that the weights are not all
    // multiplied by 0.
    calibration_factor = 1.0f;
  }
  LOG_DEBUG(kProcessorTarget, "Calibration: [scale: {}, cart: {}, factor: {}]", calibration_scale, calibration_cart,
            calibration_factor);
}

void WeightProcessorSupervisor::calculate_weight_distribution() {
  LOG_TRACE(kProcessorTarget, "Calculating weight distribution...");
  // A hitch weight equal to either threshold counts as balanced. With rear -50 and front 300, -60
  // is OverloadedRear, 300 is Balanced and 301 is OverloadedFront.
  if (weight_hitch < overload_threshold_rear) {
    weight_distribution = WeightDistribution::OverloadedRear;
  } else if (weight_hitch > overload_threshold_front) {
    weight_distribution = WeightDistribution::OverloadedFront;
  } else {
    weight_distribution = WeightDistribution::Balanced;
  }
  LOG_TRACE(kProcessorTarget, "Weight distribution: {}", weight_distribution);
}

// Takes the samples by value, so sorting leaves the caller's list in its own order.
float WeightProcessorSupervisor::total_order_median(std::vector<float> samples) {
  // The IEEE total order as a signed-integer order: flip the magnitude bits of negatives.
  auto key = [](float f) {
    const auto bits = std::bit_cast<std::int32_t>(f);
    // A larger magnitude then gives a smaller key among negatives. For example -0 becomes -1, just
    // below the 0 of +0.
    return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
  };
  // Comparing keys orders NaN as well; a plain < on floats would break the ordering std::sort
  // requires if one were present.
  std::sort(samples.begin(), samples.end(), [&key](float a, float b) { return key(a) < key(b); });
  // Nine samples give index 4, the fifth smallest, and three give index 1. Longer lists stay at
  // index 4, and an empty one makes at() throw.
  return samples.at(samples.size() / 2 < 4 ? samples.size() / 2 : 4);
}

}  // namespace vardel::weight
