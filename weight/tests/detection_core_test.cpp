// labels: unit detection weight

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "weight/detection_core.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace vardel::weight::detection_core_test {
namespace {

using namespace std::chrono_literals;
using State = WeightDetectionChart::State;
using Event = WeightDetectionChart::Event;
using utils::ConfidenceLevel;
using utils::WeightDelta;
using utils::WeightProcessorState;

const MonoClock::time_point kMono{std::chrono::seconds(5000)};
const UtcTime kUtc = UtcTime(std::chrono::seconds(1'772'368'496));  // 2026-03-01 12:34:56 UTC

WeightDetectionSupervisor make() {
  WeightDetectionSupervisor sup(kMono, kUtc);
  sup.smart_filter_confidence = ConfidenceLevel::Max;
  sup.confidence_block = ConfidenceLevel::High;
  sup.threshold_change = 50.0f;
  sup.threshold_reset = 20.0f;
  sup.weight_fsm_state = WeightProcessorState::SmartFilterConfigured;
  return sup;
}

// Drives the supervisor into `state` through the table.
void go(WeightDetectionSupervisor& sup, State state) {
  if (state == State::Loading) sup.handle(Event::ManualLoadStart);
  if (state == State::Unloading) sup.handle(Event::ManualUnloadStart);
  sup.handle(Event::ClearControl);
  ASSERT_EQ(sup.state(), state);
}

TEST(WeightDetectionMachine, TransitionTable) {
  using Storage = WeightDetectionChart::Storage;
  using M = DetectionMode;
  using T = DetectionType;
  using C = DetectionControl;
  struct Case {
    State from;
    Event event;
    State to;
    Storage storage;  // from Manual/None/None
  };
  const Case cases[] = {
      {State::Hold, Event::ManualLoadStart, State::Loading, {M::Manual, T::None, C::Start}},
      {State::Hold, Event::AutoLoadStart, State::Loading, {M::Auto, T::None, C::Start}},
      {State::Hold, Event::ManualUnloadStart, State::Unloading, {M::Manual, T::None, C::Start}},
      {State::Hold, Event::AutoUnloadStart, State::Unloading, {M::Auto, T::None, C::Start}},
      {State::Loading, Event::ManualLoadEnd, State::Hold, {M::Manual, T::Load, C::End}},
      {State::Loading, Event::AutoLoadEnd, State::Hold, {M::Auto, T::Load, C::End}},
      {State::Unloading, Event::ManualUnloadEnd, State::Hold, {M::Manual, T::Unload, C::End}},
      {State::Unloading, Event::AutoUnloadEnd, State::Hold, {M::Auto, T::Unload, C::End}},
      {State::Unloading, Event::TruckChanged, State::Hold, {M::Auto, T::Unload, C::End}},
      {State::Unloading, Event::Reset, State::Hold, {M::Manual, T::None, C::Reset}},
      {State::Loading, Event::Reset, State::Hold, {M::Manual, T::None, C::Reset}},
      {State::Hold, Event::Reset, State::Hold, {M::Manual, T::None, C::Reset}},
      // Ignored pairs.
      {State::Hold, Event::ManualLoadEnd, State::Hold, {M::Manual, T::None, C::None}},
      {State::Hold, Event::AutoUnloadEnd, State::Hold, {M::Manual, T::None, C::None}},
      {State::Hold, Event::TruckChanged, State::Hold, {M::Manual, T::None, C::None}},
      {State::Loading, Event::TruckChanged, State::Loading, {M::Manual, T::None, C::None}},
      {State::Loading, Event::ManualUnloadStart, State::Loading, {M::Manual, T::None, C::None}},
      {State::Unloading, Event::AutoLoadStart, State::Unloading, {M::Manual, T::None, C::None}},
      // Never change the state.
      {State::Loading, Event::ClearControl, State::Loading, {M::Manual, T::None, C::None}},
      {State::Unloading, Event::ResetPrevious, State::Unloading, {M::Manual, T::None, C::None}},
  };
  for (const Case& c : cases) {
    WeightDetectionSupervisor sup = make();
    go(sup, c.from);
    sup.state_machine.storage().mode = M::Manual;
    EXPECT_EQ(sup.state_machine.storage().control, C::None);
    sup.handle(c.event);
    EXPECT_EQ(sup.state(), c.to) << WeightDetectionChart::name(c.event);
    EXPECT_EQ(sup.state_machine.storage(), c.storage)
        << WeightDetectionChart::name(c.event) << " in " << WeightDetectionChart::name(c.from);
  }
  // ResetPrevious clears the type only.
  WeightDetectionSupervisor sup = make();
  sup.state_machine.storage().detection_type = T::Load;
  sup.handle(Event::ResetPrevious);
  EXPECT_EQ(sup.state_machine.storage().detection_type, T::None);
}

TEST(WeightDetectionMachine, HooksLogDispatchAndEveryTransition) {
  testing::LogCapture logs(log::Level::Trace);
  WeightDetectionSupervisor sup = make();
  EXPECT_FALSE(sup.state_machine.initialized());
  sup.handle(Event::Reset);  // Hold -> Hold is a transition too
  EXPECT_TRUE(sup.state_machine.initialized());
  sup.handle(Event::ClearControl);  // handled by Any, no transition
  EXPECT_EQ(logs.lines_for(std::string(kDetectionTarget)),
            (std::vector<std::pair<log::Level, std::string>>{
                {log::Level::Trace, "dispatched Reset to State(Hold)"},
                {log::Level::Trace, "dispatched Reset to Superstate(Any)"},
                {log::Level::Debug, "transitioned: Hold -> Hold"},
                {log::Level::Trace, "dispatched ClearControl to State(Hold)"},
                {log::Level::Trace, "dispatched ClearControl to Superstate(Any)"},
            }));
}

TEST(DetectionStep, BandEdgesAndConfidence) {
  struct Case {
    const char* name;
    float weight;
    ConfidenceLevel confidence;
    WeightDelta expected;
    float lower_after;
  };
  // Band [950, 1050] around 1000, last direction Decreasing.
  const Case cases[] = {
      {"equal to upper", 1050.0f, ConfidenceLevel::Max, WeightDelta::Increasing, 1000.0f},
      {"equal to lower", 950.0f, ConfidenceLevel::High, WeightDelta::Decreasing, 900.0f},
      {"inside", 1049.9f, ConfidenceLevel::Max, WeightDelta::Steady, 950.0f},
      {"low confidence keeps direction", 2000.0f, ConfidenceLevel::Moderate, WeightDelta::Decreasing, 950.0f},
  };
  for (const Case& c : cases) {
    WeightDetectionSupervisor sup = make();
    sup.calculate_weight_thresholds(1000.0f);
    sup.weight_change = WeightDelta::Decreasing;
    sup.smart_filter_confidence = c.confidence;
    sup.filtered_weight = c.weight;
    sup.step(kMono, false, kUtc);
    EXPECT_EQ(sup.weight_change, c.expected) << c.name;
    EXPECT_EQ(sup.lower_threshold, c.lower_after) << c.name;
  }
  testing::LogCapture logs(log::Level::Debug);
  WeightDetectionSupervisor sup = make();
  sup.calculate_weight_thresholds(1200.0f);
  sup.filtered_weight = 1250.0f;
  sup.step(kMono, false, kUtc);
  EXPECT_TRUE(logs.contains(log::Level::Debug, kDetectionTarget,
                            "Weight delta became positive: filtered_weight: 1250.0, lower: 1150.0, upper: 1250.0"));
}

TEST(DetectionStep, ExtremesByStateAndConfidence) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    State state;
    ConfidenceLevel confidence;
    float weight;
    float max, unload_min, min, load_max;
  };
  // From max 1000, unload_min 900, min 800, load_max 700.
  const Case cases[] = {
      {State::Hold, ConfidenceLevel::Max, 1100.0f, 1100.0f, 900.0f, 800.0f, 700.0f},
      {State::Hold, ConfidenceLevel::Max, 500.0f, 1000.0f, 900.0f, 500.0f, 700.0f},
      {State::Hold, ConfidenceLevel::Low, 1100.0f, 1000.0f, 900.0f, 800.0f, 700.0f},  // do not move
      {State::Loading, ConfidenceLevel::Low, 1100.0f, 1100.0f, 900.0f, 800.0f, 1100.0f},
      {State::Unloading, ConfidenceLevel::Low, 100.0f, 1000.0f, 100.0f, 100.0f, 700.0f},
      {State::Loading, ConfidenceLevel::Max, nan, 1000.0f, 900.0f, 800.0f, 700.0f},  // NaN ignored
  };
  for (const Case& c : cases) {
    WeightDetectionSupervisor sup = make();
    go(sup, c.state);
    sup.max_weight = 1000.0f;
    sup.unload_min_weight = 900.0f;
    sup.min_weight = 800.0f;
    sup.load_max_weight = 700.0f;
    sup.calculate_weight_thresholds(c.weight);
    sup.smart_filter_confidence = c.confidence;
    sup.filtered_weight = c.weight;
    sup.step(kMono, false, kUtc);
    EXPECT_EQ(sup.max_weight, c.max);
    EXPECT_EQ(sup.unload_min_weight, c.unload_min);
    EXPECT_EQ(sup.min_weight, c.min);
    EXPECT_EQ(sup.load_max_weight, c.load_max);
  }
}

TEST(DetectionStep, AutomaticStartAndDeadline) {
  // No automatic start at low confidence.
  WeightDetectionSupervisor low = make();
  low.auto_enabled = true;
  low.calculate_weight_thresholds(1000.0f);
  low.weight_change = WeightDelta::Decreasing;
  low.smart_filter_confidence = ConfidenceLevel::Low;
  low.filtered_weight = 900.0f;
  low.step(kMono, false, kUtc);
  EXPECT_EQ(low.state(), State::Hold);

  WeightDetectionSupervisor sup = make();
  sup.auto_enabled = true;
  sup.update_cached_stored_parameters(ConfidenceLevel::High, 50.0f, 20.0f, true, utils::UnloadEndRate::Slow, 3000,
                                      false, {});
  sup.calculate_weight_thresholds(1000.0f);
  sup.filtered_weight = 900.0f;
  sup.step(kMono, false, kUtc);
  EXPECT_EQ(sup.state(), State::Unloading);
  EXPECT_EQ(sup.auto_detect_deadline, kMono + 3s);
  sup.process_detection_controls(kUtc);

  // Steady, slow: the deadline is not moved; equal to now does not end, just past it does.
  sup.filtered_weight = 880.0f;
  sup.unload_rate = -1.0f;
  sup.step(kMono + 3s, false, kUtc);
  EXPECT_EQ(sup.state(), State::Unloading);
  sup.step(kMono + 3s + 1ns, false, kUtc);
  EXPECT_EQ(sup.state(), State::Hold);
  EXPECT_EQ(sup.state_machine.storage().mode, DetectionMode::Auto);

  // End rate 0: a load continues while the rate is above 0.
  WeightDetectionSupervisor load = make();
  load.update_cached_stored_parameters(ConfidenceLevel::High, 50.0f, 20.0f, true, utils::UnloadEndRate::None, 1000,
                                       false, {});
  go(load, State::Loading);
  load.calculate_weight_thresholds(1000.0f);
  load.filtered_weight = 1000.0f;
  load.unload_rate = 0.01f;
  EXPECT_TRUE(load.determine_auto_detect_continue());
  load.step(kMono + 10s, false, kUtc);
  EXPECT_EQ(load.auto_detect_deadline, kMono + 11s);
  load.unload_rate = 0.0f;
  EXPECT_FALSE(load.determine_auto_detect_continue());

  // A negative time-out counts as 0.
  testing::LogCapture logs(log::Level::Warn);
  load.update_cached_stored_parameters(ConfidenceLevel::High, 50.0f, 20.0f, true, utils::UnloadEndRate::None, -5, false,
                                       {});
  EXPECT_EQ(load.timeout, 0ms);
  EXPECT_EQ(logs.events_for(std::string(kDetectionTarget)).size(), 1u);
}

// An initialisation of the weight processor (load cells offline for a while) in the middle of a load
// or unload ends that event first, as its automatic end would, then resets: the grain moved so far is
// logged (and an unload reported), not lost. It ends where the weighing stopped, at the last sample
// the processor weighed, however long the processor was away; never before its own start. Its end
// weight is the further of the filtered extreme and the cart weight of that sample: the filtered
// weight trails a fall (or a rise) that the processor had already weighed.
TEST(DetectionStep, InitialisingEndsTheEventInProgressThenResets) {
  const std::string stopped =
      "Weight processor initialising during the {} after {} s away: ending it where the weighing stopped so that it "
      "is not lost";
  // The extremes as they stand when the processor comes back: unload 5000 down to 3000.4 (filtered),
  // load 1000 up to 4000.5 (filtered).
  struct Case {
    State state;
    std::optional<std::chrono::milliseconds> weighed;  // the last sample weighed, from the start (kUtc)
    float cart;                                        // the cart weight weighed with it
    std::string ended;                                 // the INFO line that ends the event ("" for none)
    const char* logged;                                // the INFO line of the ended event
    UtcTime end;
    float end_weight;  // of the unload report
  };
  const Case cases[] = {
      // The filtered weight had not followed the fall to the last cart weight weighed.
      {State::Unloading, 9000ms, 2600.0f, fmt::format(fmt::runtime(stopped), "unload", "1.250"),
       "Logging 'unload' event: 2400kg at 2026-03-01 12:35:05 UTC", kUtc + 9s, 2600.0f},
      // A cart weight above the filtered minimum does not undo what was unloaded.
      {State::Unloading, 9000ms, 3100.0f, fmt::format(fmt::runtime(stopped), "unload", "1.250"),
       "Logging 'unload' event: 2000kg at 2026-03-01 12:35:05 UTC", kUtc + 9s, 3000.4f},
      {State::Loading, 9000ms, 4400.0f, fmt::format(fmt::runtime(stopped), "load", "1.250"),
       "Logging 'load' event: 3400kg at 2026-03-01 12:35:05 UTC", kUtc + 9s, 0.0f},
      {State::Loading, 9000ms, 3900.0f, fmt::format(fmt::runtime(stopped), "load", "1.250"),
       "Logging 'load' event: 3001kg at 2026-03-01 12:35:05 UTC", kUtc + 9s, 0.0f},
      // Started by hand while the processor was away: nothing of it was weighed, and the cart weight
      // from before its start says nothing about it.
      {State::Unloading, -2000ms, 2600.0f, fmt::format(fmt::runtime(stopped), "unload", "12.250"),
       "Logging 'unload' event: 2000kg at 2026-03-01 12:34:56 UTC", kUtc, 3000.4f},
      {State::Unloading, std::nullopt, 0.0f,
       "Weight processor initialising during the unload, which it never weighed: ending it at its start so that it is "
       "not lost",
       "Logging 'unload' event: 2000kg at 2026-03-01 12:34:56 UTC", kUtc, 3000.4f},
      {State::Hold, 9000ms, 2600.0f, "", nullptr, kUtc, 0.0f},
  };
  const auto truckload = parse_uuid("6f1c2a4e-8b3d-4c5e-9f0a-1b2c3d4e5f60");
  for (const Case& c : cases) {
    testing::LogCapture logs(log::Level::Info);
    WeightDetectionSupervisor sup = make();
    if (c.weighed) {  // the last sample weighed
      sup.weight_cart = c.cart;
      sup.step(kMono + *c.weighed, false, kUtc + *c.weighed);
    }
    go(sup, c.state);
    // A tare or a calibration: the processor configures again, its cells online all along.
    sup.on_weighing_request();
    sup.weight_fsm_state = WeightProcessorState::SmartFilterConfiguring;
    sup.step(kMono + 10s, false, kUtc + 10s);
    sup.weight_fsm_state = WeightProcessorState::SmartFilterConfigured;
    sup.auto_enabled = true;
    sup.start_time = kUtc;
    sup.max_weight = 5000.0f;
    sup.unload_min_weight = 3000.4f;
    sup.min_weight = 1000.0f;
    sup.load_max_weight = 4000.5f;
    sup.gate_close_override_duty = 60.0f;
    sup.previous_truckload_id = truckload;
    sup.filtered_weight = 700.0f;  // the weight the processor starts over with
    sup.step(kMono + 10250ms, true, kUtc + 10250ms);
    const char* name = WeightDetectionChart::name(c.state).data();
    // Back to Hold, the extremes and the band at the new weight, the Reset pending.
    EXPECT_EQ(sup.state(), State::Hold) << name;
    EXPECT_EQ(sup.max_weight, 700.0f) << name;
    EXPECT_EQ(sup.unload_min_weight, 700.0f) << name;
    EXPECT_EQ(sup.min_weight, 700.0f) << name;
    EXPECT_EQ(sup.load_max_weight, 700.0f) << name;
    EXPECT_EQ(sup.lower_threshold, 650.0f) << name;
    EXPECT_EQ(sup.state_machine.storage().control, DetectionControl::Reset) << name;
    auto calls = sup.take_calls();
    if (c.state == State::Unloading) {
      ASSERT_EQ(calls.size(), 1u) << name;
      const auto& report = std::get<UnloadReportCall>(calls[0]).packet;
      EXPECT_EQ(report.total_weight, 5000.0f - c.end_weight) << name;
      EXPECT_EQ(report.start_weight, 5000.0f);
      EXPECT_EQ(report.end_weight, c.end_weight) << name;
      EXPECT_EQ(report.start_date, kUtc);
      EXPECT_EQ(report.end_date, c.end) << name;
      EXPECT_EQ(report.truckload_id, truckload);
      EXPECT_EQ(sup.gate_close_override_duty, 0.0f);
    } else {
      EXPECT_TRUE(calls.empty()) << name;  // a load is only logged
    }
    if (!c.ended.empty()) {
      EXPECT_TRUE(logs.contains(log::Level::Info, kDetectionTarget, c.ended)) << name;
      EXPECT_TRUE(logs.contains(log::Level::Info, kDetectionTarget, c.logged)) << name;
    } else {
      EXPECT_TRUE(logs.events_for(std::string(kDetectionTarget)).empty()) << name;
    }
    // The controls of the pass carry out the Reset: nothing more is reported.
    sup.process_detection_controls(kUtc + 10250ms);
    EXPECT_TRUE(sup.take_calls().empty()) << name;
    EXPECT_FALSE(sup.previous_truckload_id) << name;
    EXPECT_EQ(sup.state_machine.storage().control, DetectionControl::None) << name;
  }
}

// The weighing comes back after its load cells were offline in the middle of a load or unload. A
// short spell on the same scale: the event goes on (state, start, extremes; its deadline moved by the
// spell) and ends later as one. A tare or calibration meanwhile, a spell past kMostResumedSpell, or an
// event in Hold: as an initialisation always was (the event ends where the weighing stopped).
TEST(DetectionStep, TheWeighingsReturnAfterAShortOfflineSpellLetsTheEventGoOn) {
  struct Case {
    const char* name;
    State state;
    std::chrono::milliseconds spell;  // from the last sample weighed to the weighing's return
    float moved;                      // by the cart during the spell
    bool requested;                   // a tare or calibration was asked for meanwhile
    bool scale_changed;               // the offsets or the factor changed meanwhile
    bool goes_on;
  };
  const Case cases[] = {
      {"unload, 2.25 s", State::Unloading, 2250ms, 700.0f, false, false, true},
      {"load, 2.25 s", State::Loading, 2250ms, 700.0f, false, false, true},
      // The cart stood still: only the moved deadline keeps the unload from ending at once.
      {"unload, 10 s, still", State::Unloading, 10s, 0.0f, false, false, true},
      {"unload, 10.125 s", State::Unloading, 10125ms, 700.0f, false, false, false},
      {"unload, tare asked meanwhile", State::Unloading, 2250ms, 700.0f, true, false, false},
      {"load, calibration asked meanwhile", State::Loading, 2250ms, 700.0f, true, false, false},
      {"unload, offsets written meanwhile", State::Unloading, 2250ms, 700.0f, false, true, false},
      {"hold, 2.25 s", State::Hold, 2250ms, 700.0f, false, false, false},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs(log::Level::Info);
    WeightDetectionSupervisor sup = make();
    sup.auto_enabled = true;
    sup.timeout = 3000ms;
    sup.filtered_weight = 5000.0f;
    sup.weight_cart = 5000.0f;
    sup.step(kMono, true, kUtc);
    go(sup, c.state);
    sup.process_detection_controls(kUtc);
    // The event moves on for 2 s, then the weighing stops at 4000 (unload) or 6000 (load).
    const float sign = c.state == State::Loading ? 1.0f : c.state == State::Unloading ? -1.0f : 0.0f;
    for (int i = 1; i <= 16; ++i) {
      sup.filtered_weight = sup.weight_cart = 5000.0f + sign * 62.5f * static_cast<float>(i);
      sup.step(kMono + i * 125ms, false, kUtc + i * 125ms);
    }
    const auto weighed = kMono + 2s;
    if (c.requested) sup.on_weighing_request();
    const auto deadline = sup.auto_detect_deadline;
    sup.weight_fsm_state = WeightProcessorState::LoadCellsOffline;
    sup.step(weighed + 125ms, false, kUtc + 2125ms);
    sup.weight_fsm_state = WeightProcessorState::SmartFilterConfiguring;
    sup.step(weighed + c.spell - 125ms, false, kUtc + 2s + c.spell - 125ms);
    // Back: the cart moved on meanwhile.
    sup.weight_fsm_state = WeightProcessorState::SmartFilterConfigured;
    sup.scale_changed = c.scale_changed;
    sup.filtered_weight = sup.weight_cart = 5000.0f + sign * (1000.0f + c.moved);
    sup.step(weighed + c.spell, true, kUtc + 2s + c.spell);
    sup.process_detection_controls(kUtc + 2s + c.spell);
    auto calls = sup.take_calls();
    if (c.goes_on) {
      EXPECT_EQ(sup.state(), c.state) << c.name;
      EXPECT_TRUE(calls.empty()) << c.name;
      EXPECT_EQ(sup.auto_detect_deadline, deadline + c.spell) << c.name;
      EXPECT_TRUE(logs.contains(
          log::Level::Info, kDetectionTarget,
          fmt::format("Weight processor back after {:.3f} s offline during the {}: it goes on",
                      std::chrono::duration<double>(c.spell).count(), c.state == State::Loading ? "load" : "unload")))
          << c.name;
      // It ends as it would have: from its start to the weight after the spell, once.
      sup.handle(c.state == State::Loading ? Event::ManualLoadEnd : Event::ManualUnloadEnd);
      sup.process_detection_controls(kUtc + 10s);
      calls = sup.take_calls();
      if (c.state == State::Unloading) {
        ASSERT_EQ(calls.size(), 1u) << c.name;
        const auto& report = std::get<UnloadReportCall>(calls[0]).packet;
        EXPECT_EQ(report.start_weight, 5000.0f) << c.name;
        EXPECT_EQ(report.end_weight, 4000.0f - c.moved) << c.name;
        EXPECT_EQ(report.total_weight, 1000.0f + c.moved) << c.name;
        EXPECT_EQ(report.start_date, kUtc) << c.name;
      } else {
        EXPECT_TRUE(
            logs.contains(log::Level::Info, kDetectionTarget,
                          fmt::format("Logging 'load' event: {}kg at 2026-03-01 12:35:06 UTC", 1000.0f + c.moved)))
            << c.name;
      }
      continue;
    }
    EXPECT_EQ(sup.state(), State::Hold) << c.name;
    EXPECT_EQ(sup.max_weight, sup.filtered_weight) << c.name;
    if (c.state == State::Unloading) {
      // Ended where the weighing stopped, 1000 kg after its start.
      ASSERT_EQ(calls.size(), 1u) << c.name;
      const auto& report = std::get<UnloadReportCall>(calls[0]).packet;
      EXPECT_EQ(report.end_weight, 4000.0f) << c.name;
      EXPECT_EQ(report.end_date, kUtc + 2s) << c.name;
    } else {
      EXPECT_TRUE(calls.empty()) << c.name;
    }
  }
}

TEST(DetectionControls, SmallEventsAndContinuation) {
  testing::LogCapture logs(log::Level::Info);
  // 0.9 kg unload: ignored, max_weight kept.
  WeightDetectionSupervisor unload = make();
  go(unload, State::Unloading);
  unload.max_weight = 1000.0f;
  unload.unload_min_weight = 999.1f;
  unload.handle(Event::ManualUnloadEnd);
  unload.process_detection_controls(kUtc + 789ms);
  EXPECT_EQ(unload.max_weight, 1000.0f);
  EXPECT_TRUE(unload.take_calls().empty());
  EXPECT_TRUE(logs.contains(log::Level::Info, kDetectionTarget,
                            "Ignoring small 'unload' event: 1kg at 2026-03-01 12:34:56.789 UTC"));
  // 0.9 kg load: ignored, but min_weight becomes load_max_weight.
  WeightDetectionSupervisor load = make();
  go(load, State::Loading);
  load.min_weight = 500.0f;
  load.load_max_weight = 500.9f;
  load.handle(Event::AutoLoadEnd);
  load.process_detection_controls(kUtc);
  EXPECT_EQ(load.min_weight, 500.9f);
  EXPECT_TRUE(
      logs.contains(log::Level::Info, kDetectionTarget, "Ignoring small 'load' event: 1kg at 2026-03-01 12:34:56 UTC"));

  // An unload start within threshold_reset of the last unload's end continues it.
  WeightDetectionSupervisor cont = make();
  cont.unload_min_weight = 4000.0f;  // end weight of the previous unload
  cont.max_weight = 4010.0f;
  cont.handle(Event::ManualUnloadStart);
  cont.process_detection_controls(kUtc);
  EXPECT_EQ(cont.max_weight, 4000.0f);
  auto calls = cont.take_calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& start = std::get<UnloadStartCall>(calls[0]).packet;
  EXPECT_EQ(start.start_weight, 4000.0f);
  EXPECT_EQ(start.total_weight, 0.0f);
  EXPECT_EQ(start.end_weight, 0.0f);
  EXPECT_EQ(start.end_date, UtcTime{});
  EXPECT_EQ(start.start_date, kUtc);
  EXPECT_FALSE(start.truckload_id);
  // Outside the tolerance: a new unload starting at max_weight.
  WeightDetectionSupervisor fresh = make();
  fresh.unload_min_weight = 3000.0f;
  fresh.max_weight = 4010.0f;
  fresh.handle(Event::AutoUnloadStart);
  fresh.process_detection_controls(kUtc);
  EXPECT_EQ(fresh.unload_min_weight, 4010.0f);
  EXPECT_EQ(fresh.state_machine.storage().control, DetectionControl::None);
}

TEST(DetectionControls, UnloadReportAndEndWithoutType) {
  testing::LogCapture logs(log::Level::Info);
  WeightDetectionSupervisor sup = make();
  go(sup, State::Unloading);
  sup.max_weight = 5000.0f;
  sup.unload_min_weight = 1000.4f;
  sup.gate_close_override_duty = 60.0f;
  sup.start_time = kUtc;
  sup.filtered_weight = 1000.0f;
  sup.handle(Event::ManualUnloadEnd);
  sup.process_detection_controls(kUtc + 123456us);
  auto calls = sup.take_calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& report = std::get<UnloadReportCall>(calls[0]).packet;
  EXPECT_EQ(report.total_weight, 5000.0f - 1000.4f);
  EXPECT_EQ(report.start_weight, 5000.0f);
  EXPECT_EQ(report.end_weight, 1000.4f);
  EXPECT_EQ(report.end_date, kUtc + 123456us);
  EXPECT_EQ(sup.max_weight, 1000.4f);
  EXPECT_EQ(sup.gate_close_override_duty, 0.0f);
  EXPECT_EQ(sup.lower_threshold, 950.0f);  // re-centred on the filtered weight
  EXPECT_TRUE(logs.contains(log::Level::Info, kDetectionTarget,
                            "Logging 'unload' event: 4000kg at 2026-03-01 12:34:56.123456 UTC"));

  WeightDetectionSupervisor none = make();
  none.state_machine.storage().control = DetectionControl::End;
  none.process_detection_controls(kUtc);
  EXPECT_TRUE(logs.contains(log::Level::Warn, kDetectionTarget, "Event wasn't a load or unload!"));
}

utils::Truck truck(std::string id, std::string truckload, float capacity, float accumulated) {
  utils::Truck t;
  t.id = std::move(id);
  t.active_truckload_id = std::move(truckload);
  t.weight_capacity = capacity;
  t.weight_accumulated = accumulated;
  return t;
}

TEST(DetectionTarget, TargetDutyAndAlarms) {
  struct Case {
    const char* name;
    float capacity;
    float accumulated;
    std::vector<float> gate;
    std::vector<float> residual;
    bool gate_close;
    float max_weight;
    float cart;
    bool reached;
    float duty;
    bool residual_warning = false;
  };
  const Case cases[] = {
      // total = 2000 + (5000 - 2000) = 5000 = target: duty 100
      {"duty 100 at the target", 5000.0f, 2000.0f, {}, {}, true, 5000.0f, 2000.0f, true, 100.0f},
      {"without gate close no duty", 5000.0f, 2000.0f, {}, {}, false, 5000.0f, 2000.0f, true, 0.0f},
      {"below the target", 6000.0f, 2000.0f, {}, {}, true, 5000.0f, 2000.0f, false, 0.0f},
      // residual = 50 / 100 × 2000 = 1000: target 5000
      {"residual lowers the target", 6000.0f, 2000.0f, {50.0f}, {2000.0f}, true, 5000.0f, 2000.0f, true, 100.0f},
      {"empty gate lists: residual 0", 6000.0f, 2000.0f, {50.0f}, {}, true, 5000.0f, 2000.0f, false, 0.0f},
      // no active truck: capacity 0 (or below) reaches nothing
      {"no truck is skipped", 0.0f, 0.0f, {}, {}, true, 5000.0f, 2000.0f, false, 0.0f},
      {"a negative capacity is no truck", -100.0f, 0.0f, {}, {}, true, 5000.0f, 2000.0f, false, 0.0f},
      // A full truck: residual 100 / 100 × 10000 = 10000 over capacity 2000, target -8000, total 1000:
      // reached with the warning; duty 1000 / -8000 × 85 + 15 = 4.375
      {"residual over the capacity", 2000.0f, 0.0f, {100.0f}, {10000.0f}, true, 3000.0f, 2000.0f, true, 4.375f, true},
      {"residual over the capacity, duty at its floor", 2000.0f, 0.0f, {100.0f}, {3000.0f}, true, 3000.0f, 2000.0f,
       true, 1.0f, true},
      // residual = capacity: target 0, an infinite quotient; the duty takes its floor
      {"residual equal to the capacity", 2000.0f, 0.0f, {100.0f}, {2000.0f}, true, 3000.0f, 2000.0f, true, 1.0f,
       true},
      {"residual equal to the capacity, nothing unloaded", 2000.0f, 0.0f, {100.0f}, {2000.0f}, true, 2000.0f, 2000.0f,
       true, 1.0f, true},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs(log::Level::Info);
    WeightDetectionSupervisor sup = make();
    sup.auto_gate_close_for_weight = c.gate_close;
    sup.active_truck = truck("t1", "", c.capacity, c.accumulated);
    sup.gate_position = c.gate;
    sup.gate_residual_weight_max = c.residual;
    go(sup, State::Unloading);
    sup.max_weight = c.max_weight;
    sup.weight_cart = c.cart;
    sup.filtered_weight = c.cart;
    sup.calculate_weight_thresholds(c.cart);
    sup.step(kMono, false, kUtc);
    EXPECT_EQ(sup.target_reached, c.reached) << c.name;
    EXPECT_EQ(sup.gate_close_override_duty, c.duty) << c.name;
    EXPECT_EQ(logs.contains(log::Level::Info, kDetectionTarget, "Weight Target Reached!"), c.reached) << c.name;
    EXPECT_EQ(logs.contains(log::Level::Warn, kDetectionTarget, "Residual Estimate more than truck Capacity!"),
              c.residual_warning)
        << c.name;
  }

  // Alarms: present, above 0 and reached, raised once each, in order 1 to 4.
  WeightDetectionSupervisor sup = make();
  utils::Truck t = truck("t1", "", 10000.0f, 1000.0f);
  t.weight_alarm_1 = 3000.0f;
  t.weight_alarm_2 = 0.0f;  // not an alarm
  t.weight_alarm_3 = 2000.0f;
  t.weight_alarm_4 = 9000.0f;
  sup.active_truck = t;
  go(sup, State::Unloading);
  sup.max_weight = 5000.0f;
  sup.weight_cart = 2000.0f;  // unload 3000, total 4000
  sup.filtered_weight = 2000.0f;
  sup.step(kMono, false, kUtc);
  auto calls = sup.take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(std::get<TruckAlarmCall>(calls[0]), (TruckAlarmCall{1, 4000.0f, 1000.0f, 3000.0f}));
  EXPECT_EQ(std::get<TruckAlarmCall>(calls[1]), (TruckAlarmCall{3, 4000.0f, 1000.0f, 3000.0f}));
  EXPECT_EQ(sup.truck_alarm_raised, (std::array<bool, 4>{true, false, true, false}));
  // The unload ends; the flags stay into the next unload of the same truck: nothing raised again.
  sup.handle(Event::ManualUnloadEnd);
  sup.process_detection_controls(kUtc);
  sup.take_calls();
  sup.handle(Event::ManualUnloadStart);
  sup.process_detection_controls(kUtc);
  sup.take_calls();
  sup.step(kMono, false, kUtc);
  EXPECT_TRUE(sup.take_calls().empty());
  EXPECT_EQ(sup.truck_alarm_raised, (std::array<bool, 4>{true, false, true, false}));
}

TEST(DetectionTruck, ChangesByState) {
  const std::string old_load = "6f1c2a4e-8b3d-4c5e-9f0a-1b2c3d4e5f60";
  testing::LogCapture logs(log::Level::Info);
  // Unchanged: stored, nothing else.
  WeightDetectionSupervisor same = make();
  same.active_truck = truck("t1", old_load, 1.0f, 0.0f);
  same.truck_alarm_raised = {true, true, false, false};
  go(same, State::Unloading);
  utils::Truck renamed = truck("t1", old_load, 2.0f, 0.0f);
  renamed.name = "other";
  same.on_active_truck(renamed);
  EXPECT_EQ(same.state(), State::Unloading);
  EXPECT_EQ(same.active_truck, renamed);
  EXPECT_EQ(same.truck_alarm_raised, (std::array<bool, 4>{true, true, false, false}));

  // Holding: alarms and the previous truckload cleared.
  WeightDetectionSupervisor hold = make();
  hold.active_truck = truck("t1", old_load, 1.0f, 0.0f);
  hold.truck_alarm_raised = {true, true, true, true};
  hold.previous_truckload_id = parse_uuid(old_load);
  hold.on_active_truck(truck("t2", "x", 1.0f, 0.0f));
  EXPECT_EQ(hold.truck_alarm_raised, (std::array<bool, 4>{}));
  EXPECT_FALSE(hold.previous_truckload_id);
  EXPECT_TRUE(logs.contains(log::Level::Info, kDetectionTarget, "Resetting Truck Alarms"));

  // Unloading: the unload ends with the old truckload, and the new truck's alarms can be raised.
  WeightDetectionSupervisor mid = make();
  utils::Truck old_truck = truck("t1", old_load, 10000.0f, 0.0f);
  old_truck.weight_alarm_1 = 100.0f;
  mid.active_truck = old_truck;
  go(mid, State::Unloading);
  mid.max_weight = 3000.0f;
  mid.weight_cart = 2000.0f;
  mid.filtered_weight = 2000.0f;
  mid.step(kMono, false, kUtc);
  ASSERT_EQ(mid.take_calls().size(), 1u);  // alarm 1 of the old truck
  mid.unload_min_weight = 2000.0f;
  utils::Truck new_truck = truck("t2", "not-a-uuid", 10000.0f, 0.0f);
  new_truck.weight_alarm_1 = 100.0f;
  mid.on_active_truck(new_truck);
  EXPECT_EQ(mid.state(), State::Hold);
  EXPECT_EQ(mid.truck_alarm_raised, (std::array<bool, 4>{}));
  mid.process_detection_controls(kUtc);
  auto calls = mid.take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<UnloadReportCall>(calls[0]).packet.truckload_id, parse_uuid(old_load));
  EXPECT_EQ(mid.state_machine.storage().mode, DetectionMode::Auto);
  // The next unload (of the new truck) raises its alarm 1.
  mid.handle(Event::ManualUnloadStart);
  mid.process_detection_controls(kUtc);
  mid.take_calls();
  mid.weight_cart = 1800.0f;
  mid.step(kMono, false, kUtc);
  calls = mid.take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<TruckAlarmCall>(calls[0]).alarm, 1);

  // An old truckload that is not a UUID: no truckload in the report.
  WeightDetectionSupervisor bad = make();
  bad.active_truck = truck("t1", "not-a-uuid", 0.0f, 0.0f);
  go(bad, State::Unloading);
  bad.max_weight = 3000.0f;
  bad.unload_min_weight = 2000.0f;
  bad.on_active_truck(truck("t2", old_load, 0.0f, 0.0f));
  bad.process_detection_controls(kUtc);
  calls = bad.take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(std::get<UnloadReportCall>(calls[0]).packet.truckload_id);
}

TEST(DetectionTruck, IgnoredUnloadKeepsPreviousTruckloadForTheNextReport) {
  const std::string old_load = "6f1c2a4e-8b3d-4c5e-9f0a-1b2c3d4e5f60";
  WeightDetectionSupervisor sup = make();
  sup.active_truck = truck("t1", old_load, 0.0f, 0.0f);
  go(sup, State::Unloading);
  sup.max_weight = 3000.0f;
  sup.unload_min_weight = 2999.5f;  // 0.5 kg: ignored
  sup.on_active_truck(truck("t1", "7a1c2a4e-8b3d-4c5e-9f0a-1b2c3d4e5f60", 0.0f, 0.0f));
  sup.process_detection_controls(kUtc);
  EXPECT_TRUE(sup.take_calls().empty());
  EXPECT_EQ(sup.previous_truckload_id, parse_uuid(old_load));
  sup.unload_min_weight = 0.0f;
  sup.handle(Event::ManualUnloadStart);
  sup.process_detection_controls(kUtc);
  sup.take_calls();
  sup.unload_min_weight = 1000.0f;
  sup.handle(Event::ManualUnloadEnd);
  sup.process_detection_controls(kUtc);
  auto calls = sup.take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<UnloadReportCall>(calls[0]).packet.truckload_id, parse_uuid(old_load));
  EXPECT_FALSE(sup.previous_truckload_id);
}

TEST(DetectionText, TimesFloatsAndUuids) {
  EXPECT_EQ(format_utc(kUtc), "2026-03-01 12:34:56 UTC");
  EXPECT_EQ(format_utc(kUtc + 789ms), "2026-03-01 12:34:56.789 UTC");
  EXPECT_EQ(format_utc(kUtc + 789001us), "2026-03-01 12:34:56.789001 UTC");
  EXPECT_EQ(format_utc(kUtc + 7ns), "2026-03-01 12:34:56.000000007 UTC");
  EXPECT_EQ(f32_debug(1250.0f), "1250.0");
  EXPECT_EQ(f32_debug(-3.0f), "-3.0");
  EXPECT_EQ(f32_debug(1250.5f), "1250.5");
  EXPECT_TRUE(parse_uuid("6F1C2A4E-8B3D-4C5E-9F0A-1B2C3D4E5F60"));
  EXPECT_FALSE(parse_uuid("6f1c2a4e8b3d4c5e9f0a1b2c3d4e5f60"));
  EXPECT_FALSE(parse_uuid("{6f1c2a4e-8b3d-4c5e-9f0a-1b2c3d4e5f6}"));
  EXPECT_FALSE(parse_uuid("6f1c2a4e-8b3d-4c5e-9f0a-1b2c3d4e5f6g"));
}

}  // namespace
}  // namespace vardel::weight::detection_core_test
