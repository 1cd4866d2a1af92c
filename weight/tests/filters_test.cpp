// labels: unit weight

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "numbers/math.hpp"
#include "weight/filters.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace vardel::weight::filters_test {
namespace {

using namespace std::chrono_literals;
using utils::ConfidenceLevel;

// A monotonic clock the test moves by hand.
struct FakeClock {
  MonoClock::time_point now{std::chrono::seconds(1000)};
  // The returned callable captures this, so the clock must outlive the filter that holds it and
  // must stay at its address. Moving now by hand is seen at the filter's next read.
  MonoNow fn() {
    return [this] { return now; };
  }
};

// Every row takes one step from a fresh copy of base. The fast direction averages with alpha_max,
// here 1, so the output lands on the input, and alpha then shrinks. The slow direction averages
// with the current alpha and grows it afterwards: were 0.5 raised to 0.75 first, the fall to 5
// would give 6.25 and round to 6, not 8.
TEST(AccelAsymEmaFilter, FastAndSlowDirectionsRoundingAndClamp) {
  const AccelAsymEmaFilter base{
      .value = 10.0f, .alpha = 0.5f, .alpha_max = 1.0f, .alpha_min = 0.25f, .accel = 0.5f, .decel = 0.5f};
  struct Case {
    const char* name;
    bool inverted;
    float x;
    float value;
    float alpha;
  };
  const Case cases[] = {
      {"rise is fast", false, 20.0f, 20.0f, 0.25f},   // alpha_max, alpha halves
      {"equal is fast", false, 10.0f, 10.0f, 0.25f},  // equality counts as fast
      {"fall is slow", false, 5.0f, 8.0f, 0.75f},     // 0.5*5 + 0.5*10 = 7.5 -> 8, alpha grows
      {"NaN is slow", false, std::nanf(""), std::nanf(""), 0.75f},
      {"inverted fall is fast", true, 5.0f, 5.0f, 0.25f},
      {"inverted equal is fast", true, 10.0f, 10.0f, 0.25f},
      {"inverted rise is slow", true, 13.0f, 12.0f, 0.75f},  // 11.5 -> 12
  };
  for (const Case& c : cases) {
    AccelAsymEmaFilter f = base;
    f.inverted = c.inverted;
    const float out = f.step(c.x);
    // NaN compares unequal even to itself, so EXPECT_EQ would fail on a correct NaN result.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(out)) << c.name;
    } else {
      EXPECT_EQ(out, c.value) << c.name;
    }
    EXPECT_EQ(f.alpha, c.alpha) << c.name;
  }

  // Halves away from zero: 0.5 * -5 + 0.5 * 0 = -2.5 -> -3 (slow direction of a falling stage).
  AccelAsymEmaFilter neg{.value = 0.0f, .alpha = 0.5f, .alpha_max = 1.0f, .alpha_min = 0.5f};
  EXPECT_EQ(neg.step(-5.0f), -3.0f);
  AccelAsymEmaFilter pos{.value = 0.0f, .alpha = 0.5f, .alpha_max = 1.0f, .alpha_min = 0.5f, .inverted = true};
  EXPECT_EQ(pos.step(5.0f), 3.0f);

  // The factor never leaves [alpha_min, alpha_max].
  AccelAsymEmaFilter grow{.value = 100.0f, .alpha = 0.9f, .alpha_max = 1.0f, .alpha_min = 0.1f, .accel = 0.5f};
  // A fall is the slow direction: 0.9 * 1.5 = 1.35 is cut back to alpha_max.
  grow.step(0.0f);
  EXPECT_EQ(grow.alpha, 1.0f);
  AccelAsymEmaFilter shrink{.value = 0.0f, .alpha = 0.2f, .alpha_max = 1.0f, .alpha_min = 0.15f, .decel = 0.5f};
  // A rise is the fast direction: 0.2 halves to 0.1 and is lifted to alpha_min.
  shrink.step(1.0f);
  EXPECT_EQ(shrink.alpha, 0.15f);
}

TEST(FilterChain, StepsFloodAndAlpha) {
  // Each stage hands out the value it held and keeps the new one, so four stages give their four
  // initial zeros before the first input appears.
  auto delays = FilterChain<DelayFilter>::make(DelayFilter{}, 4);
  std::vector<float> out;
  for (float x : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}) out.push_back(delays.step(x));
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 1, 2}));  // four steps late
  // The flood overwrites what every stage holds, so the 5 and 6 still under way are lost and the
  // next step gives 7 whatever its input.
  delays.flood(7.0f);
  EXPECT_EQ(delays.step(0.0f), 7.0f);

  // A chain without stages passes its input through unchanged.
  FilterChain<DelayFilter> empty(std::vector<DelayFilter>{});
  EXPECT_EQ(empty.step(3.5f), 3.5f);

  auto emas = FilterChain<VariableEmaFilter>::make(VariableEmaFilter{.value = 0.0f, .alpha = 0.5f}, 2);
  // The new factor has to reach both stages and replace the 0.5 given at construction.
  emas.update_alpha(0.25f);
  for (const auto& stage : emas.stages()) EXPECT_EQ(stage.alpha, 0.25f);
  // Not rounded: 0.25*8 = 2, then 0.25*2 = 0.5.
  EXPECT_EQ(emas.step(8.0f), 0.5f);
}

// A level's lower bound belongs to that level, so 200 is already VeryHigh. A plain C++ cast of NaN
// or infinity to an integer is undefined, so those rows fix what the conversion has to give: NaN
// counts as 0, and the infinities land at the two ends.
TEST(DetermineConfidence, Boundaries) {
  const std::pair<float, ConfidenceLevel> cases[] = {
      {-5000.0f, ConfidenceLevel::Max},
      {-0.5f, ConfidenceLevel::Max},
      {std::nanf(""), ConfidenceLevel::Max},  // NaN truncates to 0
      {0.0f, ConfidenceLevel::Max},
      {199.9f, ConfidenceLevel::Max},
      {200.0f, ConfidenceLevel::VeryHigh},
      {399.9f, ConfidenceLevel::VeryHigh},
      {400.0f, ConfidenceLevel::High},
      {600.0f, ConfidenceLevel::Moderate},
      {800.0f, ConfidenceLevel::Low},
      {999.9f, ConfidenceLevel::Low},
      {1000.0f, ConfidenceLevel::VeryLow},
      {1999.0f, ConfidenceLevel::VeryLow},
      {2000.0f, ConfidenceLevel::Min},
      {std::numeric_limits<float>::infinity(), ConfidenceLevel::Min},
      {-std::numeric_limits<float>::infinity(), ConfidenceLevel::Max},
  };
  for (const auto& [noise, level] : cases) {
    EXPECT_EQ(determine_confidence(noise), level) << noise;
  }
}

TEST(SmartFilter, DefaultsTable) {
  FakeClock clock;
  SmartFilter f({}, clock.fn());
  ASSERT_EQ(f.upper_chain().stages().size(), 3u);
  ASSERT_EQ(f.lower_chain().stages().size(), 3u);
  ASSERT_EQ(f.noise_chain().stages().size(), 2u);
  ASSERT_EQ(f.ema_chain().stages().size(), 4u);
  ASSERT_EQ(f.delay_chain().stages().size(), 4u);
  // Upper and lower stages differ only in inverted: the upper one follows rises at once and falls
  // slowly, the lower one does the opposite. Together they form an envelope whose width feeds the
  // noise chain. The factor starts at its minimum.
  EXPECT_EQ(f.upper_chain().stages()[0], (AccelAsymEmaFilter{0.0f, 0.12f, 1.0f, 0.12f, 0.09f, 0.2f, false}));
  EXPECT_EQ(f.lower_chain().stages()[0], (AccelAsymEmaFilter{0.0f, 0.12f, 1.0f, 0.12f, 0.09f, 0.2f, true}));
  EXPECT_EQ(f.noise_chain().stages()[1], (AccelAsymEmaFilter{0.0f, 0.04f, 1.0f, 0.04f, 0.025f, 1.0f, false}));
  EXPECT_EQ(f.ema_chain().stages()[3], (VariableEmaFilter{0.0f, 0.11f}));
  EXPECT_EQ(f.confidence(), ConfidenceLevel::None);
  EXPECT_EQ(f.last_iteration(), clock.now);

  // The initial value fills only the default delay chain; a supplied chain is used unchanged.
  SmartFilter seeded({.initial = 42.0f}, clock.fn());
  EXPECT_EQ(seeded.delay_chain().stages()[2].value, 42.0f);
  EXPECT_EQ(seeded.ema_chain().stages()[0].value, 0.0f);
  SmartFilter custom({.delay_chain = FilterChain<DelayFilter>::make(DelayFilter{1.0f}, 2), .initial = 42.0f},
                     clock.fn());
  EXPECT_EQ(custom.delay_chain(), FilterChain<DelayFilter>::make(DelayFilter{1.0f}, 2));
}

// The worked example: constant input after a preload with the same whole number.
TEST(SmartFilter, NoiseDecaysFromPreloadAsWorkedExample) {
  FakeClock clock;
  SmartFilter f({}, clock.fn());
  f.preload(1234.0f);
  std::vector<float> noise;
  std::vector<ConfidenceLevel> codes;
  for (int i = 0; i < 45; ++i) {
    clock.now += 125ms;
    EXPECT_EQ(f.step(1234.0f), 1234.0f);
    EXPECT_EQ(f.noise_upper_limit() - f.noise_lower_limit(), 0.0f);
    noise.push_back(f.noise());
    codes.push_back(f.confidence());
  }
  // The noise input is 0 and both stages start at 1000 with factor 0.04. Stage one gives 0.96 *
  // 1000 = 960, stage two 0.04 * 960 + 0.96 * 1000 = 998.4, rounded to 998. Both factors then grow
  // to 0.041, and the next step gives 921 and 994.8, rounded to 995.
  EXPECT_EQ(noise[0], 998.0f);
  EXPECT_EQ(noise[1], 995.0f);
  // Returns the step counted from 1, or -1 when the level does not occur.
  auto first_step_with = [&](ConfidenceLevel level) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] == level) return static_cast<int>(i) + 1;
    }
    return -1;
  };
  for (int step = 1; step <= 16; ++step) EXPECT_EQ(codes[step - 1], ConfidenceLevel::Low) << step;
  EXPECT_EQ(first_step_with(ConfidenceLevel::Moderate), 17);
  EXPECT_EQ(first_step_with(ConfidenceLevel::High), 25);
  EXPECT_EQ(first_step_with(ConfidenceLevel::VeryHigh), 33);
  EXPECT_EQ(first_step_with(ConfidenceLevel::Max), 42);
  // Index 41 is step 42, the first with noise below 200, which is where Max begins.
  EXPECT_EQ(noise[41], 189.0f);
  for (float n : noise) EXPECT_EQ(n, std::round(n));  // stages round
}

TEST(SmartFilter, StepResponseStartsFourStepsLate) {
  FakeClock clock;
  SmartFilter f({}, clock.fn());
  f.preload(1000.0f);
  std::vector<float> out;
  for (int i = 0; i < 4; ++i) {
    clock.now += 125ms;
    out.push_back(f.step(3000.0f));
  }
  // The envelope jumps at once and the confidence drops, but the average has not seen the step yet.
  EXPECT_EQ(f.noise_upper_limit(), 3000.0f);
  // A rise is the slow direction for the lower chain. Its three stages go from 1000 to 1240, 1029
  // and 1003 on the first step.
  EXPECT_LT(f.noise_lower_limit(), 3000.0f);
  // The noise chain takes a rise at full factor, so it jumps to the envelope width, 1997 on the
  // first step, and afterwards falls only slowly.
  EXPECT_EQ(f.confidence(), ConfidenceLevel::VeryLow);
  // (Averaging 1000 with 1000 in single precision may move the last bit, nothing more.)
  for (float v : out) EXPECT_NEAR(v, 1000.0f, 0.001f);
  clock.now += 125ms;
  // This step is the first to take a 3000 out of the delay chain.
  const float fifth = f.step(3000.0f);
  EXPECT_GT(fifth, 1000.0f);
  EXPECT_LT(fifth, 1100.0f);  // with the lowered factor
  EXPECT_GT(f.rate(), 0.0f);
}

TEST(SmartFilter, PreloadLeavesConfidenceAndClockAlone) {
  FakeClock clock;
  SmartFilter f({}, clock.fn());
  clock.now += 125ms;
  f.step(500.0f);
  const ConfidenceLevel level = f.confidence();
  const float noise = f.noise();
  const float rate = f.rate();
  const auto last = f.last_iteration();
  // The time passes before the preload, so a preload that touched the clock would show up in
  // last_iteration().
  clock.now += 10s;
  f.preload(0.0f);
  EXPECT_EQ(f.confidence(), level);
  EXPECT_EQ(f.noise(), noise);
  EXPECT_EQ(f.rate(), rate);
  EXPECT_EQ(f.last_iteration(), last);
  EXPECT_EQ(f.filtered_weight(), 0.0f);
  EXPECT_EQ(f.previous_weight(), 0.0f);
  // The noise stages restart at 1000 although noise() still reports the last step's result.
  EXPECT_EQ(f.noise_chain().stages()[0].value, 1000.0f);
  EXPECT_EQ(f.delay_chain().stages()[3].value, 0.0f);
}

TEST(SmartFilter, FirstIntervalIsMeasuredFromConstruction) {
  FakeClock clock;
  SmartFilter f({.initial = 100.0f}, clock.fn());
  // 2.5 is exact in binary, which lets the rate below be compared for equality.
  clock.now += 2500ms;
  // The initial 100 sits only in the delay chain. The averages start at 0, so the first output is
  // positive but still climbing.
  const float filtered = f.step(100.0f);
  ASSERT_GT(filtered, 0.0f);
  // derivative over the 2.5 s since construction, into the rate average from 0.
  EXPECT_EQ(f.rate(), utils::ema(0.062f, (filtered - 0.0f) / 2.5f, 0.0f));
  EXPECT_EQ(f.last_iteration(), clock.now);
}

TEST(SmartFilter, SecondsAsF32) {
  EXPECT_EQ(seconds_f32(2500ms), 2.5f);
  EXPECT_EQ(seconds_f32(std::chrono::nanoseconds(1)), 1e-9f);
  EXPECT_EQ(seconds_f32(std::chrono::seconds(3) + std::chrono::nanoseconds(125'000'000)), 3.125f);
}

TEST(SmartFilter, TraceOnlyWhenEnabled) {
  FakeClock clock;
  SmartFilter f({}, clock.fn());
  {
    // The inner scope ends this capture before the Trace one starts.
    testing::LogCapture capture(log::Level::Debug);
    clock.now += 125ms;
    f.step(1.0f);
    EXPECT_TRUE(capture.events_for(kFiltersTarget).empty());
  }
  testing::LogCapture capture(log::Level::Trace);
  // An interval other than 125 ms shows that the line reports measured time. It also shows that
  // the untraced step moved the last iteration, or the line would say 255ms.
  clock.now += 130ms;
  f.step(1.0f);
  EXPECT_TRUE(capture.contains(log::Level::Trace, kFiltersTarget, "Running Smart Filter (130ms since last iteration)"));
}

}  // namespace
}  // namespace vardel::weight::filters_test
