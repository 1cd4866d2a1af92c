// labels: unit weight

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reloadable_log/repeat.hpp"
#include "testing/log_capture.hpp"
#include "weight/processor_core.hpp"
#include "weight/replay.hpp"

namespace vardel::weight {
namespace {

using namespace std::chrono_literals;
using State = SmartFilterChart::State;
using utils::WeightDistribution;
using utils::WeightProcessorState;

// Drives the weight supervisor and its filter by hand and checks states, weights and log lines.
// Inputs go in through apply(), online flags through on_loadcells_online(), which feeds the state
// machine, and tick() does the periodic work on a filter the caller owns. Once the cells are
// online, nine ticks gather cart weights, and their median preloads the filter. After that each
// tick steps the filter with the previous tick's cart weight and updates the average with the new
// one. Tests that need the configured state must therefore go online and tick nine times first.
struct FakeClock {
  MonoClock::time_point now{std::chrono::seconds(1000)};
  MonoNow fn() {
    return [this] { return now; };
  }
};

// One load cell whose raw weight is the cart weight (offset 0, factor 1).
ProcessorInputs one_cell(float weight) {
  ProcessorInputs in;
  in.loadcell_count = 1;
  in.loadcells_online = {true};
  in.loadcells_weight = {weight};
  in.loadcells_reversal = {false};
  in.loadcells_offset = {0.0f};
  in.calibration_factor = 1.0f;
  in.weight_ema_alpha = 0.5f;
  // No cell has index -1, so there is no hitch cell and the whole weight counts as axle weight.
  in.loadcell_hitch_position = -1;
  // Limits this wide keep the distribution Balanced for the weights used here, so it does not
  // disturb tests about other things.
  in.overload_threshold_rear = -1e9f;
  in.overload_threshold_front = 1e9f;
  return in;
}

// A count of zero or less means offline whatever the flags say. Otherwise the scan covers the
// flags that exist within the count and looks for a false one, which is why an empty list with
// count 1 passes.
TEST(MonitorLoadcells, CountsAndLists) {
  struct Case {
    std::int32_t count;
    std::vector<bool> online;
    bool expected;
  };
  const Case cases[] = {
      {0, {true, true}, false},
      {-3, {true}, false},
      {4, {true, true, true}, true},  // the missing fourth flag is not checked
      {4, {true, false, true, true}, false},
      {2, {true, true, false}, true},  // flags past the count are not looked at
      {1, {}, true},
  };
  for (const Case& c : cases) {
    WeightProcessorSupervisor sup;
    sup.loadcell_count = c.count;
    EXPECT_EQ(sup.monitor_loadcells(c.online), c.expected) << c.count;
  }
}

TEST(SmartFilterMachine, TableAndLogs) {
  testing::LogCapture capture(log::Level::Trace);
  WeightProcessorSupervisor sup;
  sup.loadcell_count = 2;
  // Going online leads to the configuring state, not straight to the configured one, because the
  // filter still needs its nine samples.
  sup.on_loadcells_online({true, true});
  EXPECT_EQ(sup.state_machine.state(), State::SmartFilterConfiguring);
  EXPECT_TRUE(capture.contains(log::Level::Trace, kProcessorTarget, "dispatched Online to State(LoadCellsOffline)"));
  EXPECT_TRUE(
      capture.contains(log::Level::Info, kProcessorTarget, "transitioned: LoadCellsOffline -> SmartFilterConfiguring"));
  // Online again: the state and its superstate are asked, nobody handles it.
  capture.clear();
  sup.on_loadcells_online({true, true});
  EXPECT_EQ(capture.lines_for(std::string(kProcessorTarget)),
            (std::vector<std::pair<log::Level, std::string>>{
                {log::Level::Trace, "Load Cells: [true, true]"},
                {log::Level::Trace, "Load cells online"},
                {log::Level::Trace, "dispatched Online to State(SmartFilterConfiguring)"},
                {log::Level::Trace, "dispatched Online to Superstate(LoadCellsOnline)"},
            }));
  // Offline is handled by the superstate.
  capture.clear();
  // One silent cell is enough to take the whole cart offline.
  sup.on_loadcells_online({true, false});
  EXPECT_EQ(sup.state_machine.state(), State::LoadCellsOffline);
  EXPECT_TRUE(
      capture.contains(log::Level::Trace, kProcessorTarget, "dispatched Offline to Superstate(LoadCellsOnline)"));
  EXPECT_TRUE(
      capture.contains(log::Level::Info, kProcessorTarget, "transitioned: SmartFilterConfiguring -> LoadCellsOffline"));
  // Ignored events leave the state alone.
  SmartFilterMachine m;
  // handle() returns false for an event that neither the state nor a superstate acts on.
  EXPECT_FALSE(m.handle(SmartFilterChart::Event::Reconfigure));
  EXPECT_FALSE(m.handle(SmartFilterChart::Event::Configured));
  EXPECT_EQ(m.processor_state(), WeightProcessorState::LoadCellsOffline);
}

TEST(ProcessorCore, CountZeroOrNegativeStaysOffline) {
  for (std::int32_t count : {0, -1}) {
    WeightProcessorSupervisor sup;
    SmartFilter filter;
    ProcessorInputs in = one_cell(100.0f);
    in.loadcell_count = count;
    sup.apply(in);
    // The flag is true, but the count of zero or less makes the check fail, so the machine is sent
    // Offline.
    sup.on_loadcells_online({true});
    // A known value is set first, so that Unknown below proves that the offline tick overwrites
    // it.
    sup.weight_distribution = WeightDistribution::Balanced;
    sup.tick(filter);
    const ProcessorOutputs out = sup.outputs();
    EXPECT_EQ(out.state, WeightProcessorState::LoadCellsOffline);
    EXPECT_EQ(out.weight_distribution, WeightDistribution::Unknown);
    EXPECT_EQ(out.weight_cart, 0.0f);  // nothing recomputed while offline
  }
}

TEST(ProcessorCore, Calculations) {
  WeightProcessorSupervisor sup;
  sup.loadcells_weight_tared = {10, 20, 30, 40};
  sup.calibration_factor = 1.0f;
  // The cell at the hitch index gives the hitch weight and the others add up to the axle weight:
  // 30, and 10 + 20 + 40 = 70.
  sup.loadcell_hitch_position = 2;
  sup.calculate_cart_weight();
  EXPECT_EQ(sup.weight_hitch, 30.0f);
  EXPECT_EQ(sup.weight_axle, 70.0f);
  EXPECT_EQ(sup.weight_cart, 100.0f);
  // An index past the list means no hitch cell. The total stays 100 and moves to the axle.
  sup.loadcell_hitch_position = 9;
  sup.calculate_cart_weight();
  EXPECT_EQ(sup.weight_hitch, 0.0f);
  EXPECT_EQ(sup.weight_axle, 100.0f);

  // The three lists differ in length on purpose. Only the first cell has a weight, an offset and a
  // reversal flag, so the result has one entry: 100 - 10 = 90, negated to -90.
  sup.loadcells_weight = {100, 200};
  sup.loadcells_offset = {10};
  sup.loadcells_reversal = {true, false};
  sup.calculate_adjusted_weight();
  EXPECT_EQ(sup.loadcells_weight_tared, (std::vector<float>{-90.0f}));

  struct AlphaCase {
    float in;
    float out;
    bool clamped;
  };
  // The factor is held within 0.001 to 1, and the flag tells whether it had to be changed. A value
  // exactly on the limit is not reported as clamped.
  for (const AlphaCase& c : {AlphaCase{0.0f, 0.001f, true}, AlphaCase{5.0f, 1.0f, true}, AlphaCase{0.3f, 0.3f, false},
                             AlphaCase{0.001f, 0.001f, false}}) {
    WeightProcessorSupervisor s;
    SmartFilter filter;
    s.apply(one_cell(100.0f));
    s.weight_ema_alpha = c.in;
    // The event is sent straight to the machine, without going through the check of the flags.
    s.state_machine.handle(SmartFilterChart::Event::Online);
    for (int i = 0; i < 9; ++i) s.tick(filter);  // configuring
    ProcessorInputs in = s.inputs();
    // The raw factor is put in again, so the first averaging tick is sure to see the unclamped
    // value.
    in.weight_ema_alpha = c.in;
    s.apply(in);
    s.tick(filter);  // configured: the average runs
    EXPECT_EQ(s.outputs().weight_ema_alpha, c.out) << c.in;
    EXPECT_EQ(s.outputs().weight_ema_alpha_clamped, c.clamped) << c.in;
  }

  WeightProcessorSupervisor cal;
  cal.calibration_factor = 1.0f;
  // The factor is scaled by target over measured weight: 1 * 1200 / 1000 = 1.2. The second call
  // starts from 1.2 and gives 1.44.
  EXPECT_EQ(cal.calibrate_begin(1000.0f, 1200.0f), 1.2f);
  EXPECT_NEAR(cal.calibrate_begin(1000.0f, 1200.0f), 1.44f, 1e-6f);  // the factor compounds
  // A default supervisor has factor 0, which no multiplication could ever move, so it is replaced
  // by 1. A measured or target weight of zero then leaves the factor as it is, instead of dividing
  // by zero or wiping the factor out.
  WeightProcessorSupervisor zero;
  EXPECT_EQ(zero.calibrate_begin(0.0f, 1200.0f), 1.0f);  // factor 0 becomes 1
  EXPECT_EQ(zero.calibrate_begin(1000.0f, 0.0f), 1.0f);  // kept

  WeightProcessorSupervisor vol;
  vol.weight_ema = 1000.0f;
  // With density 0 the volume is set to 0 and no division takes place.
  vol.active_crop_density = 0.0f;
  vol.calculate_ema_volume();
  EXPECT_EQ(vol.weight_ema_volume, 0.0f);
  vol.active_crop_density = 2.0f;
  vol.calculate_ema_volume();
  EXPECT_EQ(vol.weight_ema_volume, 1000.0f * 2.2046226f / 2.0f);

  WeightProcessorSupervisor dist;
  dist.overload_threshold_rear = -100.0f;
  dist.overload_threshold_front = 500.0f;
  // Both limits are exclusive: a hitch weight exactly on a threshold is still Balanced.
  for (auto [hitch, expected] :
       {std::pair{-101.0f, WeightDistribution::OverloadedRear}, std::pair{-100.0f, WeightDistribution::Balanced},
        std::pair{500.0f, WeightDistribution::Balanced}, std::pair{501.0f, WeightDistribution::OverloadedFront}}) {
    dist.weight_hitch = hitch;
    dist.calculate_weight_distribution();
    EXPECT_EQ(dist.weight_distribution, expected) << hitch;
  }
}

// A configuring tick samples the cart weight it has just computed. Sorted, the nine samples are 1
// to 9 and the middle one is 5. Had it sampled the weight of the tick before, the list would start
// with 0 and miss the 6, and the median would be 4.
TEST(ProcessorCore, MedianOfNineSeedsTheFilter) {
  WeightProcessorSupervisor sup;
  FakeClock clock;
  SmartFilter filter({}, clock.fn());
  sup.apply(one_cell(0.0f));
  sup.on_loadcells_online({true});
  for (float w : {5.0f, 1.0f, 9.0f, 3.0f, 7.0f, 2.0f, 8.0f, 4.0f, 6.0f}) {
    ASSERT_EQ(sup.state_machine.state(), State::SmartFilterConfiguring);
    // Starting from inputs() keeps the values the last tick wrote. Only the raw cell weight is
    // replaced.
    ProcessorInputs in = sup.inputs();
    in.loadcells_weight = {w};
    sup.apply(in);
    sup.tick(filter);
  }
  // The ninth tick itself completes the configuration, so the filter's weight is available without
  // a tenth.
  EXPECT_EQ(sup.state_machine.state(), State::SmartFilterConfigured);
  EXPECT_EQ(sup.outputs().smart_filter_weight, 5.0f);
  EXPECT_EQ(filter.filtered_weight(), 5.0f);
  EXPECT_EQ(sup.prefilter.size(), 9u);
}

TEST(ProcessorCore, TotalOrderMedian) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN has no place under the < operator, which breaks the ordering a sort relies on. In the
  // total order a positive NaN sorts after every number and a negative one before, so the middle
  // moves from 5 to 4 but stays a number.
  EXPECT_EQ(WeightProcessorSupervisor::total_order_median({nan, 1, 2, 3, 4, 5, 6, 7, 8}), 5.0f);
  EXPECT_EQ(WeightProcessorSupervisor::total_order_median({-nan, 1, 2, 3, 4, 5, 6, 7, 8}), 4.0f);
  const float m =
      WeightProcessorSupervisor::total_order_median({0.0f, -0.0f, -0.0f, -0.0f, -0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  // 0.0 and -0.0 compare equal, so only the sign bit can tell which of them was picked.
  EXPECT_FALSE(std::signbit(m));  // four −0 sort first, index 4 is +0
  EXPECT_TRUE(std::signbit(
      WeightProcessorSupervisor::total_order_median({-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, 0.0f, 0.0f, 0.0f, 0.0f})));
}

// The weight written at one tick enters the filter at the next and moves its output four ticks later.
TEST(ProcessorCore, CartWeightChangeReachesFilterOutputFiveTicksLater) {
  ProcessorReplay replay;
  std::string out;
  const char* setup[] = {"set count 1",   "set hitch -1",      "set alpha 0.5",  "set factor 1",
                         "set rear -1e9", "set front 1e9",     "set reversal 0", "set offset 0",
                         "at 0 start",    "at 0 weights 1000", "at 0 online 1"};
  for (const char* line : setup) ASSERT_TRUE(replay.feed(line, out));
  std::int64_t t = 0;
  // A failed ASSERT_TRUE in here leaves only the lambda, not the test.
  auto tick = [&] {
    t += 125;
    out.clear();
    ASSERT_TRUE(replay.feed("at " + std::to_string(t) + " tick", out));
  };
  // Nine ticks configure the filter, and the rest let its output come to rest at 1000.
  for (int i = 0; i < 30; ++i) tick();  // configured and settled at 1000
  ASSERT_EQ(replay.supervisor().state_machine.state(), State::SmartFilterConfigured);
  const float settled = replay.supervisor().smart_filter_weight;
  // The weight changes at the time of the last tick but after it, so the next tick is the first to
  // see it.
  ASSERT_TRUE(replay.feed("at " + std::to_string(t) + " weights 2000", out));
  tick();  // writes WEIGHT_CART 2000; the filter stepped with the old 1000
  EXPECT_EQ(replay.supervisor().weight_cart, 2000.0f);
  EXPECT_EQ(replay.supervisor().smart_filter_weight, settled);
  for (int i = 0; i < 4; ++i) {
    tick();  // the filter takes 2000 from here on, delayed by four stages
    EXPECT_EQ(replay.supervisor().smart_filter_weight, settled) << i;
  }
  // The first 2000 now leaves the fourth delay stage and reaches the averages.
  tick();
  EXPECT_GT(replay.supervisor().smart_filter_weight, settled);
}

TEST(ProcessorCore, TareOrCalibrationWhileConfiguringDropsOldSamples) {
  for (bool tare : {true, false}) {
    WeightProcessorSupervisor sup;
    SmartFilter filter;
    sup.apply(one_cell(100.0f));
    sup.on_loadcells_online({true});
    // Five samples are fewer than the nine needed, so the tare or calibration arrives in the
    // middle of configuring.
    for (int i = 0; i < 5; ++i) sup.tick(filter);
    ASSERT_EQ(sup.prefilter.size(), 5u);
    if (tare) {
      EXPECT_EQ(sup.tare_begin(filter), (std::vector<float>{100.0f}));
      sup.tare_finish();
    } else {
      sup.calibrate_begin(100.0f, 200.0f);
      sup.calibrate_finish();
    }
    // The old samples were taken with the old offset or factor, and mixing them with new ones
    // would give a median that fits neither. Had the five been kept, the fourth tick below would
    // already complete the configuration.
    EXPECT_TRUE(sup.prefilter.empty());
    EXPECT_EQ(sup.state_machine.state(), State::SmartFilterConfiguring);
    // Nine fresh samples are needed again.
    for (int i = 0; i < 8; ++i) sup.tick(filter);
    EXPECT_EQ(sup.state_machine.state(), State::SmartFilterConfiguring);
    sup.tick(filter);
    EXPECT_EQ(sup.state_machine.state(), State::SmartFilterConfigured);
  }
}

TEST(ProcessorCore, TareZeroesAveragesAndPreloadsFilter) {
  WeightProcessorSupervisor sup;
  SmartFilter filter;
  sup.loadcells_weight = {1.0f, 2.0f};
  sup.weight_ema = 50.0f;
  sup.weight_ema_volume = 60.0f;
  // The filter starts at a weight other than 0, so the 0 read after the tare proves the preload.
  filter.preload(500.0f);
  EXPECT_EQ(sup.tare_begin(filter), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(sup.weight_ema, 0.0f);
  EXPECT_EQ(sup.weight_ema_volume, 0.0f);
  EXPECT_EQ(filter.filtered_weight(), 0.0f);
  // The capture starts after tare_begin(), so the line found must come from tare_finish().
  testing::LogCapture capture(log::Level::Info);
  sup.tare_finish();
  EXPECT_TRUE(capture.contains(log::Level::Info, kProcessorTarget, "Weight Tared"));
}

TEST(ProcessorCore, NonFiniteCartWeightStepsNeitherFilterNorAverage) {
  testing::LogCapture capture(log::Level::Warn);
  WeightProcessorSupervisor sup;
  SmartFilter filter;
  sup.apply(one_cell(100.0f));
  sup.on_loadcells_online({true});
  for (int i = 0; i < 9; ++i) sup.tick(filter);
  ASSERT_EQ(sup.state_machine.state(), State::SmartFilterConfigured);
  sup.weight_cart = 100.0f;
  sup.tick(filter);
  const float ema = sup.weight_ema;

  const float nan = std::numeric_limits<float>::quiet_NaN();
  ProcessorInputs in = sup.inputs();
  in.loadcells_weight = {nan};
  // The first pass still steps the filter with the last good cart weight and writes NaN. The next
  // two offer that NaN to the filter. A NaN taken in even once would stay in the running averages,
  // so both the filter and the average must skip it.
  for (int i = 0; i < 3; ++i) {
    in.weight_cart = sup.weight_cart;  // read back what the last tick wrote
    sup.apply(in);
    sup.tick(filter);
    EXPECT_TRUE(std::isnan(sup.weight_cart));
    EXPECT_EQ(sup.weight_ema, ema);
    EXPECT_TRUE(std::isfinite(filter.filtered_weight()));
    EXPECT_TRUE(std::isfinite(filter.rate()));
  }
  in.loadcells_weight = {100.0f};
  in.weight_cart = sup.weight_cart;  // NaN: the filter skips this one too
  sup.apply(in);
  sup.tick(filter);
  // This second good tick is the first to offer the filter a finite cart weight again, because the
  // one before still read the NaN.
  in.weight_cart = sup.weight_cart;
  sup.apply(in);
  sup.tick(filter);
  EXPECT_TRUE(std::isfinite(sup.weight_ema));
  EXPECT_TRUE(std::isfinite(sup.smart_filter_weight));
  EXPECT_EQ(capture.events_for(std::string(kProcessorTarget)).size(), 1u);  // one WARN for the run

  // A new run warns again (under the repeat rule: a return within the minute is counted).
  in.loadcells_weight = {nan};
  sup.apply(in);
  sup.tick(filter);
  EXPECT_EQ(capture.occurrences(log::Level::Warn, kProcessorTarget,
                                "Cart weight is nan: weight average skipped until it is a number again"),
            2u);
}

TEST(ProcessorCore, ListLengthsWarnedAndUsed) {
  testing::LogCapture capture(log::Level::Warn);
  WeightProcessorSupervisor sup;
  ProcessorInputs in = one_cell(1.0f);
  in.loadcell_count = 2;
  // This list already has two entries, as many as the count, so it adds no warning.
  in.loadcells_weight_tared = {1.0f, 2.0f};
  sup.apply(in);
  EXPECT_EQ(capture.lines_for("parameter_store"),
            (std::vector<std::pair<log::Level, std::string>>{
                {log::Level::Warn, "LOADCELLS_ONLINE contains 1 elements, expected 2"},
                {log::Level::Warn, "LOADCELLS_WEIGHT contains 1 elements, expected 2"},
                {log::Level::Warn, "LOADCELLS_REVERSAL contains 1 elements, expected 2"},
                {log::Level::Warn, "LOADCELLS_OFFSET contains 1 elements, expected 2"},
            }));
  // A short list is used at its own length and is not filled up to the count.
  EXPECT_EQ(sup.loadcells_weight, (std::vector<float>{1.0f}));
}

// The transition lines through the machine itself, on the log's test clock: the cells silent 0.6 s
// in three episodes minutes apart are six edges each written each time; twenty flaps within seconds
// are written once for each edge and then counted, with one true count line.
std::chrono::steady_clock::time_point g_machine_log_now = std::chrono::steady_clock::time_point() + std::chrono::hours(50);
TEST(SmartFilterMachine, EachEdgeIsWrittenEachTimeAndAFlappingBurstIsCounted) {
  // The destructor puts the default clock back even when an ASSERT leaves the test early, so later
  // tests do not run on the frozen time. The lambda captures nothing, so the time it reads lives
  // at namespace scope.
  struct TestClock {
    TestClock() { log::set_repeat_clock([] { return g_machine_log_now; }); }
    ~TestClock() { log::set_repeat_clock(nullptr); }
  } clock;
  testing::LogCapture capture(log::Level::Info);
  // Repeated lines are held back until they are due, and moving the clock alone writes nothing.
  // The flush after each move lets a due count line appear.
  const auto advance = [](std::chrono::milliseconds d) {
    g_machine_log_now += d;
    log::flush_due_repeated_lines();
  };
  WeightProcessorSupervisor sup;
  sup.loadcell_count = 1;
  const std::string offline = "transitioned: SmartFilterConfiguring -> LoadCellsOffline";
  const std::string online = "transitioned: LoadCellsOffline -> SmartFilterConfiguring";
  sup.on_loadcells_online({true});
  // Each episode adds one edge of either kind. With the start-up edge that makes three offline and
  // four online lines.
  for (int episode = 0; episode < 3; ++episode) {
    advance(210s);
    sup.on_loadcells_online({false});
    advance(600ms);
    sup.on_loadcells_online({true});
  }
  advance(30s);
  EXPECT_EQ(capture.count(log::Level::Info, kProcessorTarget, offline), 3u);
  EXPECT_EQ(capture.count(log::Level::Info, kProcessorTarget, online), 4u);  // start-up's too
  const auto lines_before = capture.lines_for(std::string(kProcessorTarget)).size();
  // Twenty flaps a second apart: the first of each edge was said minutes ago, so it is written; the
  // rest repeat within seconds.
  advance(210s);
  for (int flap = 0; flap < 20; ++flap) {
    // Even flaps go offline and odd ones online, so the burst starts with offline and ends with
    // online, ten of each.
    sup.on_loadcells_online({flap % 2 != 0});
    advance(1s);
  }
  // Moving on in single seconds lets the flush find the count line close to the moment it falls
  // due, not after one long jump.
  for (int second = 0; second < 30; ++second) advance(1s);
  const auto lines = capture.lines_for(std::string(kProcessorTarget));
  // Three new lines: the first of each edge and one count. This must be an ASSERT, because the
  // checks below index into the list.
  ASSERT_EQ(lines.size(), lines_before + 3) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[lines_before].second, offline);
  EXPECT_EQ(lines[lines_before + 1].second, online);
  // Twenty flaps less the two written leave 18, nine of each edge. The count line opens with the
  // text that was repeated last, here the online edge.
  EXPECT_EQ(lines[lines_before + 2].second,
            online + " (repeated 18 times in the last 27 s; of these, \"" + offline + "\" 9 times, \"" + online +
                "\" 9 times)");
  EXPECT_EQ(lines[lines_before + 2].first, log::Level::Info);
}

}  // namespace
}  // namespace vardel::weight
