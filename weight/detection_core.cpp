#include "weight/detection_core.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <date/date.h>
#include <fmt/format.h>

#include "reloadable_log/log.hpp"

namespace vardel::weight {

using utils::ConfidenceLevel;
using utils::WeightDelta;
using utils::WeightProcessorState;
using Chart = WeightDetectionChart;
using State = Chart::State;
using Event = Chart::Event;

std::string_view name(DetectionMode m) noexcept { return m == DetectionMode::Manual ? "Manual" : "Auto"; }

std::string_view name(DetectionType t) noexcept {
  switch (t) {
    case DetectionType::None:
      return "None";
    case DetectionType::Load:
      return "Load";
    case DetectionType::Unload:
      return "Unload";
  }
  return "None";
}

std::string_view name(DetectionControl c) noexcept {
  switch (c) {
    case DetectionControl::None:
      return "None";
    case DetectionControl::Reset:
      return "Reset";
    case DetectionControl::Start:
      return "Start";
    case DetectionControl::End:
      return "End";
  }
  return "None";
}

// ---- the machine ----------------------------------------------------------------------------------------

namespace {

using Storage = Chart::Storage;

// The gate-close duty once the target is reached: total / target × 85 + 15, at least 1. A target of
// exactly 0 (the residual equals the capacity) makes the quotient infinite, which the duty parameter
// cannot carry (it would be stored as null); such a truck is full like one whose target is below 0,
// where the duty falls to its floor, so it gets the floor as well.
float gate_close_duty(float total, float target) {
  const float duty = std::fmax(total / target * 85.0f + 15.0f, 1.0f);
  return std::isfinite(duty) ? duty : 1.0f;
}

template <DetectionMode M, DetectionControl C>
void start_as(Storage& s) {
  s.mode = M;
  s.control = C;
}
template <DetectionMode M, DetectionType T>
void end_as(Storage& s) {
  s.mode = M;
  s.detection_type = T;
  s.control = DetectionControl::End;
}
void reset(Storage& s) { s.control = DetectionControl::Reset; }
void clear_control(Storage& s) { s.control = DetectionControl::None; }
void reset_previous(Storage& s) { s.detection_type = DetectionType::None; }

constexpr auto kStart = DetectionControl::Start;

}  // namespace

const std::array<HsmRow<Chart>, 12> Chart::kRows{{
    {State::Hold, Event::ManualLoadStart, State::Loading, start_as<DetectionMode::Manual, kStart>},
    {State::Hold, Event::AutoLoadStart, State::Loading, start_as<DetectionMode::Auto, kStart>},
    {State::Hold, Event::ManualUnloadStart, State::Unloading, start_as<DetectionMode::Manual, kStart>},
    {State::Hold, Event::AutoUnloadStart, State::Unloading, start_as<DetectionMode::Auto, kStart>},
    {State::Loading, Event::ManualLoadEnd, State::Hold, end_as<DetectionMode::Manual, DetectionType::Load>},
    {State::Loading, Event::AutoLoadEnd, State::Hold, end_as<DetectionMode::Auto, DetectionType::Load>},
    {State::Unloading, Event::ManualUnloadEnd, State::Hold, end_as<DetectionMode::Manual, DetectionType::Unload>},
    {State::Unloading, Event::AutoUnloadEnd, State::Hold, end_as<DetectionMode::Auto, DetectionType::Unload>},
    {State::Unloading, Event::TruckChanged, State::Hold, end_as<DetectionMode::Auto, DetectionType::Unload>},
    {Superstate::Any, Event::Reset, State::Hold, reset},
    {Superstate::Any, Event::ClearControl, std::nullopt, clear_control},
    {Superstate::Any, Event::ResetPrevious, std::nullopt, reset_previous},
}};

std::optional<Chart::Superstate> Chart::parent(const HsmNode<Chart>& node) noexcept {
  if (std::holds_alternative<State>(node)) return Superstate::Any;
  return std::nullopt;
}

std::string_view Chart::name(State s) noexcept {
  switch (s) {
    case State::Hold:
      return "Hold";
    case State::Loading:
      return "Loading";
    case State::Unloading:
      return "Unloading";
  }
  return "Hold";
}

std::string_view Chart::name(Superstate) noexcept { return "Any"; }

std::string_view Chart::name(Event e) noexcept {
  static constexpr std::array<std::string_view, 12> kNames{
      "Reset",       "ClearControl",      "ResetPrevious",   "ManualLoadStart", "AutoLoadStart", "ManualLoadEnd",
      "AutoLoadEnd", "ManualUnloadStart", "AutoUnloadStart", "ManualUnloadEnd", "AutoUnloadEnd", "TruckChanged",
  };
  return kNames[static_cast<std::size_t>(e)];
}

void Chart::on_dispatch(Event e, const HsmNode<Chart>& node) {
  LOG_TRACE(kDetectionTarget, "dispatched {} to {}", name(e), hsm_node_name<Chart>(node));
}

void Chart::on_transition(State from, State to) {
  LOG_DEBUG(kDetectionTarget, "transitioned: {} -> {}", name(from), name(to));
}

utils::WeightDetectionState WeightDetectionMachine::detection_state() const noexcept {
  switch (state()) {
    case State::Hold:
      return utils::WeightDetectionState::Hold;
    case State::Loading:
      return utils::WeightDetectionState::Loading;
    case State::Unloading:
      return utils::WeightDetectionState::Unloading;
  }
  return utils::WeightDetectionState::Hold;
}

// ---- helpers --------------------------------------------------------------------------------------------

std::string format_utc(UtcTime t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto fraction = duration_cast<nanoseconds>(t - secs).count();
  if (fraction == 0) return date::format("%F %T UTC", secs);
  if (fraction % 1'000'000 == 0) return date::format("%F %T UTC", floor<milliseconds>(t));
  if (fraction % 1'000 == 0) return date::format("%F %T UTC", floor<microseconds>(t));
  return date::format("%F %T UTC", floor<nanoseconds>(t));
}

std::string f32_debug(float v) {
  std::string text = fmt::format("{}", v);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

std::optional<Uuid> parse_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return std::nullopt;
  Uuid id{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[i]);
    const int lo = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    id.data[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return id;
}

// ---- the supervisor -------------------------------------------------------------------------------------

WeightDetectionSupervisor::WeightDetectionSupervisor(MonoClock::time_point mono_now, UtcTime utc_now)
    : auto_detect_deadline(mono_now), start_time(utc_now), end_time(utc_now), unload_min_time(utc_now) {}

void WeightDetectionSupervisor::calculate_weight_thresholds(float weight) noexcept {
  lower_threshold = weight - threshold_change;
  upper_threshold = weight + threshold_change;
}

void WeightDetectionSupervisor::update_cached_stored_parameters(ConfidenceLevel block, float change, float reset_at,
                                                                bool enabled, utils::UnloadEndRate rate,
                                                                std::int32_t timeout_ms, bool gate_close,
                                                                std::vector<float> residual_max) {
  LOG_DEBUG(kDetectionTarget, "updating local parameters");
  confidence_block = block;
  threshold_change = change;
  threshold_reset = reset_at;
  auto_enabled = enabled;
  end_rate = rate;
  if (timeout_ms < 0) {
    LOG_WARN(kDetectionTarget, "UNLOAD_FSM_TIMEOUT is negative ({} ms); using 0 ms", timeout_ms);
    timeout_ms = 0;
  }
  timeout = std::chrono::milliseconds(timeout_ms);
  auto_gate_close_for_weight = gate_close;
  gate_residual_weight_max = std::move(residual_max);
}

bool WeightDetectionSupervisor::confidence_sufficient() const noexcept {
  return utils::enum_code(smart_filter_confidence) >= utils::enum_code(confidence_block);
}

bool WeightDetectionSupervisor::determine_auto_detect_continue() const noexcept {
  const float rate = static_cast<float>(utils::enum_code(end_rate));
  switch (state()) {
    case State::Hold:
      return false;
    case State::Loading:
      return weight_change == WeightDelta::Increasing || unload_rate > rate;
    case State::Unloading:
      return weight_change == WeightDelta::Decreasing || unload_rate < -rate;
  }
  return false;
}

void WeightDetectionSupervisor::update_band() {
  if (filtered_weight >= upper_threshold) {
    LOG_DEBUG(kDetectionTarget, "Weight delta became positive: filtered_weight: {}, lower: {}, upper: {}",
              f32_debug(filtered_weight), f32_debug(lower_threshold), f32_debug(upper_threshold));
    weight_change = WeightDelta::Increasing;
    calculate_weight_thresholds(filtered_weight);
  } else if (filtered_weight <= lower_threshold) {
    LOG_DEBUG(kDetectionTarget, "Weight delta became negative: filtered_weight: {}, lower: {}, upper: {}",
              f32_debug(filtered_weight), f32_debug(lower_threshold), f32_debug(upper_threshold));
    weight_change = WeightDelta::Decreasing;
    calculate_weight_thresholds(filtered_weight);
  } else {
    weight_change = WeightDelta::Steady;
  }
}

void WeightDetectionSupervisor::determine_target_reached() {
  // The first gate alone; without a gate position or residual (empty lists) there is no residual.
  float residual = 0.0f;
  if (!gate_position.empty() && !gate_residual_weight_max.empty()) {
    residual = gate_position[0] / 100.0f * gate_residual_weight_max[0];
  }
  const float target = active_truck.weight_capacity - residual;
  const float total = active_truck.weight_accumulated + unload_weight;

  // No truck (capacity 0 or below): nothing can be "reached", no duty, no gate close. A truck whose
  // residual already covers its capacity (target 0 or below) is full: its target counts as reached.
  if (active_truck.weight_capacity > 0.0f) {
    bool reached = target_reached;
    if (total >= target) {
      if (!target_reached) {
        LOG_INFO(kDetectionTarget, "Weight Target Reached!");
        if (residual >= active_truck.weight_capacity) {
          LOG_WARN(kDetectionTarget, "Residual Estimate more than truck Capacity!");
        }
      }
      reached = true;
    } else if (total < target) {
      reached = false;
    }
    if (reached != target_reached) {
      target_reached = reached;
      gate_close_override_duty = reached && auto_gate_close_for_weight ? gate_close_duty(total, target) : 0.0f;
    }
  }

  const std::array<std::optional<float>, 4> alarms{active_truck.weight_alarm_1, active_truck.weight_alarm_2,
                                                   active_truck.weight_alarm_3, active_truck.weight_alarm_4};
  for (std::size_t n = 0; n < alarms.size(); ++n) {
    if (alarms[n] && *alarms[n] > 0.0f && *alarms[n] <= total && !truck_alarm_raised[n]) {
      truck_alarm_raised[n] = true;
      calls.emplace_back(
          TruckAlarmCall{static_cast<int>(n) + 1, total, active_truck.weight_accumulated, unload_weight});
    }
  }
}

bool WeightDetectionSupervisor::auto_detect_start() {
  if (!confidence_sufficient()) return false;
  switch (weight_change) {
    case WeightDelta::Decreasing:
      LOG_DEBUG(kDetectionTarget, "Unload detected");
      handle(Event::AutoUnloadStart);
      return true;
    case WeightDelta::Increasing:
      LOG_DEBUG(kDetectionTarget, "Load detected");
      handle(Event::AutoLoadStart);
      return true;
    case WeightDelta::Steady:
      break;
  }
  return false;
}

// The weight processor starts over (a tare, a new calibration, load cells offline for longer than an
// event goes on across: resume_after_offline) in the middle of a load or unload. The grain moved so
// far is a record of its own: the event ends as its automatic end would, with the extremes as they
// stand (logged; an unload is also reported and queued for resend), before the reset takes them to
// the new weight. It ends when the weighing stopped, at the last sample the processor weighed, not
// now: the cells may have been away for half an hour, and what moved meanwhile was not weighed. Never
// before its own start, though: one started by hand while the processor was away weighed nothing. The
// weight that comes with the initialisation is left out: across a tare it is no measure of grain. A
// cart that keeps unloading is then found by the detection as a new unload from that weight.
void WeightDetectionSupervisor::end_before_reset(MonoClock::time_point now) {
  const State in_progress = state();
  if (in_progress == State::Hold) return;
  const std::string_view what = in_progress == State::Unloading ? "unload" : "load";
  UtcTime stopped = start_time;
  if (last_weighed) {
    stopped = std::max(start_time, last_weighed->utc);
    // The filtered weight trails the cart weight by the filter's delay and smoothing, the more so the
    // fewer samples a second the processor weighs; a re-initialisation throws away what the filter
    // still held. The cart weight last weighed in this event is the furthest it is known to have gone,
    // and the event that takes over after the re-initialisation starts from fresh cart weights: ending
    // here at the filtered extreme would leave the gap between the two in neither part.
    if (last_weighed->utc >= start_time && std::isfinite(last_weighed->weight_cart)) {
      if (in_progress == State::Unloading) {
        unload_min_weight = std::fmin(unload_min_weight, last_weighed->weight_cart);
      } else {
        load_max_weight = std::fmax(load_max_weight, last_weighed->weight_cart);
      }
    }
    const double away = std::chrono::duration<double>(now - last_weighed->mono).count();
    LOG_INFO(kDetectionTarget,
             "Weight processor initialising during the {} after {:.3f} s away: ending it where the weighing "
             "stopped so that it is not lost",
             what, away);
  } else {
    LOG_INFO(kDetectionTarget,
             "Weight processor initialising during the {}, which it never weighed: ending it at its start so that "
             "it is not lost",
             what);
  }
  handle(in_progress == State::Unloading ? Event::AutoUnloadEnd : Event::AutoLoadEnd);
  detection_end(stopped);
}

// The weight processor starts over without having been asked to: its load cells were offline for a
// moment (the machine link stalled, a load cell's bus was silent), however briefly (a spell shorter
// than its tick shows no LoadCellsOffline sample at all), while the cart went on loading or unloading.
// What the cart held before and holds after is weighed on the same scale: the event goes on, with its
// state, its start and its extremes, and ends as it would have, its amount the weight before less the
// weight after. The spell counts towards no time-out: nothing could be weighed in it. Not so after a
// tare or a calibration that was asked for, or any change of the offsets or the factor (the scale
// changed), for an event started while nothing was weighed, or after a spell long enough for the cart
// to have turned round: those end where the weighing stopped (end_before_reset).
bool WeightDetectionSupervisor::resume_after_offline(MonoClock::time_point now) {
  const State in_progress = state();
  if (in_progress == State::Hold || weighing_requested || scale_changed || !last_weighed ||
      last_weighed->utc < start_time) {
    return false;
  }
  const auto spell = now - last_weighed->mono;
  if (spell > kMostResumedSpell) return false;
  auto_detect_deadline += spell;
  LOG_INFO(kDetectionTarget, "Weight processor back after {:.3f} s offline during the {}: it goes on",
           std::chrono::duration<double>(spell).count(), in_progress == State::Unloading ? "unload" : "load");
  return true;
}

void WeightDetectionSupervisor::step(MonoClock::time_point now, bool initializing, UtcTime utc_now) {
  if (initializing && !resume_after_offline(now)) {
    end_before_reset(now);
    LOG_DEBUG(kDetectionTarget, "initializing weight processor: {} (in state: {})", filtered_weight,
              utils::variant_name(weight_fsm_state));
    handle(Event::Reset);
    calculate_weight_thresholds(filtered_weight);
    max_weight = unload_min_weight = min_weight = load_max_weight = filtered_weight;
  }
  if (initializing) weighing_requested = scale_changed = false;
  if (weight_fsm_state == WeightProcessorState::SmartFilterConfigured) {
    last_weighed = SampleTime{now, utc_now, weight_cart};
  }

  const bool sufficient = confidence_sufficient();
  if (sufficient) update_band();

  switch (state()) {
    case State::Loading:
      load_max_weight = std::fmax(load_max_weight, filtered_weight);
      max_weight = std::fmax(max_weight, filtered_weight);
      break;
    case State::Unloading:
      if (filtered_weight < unload_min_weight) unload_min_time = utc_now;
      unload_min_weight = std::fmin(unload_min_weight, filtered_weight);
      min_weight = std::fmin(min_weight, filtered_weight);
      break;
    case State::Hold:
      if (sufficient) {
        max_weight = std::fmax(max_weight, filtered_weight);
        min_weight = std::fmin(min_weight, filtered_weight);
      }
      break;
  }

  switch (state()) {
    case State::Unloading:
      unload_weight = max_weight - weight_cart;
      break;
    case State::Hold:
      unload_weight = 0.0f;
      break;
    case State::Loading:
      break;
  }

  if (state() == State::Unloading) determine_target_reached();

  if (auto_enabled && weight_fsm_state == WeightProcessorState::SmartFilterConfigured) {
    LOG_TRACE(kDetectionTarget, "running auto-detection functions");
    if (determine_auto_detect_continue()) {
      LOG_TRACE(kDetectionTarget, "auto-detection timer reset for continue");
      auto_detect_deadline = now + timeout;
    }
    switch (state()) {
      case State::Unloading:
        if (now > auto_detect_deadline) handle(Event::AutoUnloadEnd);
        break;
      case State::Loading:
        if (now > auto_detect_deadline) handle(Event::AutoLoadEnd);
        break;
      case State::Hold:
        if (auto_detect_start()) {
          LOG_TRACE(kDetectionTarget, "auto-detection timer reset for start");
          auto_detect_deadline = now + timeout;
        }
        break;
    }
  }
}

void WeightDetectionSupervisor::detection_start(UtcTime now) {
  LOG_DEBUG(kDetectionTarget, "performing {} start event for {}", name(state_machine.storage().mode),
            Chart::name(state()));
  start_time = now;
  switch (state()) {
    case State::Unloading: {
      if (unload_min_weight != 0.0f && std::fabs(unload_min_weight - max_weight) < threshold_reset) {
        max_weight = unload_min_weight;  // continues the previous unload
      } else {
        unload_min_weight = max_weight;
      }
      unload_min_time = now;
      api_client::UnloadPacket packet;
      packet.start_weight = max_weight;
      packet.start_date = start_time;
      calls.emplace_back(UnloadStartCall{packet});
      break;
    }
    case State::Loading:
      if (load_max_weight != 0.0f && std::fabs(load_max_weight - min_weight) < threshold_reset) {
        min_weight = load_max_weight;
      } else {
        load_max_weight = min_weight;
      }
      break;
    case State::Hold:
      break;
  }
}

void WeightDetectionSupervisor::detection_end(UtcTime now) {
  const DetectionType type = state_machine.storage().detection_type;
  LOG_DEBUG(kDetectionTarget, "performing {} end event for {}", name(state_machine.storage().mode), name(type));
  end_time = now;
  switch (type) {
    case DetectionType::Unload: {
      const float amount = max_weight - unload_min_weight;
      if (amount < 1.0f) {
        LOG_INFO(kDetectionTarget, "Ignoring small 'unload' event: {}kg at {}", std::round(amount),
                 format_utc(end_time));
        break;
      }
      LOG_INFO(kDetectionTarget, "Logging 'unload' event: {}kg at {}", std::round(amount), format_utc(end_time));
      api_client::UnloadPacket packet{.total_weight = amount,
                                      .start_weight = max_weight,
                                      .end_weight = unload_min_weight,
                                      .start_date = start_time,
                                      .end_date = end_time,
                                      .truckload_id = previous_truckload_id};
      previous_truckload_id.reset();
      max_weight = unload_min_weight;
      calls.emplace_back(UnloadReportCall{packet});
      gate_close_override_duty = 0.0f;
      break;
    }
    case DetectionType::Load: {
      const float amount = load_max_weight - min_weight;
      min_weight = load_max_weight;
      if (amount < 1.0f) {
        LOG_INFO(kDetectionTarget, "Ignoring small 'load' event: {}kg at {}", std::round(amount), format_utc(end_time));
      } else {
        LOG_INFO(kDetectionTarget, "Logging 'load' event: {}kg at {}", std::round(amount), format_utc(end_time));
      }
      break;
    }
    case DetectionType::None:
      LOG_WARN(kDetectionTarget, "Event wasn't a load or unload!");
      break;
  }
  calculate_weight_thresholds(filtered_weight);
}

void WeightDetectionSupervisor::process_detection_controls(UtcTime now) {
  const DetectionControl control = state_machine.storage().control;
  LOG_TRACE(kDetectionTarget, "Handling detection control: {}", name(control));
  switch (control) {
    case DetectionControl::None:
      break;
    case DetectionControl::Reset:
      LOG_DEBUG(kDetectionTarget, "performing {} reset event for {} at weight {}", name(state_machine.storage().mode),
                Chart::name(state()), filtered_weight);
      max_weight = unload_min_weight = min_weight = load_max_weight = filtered_weight;
      previous_truckload_id.reset();
      break;
    case DetectionControl::Start:
      detection_start(now);
      break;
    case DetectionControl::End:
      detection_end(now);
      break;
  }
  handle(Event::ClearControl);
}

void WeightDetectionSupervisor::on_weighing_request() { weighing_requested = true; }

std::optional<api_client::UnloadPacket> WeightDetectionSupervisor::open_unload() const {
  if (state() != State::Unloading) return std::nullopt;
  return api_client::UnloadPacket{.total_weight = max_weight - unload_min_weight,
                                  .start_weight = max_weight,
                                  .end_weight = unload_min_weight,
                                  .start_date = start_time,
                                  .end_date = unload_min_time,
                                  .truckload_id = previous_truckload_id};
}

void WeightDetectionSupervisor::handle_user_request(utils::UserRequest request) {
  switch (request) {
    case utils::UserRequest::LoadStart:
      LOG_DEBUG(kDetectionTarget, "User requested load start");
      handle(Event::ManualLoadStart);
      break;
    case utils::UserRequest::LoadEnd:
      LOG_DEBUG(kDetectionTarget, "User requested load end");
      handle(Event::ManualLoadEnd);
      break;
    case utils::UserRequest::UnloadStart:
      LOG_DEBUG(kDetectionTarget, "User requested unload start");
      handle(Event::ManualUnloadStart);
      break;
    case utils::UserRequest::UnloadEnd:
      LOG_DEBUG(kDetectionTarget, "User requested unload end");
      handle(Event::ManualUnloadEnd);
      break;
    case utils::UserRequest::None:
      LOG_DEBUG(kDetectionTarget, "No user requests");
      break;
  }
}

void WeightDetectionSupervisor::on_active_truck(utils::Truck truck) {
  LOG_INFO(kDetectionTarget, "Active truck/truckload changed");
  if (truck.id != active_truck.id || truck.active_truckload_id != active_truck.active_truckload_id) {
    if (state() == State::Unloading) {
      previous_truckload_id = parse_uuid(active_truck.active_truckload_id);
      handle(Event::TruckChanged);
      // The new truck starts with its own alarms; the ended unload keeps the old truckload for its report.
      LOG_INFO(kDetectionTarget, "Resetting Truck Alarms");
      truck_alarm_raised = {};
    } else {
      LOG_INFO(kDetectionTarget, "Resetting Truck Alarms");
      truck_alarm_raised = {};
      previous_truckload_id.reset();
    }
  }
  active_truck = std::move(truck);
}

}  // namespace vardel::weight
