// labels: unit models weight

// The development cart (mcu-sim's default profile) against the weighing as rigbridge runs it under
// ./run.sh: the profile's cart weight goes through the processor core (smart filter) every 125 ms and
// the filtered values through the detection core, with the detection settings of dev_settings.txt.
// Each load and unload must be detected while its phase runs and end within the pause after it, or a
// person watching the development system sees the load end in the middle of the unload.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devtools/models/cart_profile.hpp"
#include "weight/detection_replay.hpp"
#include "weight/replay.hpp"

namespace vardel::devtools::models {
namespace {

constexpr std::int64_t kTickMs = 125;

// "KEY value" lines of the development settings.
std::map<std::string, std::string> dev_settings() {
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(source ? source : ".") / "devtools/mcu-sim/dev_settings.txt");
  std::map<std::string, std::string> out;
  std::string key;
  std::string value;
  while (in >> key) {
    std::getline(in, value);
    if (key.starts_with("#")) continue;
    out[key] = value.substr(value.find_first_not_of(' '));
  }
  return out;
}

float from_hex(const std::string& hex) {
  std::uint32_t bits = 0;
  std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
  return std::bit_cast<float>(bits);
}

std::string text(float value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

// The value of "key=value" in a line of words.
std::string field(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return {};
  const auto begin = at + key.size() + 2;
  return line.substr(begin, line.find(' ', begin) - begin);
}

struct Timeline {
  std::vector<std::pair<double, std::string>> states;  // (seconds, new UNLOAD_FSM_STATE)
  std::vector<std::string> unload_reports;             // the bodies of log-unload
};

// The detection's state changes over `seconds` of the profile. During a silence the cells keep their
// last weight, and once it has lasted the controller's 250 ms they are offline until they speak again.
Timeline run_cart(const CartProfile& profile, double seconds, std::optional<CartSilence> silence = {}) {
  auto settings = dev_settings();
  weight::ProcessorReplay processor;
  weight::DetectionReplay detection;
  std::string out;
  for (const char* line : {"set count 4", "set hitch -1", "set alpha 0.5", "set factor 1", "set rear -100000",
                           "set front 100000", "set density 2", "set reversal 0,0,0,0", "set offset 0,0,0,0",
                           "set cal_cart 0", "set cal_scale 0", "at 0 start", "at 0 online 1,1,1,1"}) {
    EXPECT_TRUE(processor.feed(line, out)) << line;
  }
  const std::string setup = "at 0 settings " + settings["UNLOAD_FSM_CONFIDENCE_BLOCK"] + " " +
                            settings["UNLOAD_FSM_THRESHOLD_CHANGE"] + " " + settings["UNLOAD_FSM_THRESHOLD_RESET"] +
                            " " + (settings["UNLOAD_FSM_AUTO_ENABLED"] == "true" ? "1" : "0") + " " +
                            settings["UNLOAD_FSM_END_RATE"] + " " + settings["UNLOAD_FSM_TIMEOUT"] + " 0 100,100";
  std::string passes;
  EXPECT_TRUE(detection.feed(setup, passes)) << setup;

  Timeline timeline;
  std::string state = "Hold";
  bool online = true;
  for (std::int64_t ms = 0; ms <= static_cast<std::int64_t>(seconds * 1000); ms += kTickMs) {
    const double t = static_cast<double>(ms) / 1000.0;
    const bool silent = silence && silence->covers(profile, t);
    const bool now_online = !(silent && silence->covers(profile, t - 0.25));
    out.clear();
    if (now_online != online) {
      online = now_online;
      EXPECT_TRUE(processor.feed("at " + std::to_string(ms) + " online " + (online ? "1,1,1,1" : "0,0,0,0"), out));
    }
    const float cell = static_cast<float>(profile.at(t) / 4.0);
    const std::string cells = text(cell) + "," + text(cell) + "," + text(cell) + "," + text(cell);
    if (!silent) {
      EXPECT_TRUE(processor.feed("at " + std::to_string(ms) + " weights " + cells, out));
    }
    EXPECT_TRUE(processor.feed("at " + std::to_string(ms) + " tick", out));
    std::istringstream words(out);
    std::string at;
    std::string processor_state;
    words >> at >> processor_state;
    const std::string sample = "at " + std::to_string(ms) + " sample " + text(from_hex(field(out, "sfw"))) + " " +
                               processor_state + " " + field(out, "conf") + " " + text(from_hex(field(out, "cart"))) +
                               " " + text(from_hex(field(out, "rate")));
    passes.clear();
    const auto fed = detection.feed(sample, passes);
    EXPECT_TRUE(fed) << sample << ": " << (fed ? "" : fed.error());
    std::istringstream lines(passes);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("  call log-unload ")) timeline.unload_reports.push_back(line.substr(18));
      const std::string now = field(line, "state");
      if (!now.empty() && now != state) {
        state = now;
        timeline.states.emplace_back(static_cast<double>(ms) / 1000.0, state);
      }
    }
  }
  return timeline;
}

std::string describe(const Timeline& timeline) {
  std::string out;
  for (const auto& [at, state] : timeline.states) out += std::to_string(at) + " s " + state + "\n";
  return out;
}

// The default profile, one cycle and the start of the next: a load that starts with the fill and ends
// in the hold, an unload that starts with the unload and ends before the next fill, one report of
// about the unloaded 10 t.
TEST(CartProfile, TheDefaultCartIsDetectedInItsPhases) {
  const CartProfile cart;
  const double fill = cart.rest_s;
  const double hold = fill + cart.load_s;
  const double unload = hold + cart.hold_s;
  const double rest = unload + cart.unload_s;
  const Timeline timeline = run_cart(cart, rest + cart.rest_s);
  ASSERT_EQ(timeline.states.size(), 4u) << describe(timeline);
  struct Expected {
    const char* state;
    double after;
    double before;
  };
  const Expected expected[] = {
      {"Loading", fill, fill + 5.0}, {"Hold", hold, unload}, {"Unloading", unload, unload + 5.0}, {"Hold", rest, rest + cart.rest_s}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(timeline.states[i].second, expected[i].state) << describe(timeline);
    EXPECT_GT(timeline.states[i].first, expected[i].after) << i << "\n" << describe(timeline);
    EXPECT_LT(timeline.states[i].first, expected[i].before) << i << "\n" << describe(timeline);
  }
  ASSERT_EQ(timeline.unload_reports.size(), 1u);
  const std::string& report = timeline.unload_reports[0];
  const auto total = report.find("\"total_weight\":");
  ASSERT_NE(total, std::string::npos) << report;
  const double unloaded = std::strtod(report.c_str() + total + 15, nullptr);
  EXPECT_NEAR(unloaded, cart.full - cart.empty, 200.0) << report;
}

// What the old default (20 s per phase, shorter than the 30 s time-out) did: the load ended only
// while the cart was already being unloaded.
TEST(CartProfile, PausesShorterThanTheTimeOutRunTheLoadIntoTheUnload) {
  const CartProfile fast{.empty = 2000.0, .full = 12000.0, .load_s = 20.0, .hold_s = 20.0, .unload_s = 20.0,
                         .rest_s = 20.0};
  const Timeline timeline = run_cart(fast, 100.0);
  ASSERT_GE(timeline.states.size(), 2u) << describe(timeline);
  EXPECT_EQ(timeline.states[1].second, "Hold");
  EXPECT_GT(timeline.states[1].first, fast.rest_s + fast.load_s + fast.hold_s) << describe(timeline);
}

double total_weight(const std::string& report) {
  const auto total = report.find("\"total_weight\":");
  return total == std::string::npos ? 0.0 : std::strtod(report.c_str() + total + 15, nullptr);
}

// The default cart with its cells silent for 300 ms, 10 s into the unload (mcu-sim --silence
// unload:10:0.3): the weight processor starts over in the middle of the unload, on the same scale. The
// unload goes on across it and is one report of the 10 t, what left the cart while the processor
// configured its filter again included.
TEST(CartProfile, AnUnloadCutByASilenceIsReportedWhole) {
  const CartProfile cart;
  const double unload = cart.rest_s + cart.load_s + cart.hold_s;
  const Timeline timeline =
      run_cart(cart, cart.cycle_s() + cart.rest_s, CartSilence{.phase = CartPhase::Unload, .at_s = 10.0, .for_s = 0.3});
  ASSERT_EQ(timeline.unload_reports.size(), 1u) << describe(timeline);
  const std::string& report = timeline.unload_reports[0];
  EXPECT_NEAR(total_weight(report), cart.full - cart.empty, 0.01 * (cart.full - cart.empty)) << report;
  // Unloading across the silence until the cart is empty.
  std::vector<std::string> states;
  for (const auto& [at, s] : timeline.states) {
    if (at > unload) states.push_back(s);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"Unloading", "Hold"})) << describe(timeline);
}

// mcu-sim's --silence: the same stretch of the same phase in every cycle, also where it runs past the
// end of its phase or of the cycle, and never before its first time.
TEST(CartProfile, SilenceComesAtItsPlaceInEveryCycle) {
  const CartProfile cart;  // rest 45, load 80, hold 45, unload 40: a 210 s cycle; the unload from 170 s
  struct Case {
    const char* name;
    CartSilence silence;
    double t;
    bool silent;
  };
  const Case cases[] = {
      {"just before", {CartPhase::Unload, 10.0, 0.3}, 179.99, false},
      {"at its start", {CartPhase::Unload, 10.0, 0.3}, 180.0, true},
      {"inside", {CartPhase::Unload, 10.0, 0.3}, 180.29, true},
      {"at its end", {CartPhase::Unload, 10.0, 0.3}, 180.3, false},
      {"next cycle", {CartPhase::Unload, 10.0, 0.3}, 390.1, true},
      {"third cycle", {CartPhase::Unload, 10.0, 0.3}, 600.2, true},
      {"rest from the start", {CartPhase::Rest, 0.0, 1.0}, 0.5, true},
      {"load phase", {CartPhase::Load, 2.0, 1.0}, 47.5, true},
      {"hold phase", {CartPhase::Hold, 2.0, 1.0}, 47.5, false},
      {"past the end of the cycle", {CartPhase::Unload, 39.0, 3.0}, 211.5, true},
      {"no wrap before the first", {CartPhase::Unload, 39.0, 3.0}, 1.5, false},
      {"zero length", {CartPhase::Unload, 10.0, 0.0}, 180.0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.silence.covers(cart, c.t), c.silent) << c.name;
}

}  // namespace
}  // namespace vardel::devtools::models
