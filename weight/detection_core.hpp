#pragma once

// Load and unload detection, without I/O: the machine, the supervisor's state and the per-sample and
// per-pass logic. Calls to the farm-management service are not made here: a pass leaves them in
// `calls` (in the order the logic made them) and the task (detection.hpp) carries them out before
// the pass ends. Both clocks come from the caller.
//
//   sup.filtered_weight = sample; ...           // what the task read with the sample
//   sup.step(mono_now, initializing, utc_now);
//   sup.process_detection_controls(utc_now);
//   for (auto& call : sup.take_calls()) co_await reporter.carry_out(call);

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_client/packets.hpp"
#include "domain/enums.hpp"
#include "domain/farm_objects.hpp"
#include "weight/filters.hpp"
#include "weight/hsm.hpp"

namespace vardel::weight {

inline constexpr std::string_view kDetectionTarget = "weight::detection";
// The longest spell without weighing (from the last sample weighed to the weighing's return) across
// which a load or unload goes on as one event. A stall of the machine link shorter than its one-second
// time-out, the load cells' silence and the filter's nine-tick configuration take about 2.5 s; a
// longer outage of the cells (the link up) could hide the cart's turn from emptying to filling, so
// the event then ends where the weighing stopped.
inline constexpr std::chrono::seconds kMostResumedSpell{10};

using UtcTime = api_client::UtcTime;
using api_client::Uuid;

enum class DetectionMode : std::uint8_t { Manual, Auto };
enum class DetectionType : std::uint8_t { None, Load, Unload };
enum class DetectionControl : std::uint8_t { None, Reset, Start, End };

std::string_view name(DetectionMode m) noexcept;
std::string_view name(DetectionType t) noexcept;
std::string_view name(DetectionControl c) noexcept;

// ---- WeightDetectionMachine ---------------------------------------------------------------------------

struct WeightDetectionChart {
  enum class State : std::uint8_t { Hold, Loading, Unloading };
  enum class Superstate : std::uint8_t { Any };
  enum class Event : std::uint8_t {
    Reset,
    ClearControl,
    ResetPrevious,
    ManualLoadStart,
    AutoLoadStart,
    ManualLoadEnd,
    AutoLoadEnd,
    ManualUnloadStart,
    AutoUnloadStart,
    ManualUnloadEnd,
    AutoUnloadEnd,
    TruckChanged,
  };
  // The machine's shared storage: `control` is a single slot (a later transition in a pass
  // overwrites an earlier one).
  struct Storage {
    DetectionMode mode = DetectionMode::Manual;
    DetectionType detection_type = DetectionType::None;
    DetectionControl control = DetectionControl::None;
    bool operator==(const Storage&) const = default;
  };

  static const std::array<HsmRow<WeightDetectionChart>, 12> kRows;

  static std::optional<Superstate> parent(const HsmNode<WeightDetectionChart>& node) noexcept;
  static std::string_view name(State s) noexcept;
  static std::string_view name(Superstate s) noexcept;
  static std::string_view name(Event e) noexcept;
  // TRACE "dispatched {} to {}" and DEBUG "transitioned: {} -> {}".
  static void on_dispatch(Event e, const HsmNode<WeightDetectionChart>& node);
  static void on_transition(State from, State to);
};

class WeightDetectionMachine : public Hsm<WeightDetectionChart> {
 public:
  using Event = WeightDetectionChart::Event;
  using State = WeightDetectionChart::State;
  WeightDetectionMachine() : Hsm(State::Hold) {}
  // The first event initialises the machine by entering Hold (no entry actions).
  bool handle(Event e) {
    initialized_ = true;
    return Hsm::handle(e);
  }
  bool initialized() const noexcept { return initialized_; }
  utils::WeightDetectionState detection_state() const noexcept;

 private:
  bool initialized_ = false;
};

// ---- calls to the farm-management service ---------------------------------------------------------------

struct UnloadStartCall {
  api_client::UnloadPacket packet;
  bool operator==(const UnloadStartCall&) const = default;
};
// The unload report, then the unload end with the same packet.
struct UnloadReportCall {
  api_client::UnloadPacket packet;
  bool operator==(const UnloadReportCall&) const = default;
};
struct TruckAlarmCall {
  int alarm = 0;  // 1 to 4
  float total = 0.0f;
  float accumulated = 0.0f;
  float unload_weight = 0.0f;
  bool operator==(const TruckAlarmCall&) const = default;
};
using FarmCall = std::variant<UnloadStartCall, UnloadReportCall, TruckAlarmCall>;

// ---- the supervisor -------------------------------------------------------------------------------------

class WeightDetectionSupervisor {
 public:
  using State = WeightDetectionChart::State;
  using Event = WeightDetectionChart::Event;

  WeightDetectionSupervisor(MonoClock::time_point mono_now, UtcTime utc_now);

  utils::Truck active_truck;
  std::vector<float> gate_position;
  std::vector<float> gate_residual_weight_max;
  std::chrono::milliseconds timeout{0};
  MonoClock::time_point auto_detect_deadline;
  utils::ConfidenceLevel confidence_block = utils::ConfidenceLevel::None;
  utils::ConfidenceLevel smart_filter_confidence = utils::ConfidenceLevel::None;
  utils::UnloadEndRate end_rate{};
  UtcTime start_time;
  UtcTime end_time;
  float threshold_change = 0.0f;
  float threshold_reset = 0.0f;
  float weight_cart = 0.0f;
  float filtered_weight = 0.0f;
  float unload_rate = 0.0f;
  float lower_threshold = 0.0f;
  float upper_threshold = 0.0f;
  float max_weight = 0.0f;
  float unload_min_weight = 0.0f;
  float min_weight = 0.0f;
  float load_max_weight = 0.0f;
  float unload_weight = 0.0f;
  float gate_close_override_duty = 0.0f;
  WeightDetectionMachine state_machine;
  bool auto_enabled = false;
  std::optional<Uuid> previous_truckload_id;
  bool auto_gate_close_for_weight = false;
  bool target_reached = false;
  std::array<bool, 4> truck_alarm_raised{};
  utils::WeightProcessorState weight_fsm_state = utils::WeightProcessorState::LoadCellsOffline;
  utils::WeightDelta weight_change = utils::WeightDelta::Steady;

  // When the last sample came that the processor weighed (SmartFilterConfigured), and the cart weight
  // it weighed then: where a load or unload cut short by its re-initialisation ends. None before the
  // first.
  struct SampleTime {
    MonoClock::time_point mono;
    UtcTime utc;
    float weight_cart = 0.0f;
  };
  std::optional<SampleTime> last_weighed;
  // A tare or a calibration was asked of the weight processor (WEIGHT_FSM_REQUEST_TARE or
  // WEIGHT_FSM_REQUEST_CALIBRATE written) since the last initialisation: the next one is its doing.
  bool weighing_requested = false;
  // Set by the caller with an initialising sample: the tare offsets or the calibration factor differ
  // from those of the previous initialisation (also when written by another hand than a request's).
  bool scale_changed = false;
  // When the cart last weighed the current unload's lowest weight (its end date, should it end there).
  UtcTime unload_min_time;

  // Calls made by the logic since the last take_calls(), in order.
  std::vector<FarmCall> calls;
  std::vector<FarmCall> take_calls() { return std::exchange(calls, {}); }

  State state() const noexcept { return state_machine.state(); }
  bool handle(Event e) { return state_machine.handle(e); }

  void calculate_weight_thresholds(float weight) noexcept;
  // A negative time-out counts as 0 (WARN).
  void update_cached_stored_parameters(utils::ConfidenceLevel confidence_block, float threshold_change,
                                       float threshold_reset, bool auto_enabled, utils::UnloadEndRate end_rate,
                                       std::int32_t timeout_ms, bool auto_gate_close_for_weight,
                                       std::vector<float> gate_residual_weight_max);
  bool determine_auto_detect_continue() const noexcept;
  // One new filtered weight (the caller stored it and the values read with it), with the sample's time
  // on both clocks.
  void step(MonoClock::time_point now, bool initializing, UtcTime utc_now);
  // The pending control, then ClearControl.
  void process_detection_controls(UtcTime now);
  // The unload in progress as its report would read if it ended at its lowest weight so far (the
  // record kept on disk while it runs); none outside Unloading.
  std::optional<api_client::UnloadPacket> open_unload() const;
  // A new value of WEIGHT_FSM_REQUEST_TARE or WEIGHT_FSM_REQUEST_CALIBRATE after the first.
  void on_weighing_request();
  // A UNLOAD_FSM_REQUEST value: the matching manual event.
  void handle_user_request(utils::UserRequest request);
  // A new ACTIVE_TRUCK value.
  void on_active_truck(utils::Truck truck);

 private:
  bool confidence_sufficient() const noexcept;
  void update_band();
  void determine_target_reached();
  bool auto_detect_start();
  void end_before_reset(MonoClock::time_point now);
  bool resume_after_offline(MonoClock::time_point now);
  void detection_start(UtcTime now);
  void detection_end(UtcTime now);
};

// "2026-03-01 12:34:56.789 UTC": the fraction with 3, 6 or 9 digits as needed, none when zero.
std::string format_utc(UtcTime t);
// The debug form of an f32: always with a fractional part ("1250.0").
std::string f32_debug(float v);
// A hyphenated UUID text (either case), or nothing.
std::optional<Uuid> parse_uuid(std::string_view text) noexcept;

}  // namespace vardel::weight
