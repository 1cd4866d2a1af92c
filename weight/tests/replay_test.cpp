// labels: unit detection weight

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "weight/detection_replay.hpp"
#include "weight/replay.hpp"

namespace vardel::weight {
namespace {

std::filesystem::path tests_dir() {
  const char* src = std::getenv("VARDEL_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "weight" / "tests";
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares line by line, so that a failure shows the first pass that differs. With
// VARDEL_WRITE_EXPECTED set the expected file is written instead (after a reviewed change).
void expect_same(const std::string& got, const std::filesystem::path& expected_path) {
  if (std::getenv("VARDEL_WRITE_EXPECTED") != nullptr) {
    std::ofstream(expected_path, std::ios::binary) << got;
    return;
  }
  const std::string want = read(expected_path);
  ASSERT_FALSE(want.empty()) << expected_path;
  std::istringstream g(got);
  std::istringstream w(want);
  std::string gl;
  std::string wl;
  for (int n = 1;; ++n) {
    const bool hg = static_cast<bool>(std::getline(g, gl));
    const bool hw = static_cast<bool>(std::getline(w, wl));
    if (!hg && !hw) break;
    ASSERT_TRUE(hg && hw && gl == wl) << "line " << n << "\n  expected: " << (hw ? wl : "<end>")
                                      << "\n  got:      " << (hg ? gl : "<end>");
  }
}

TEST(Replay, ProcessorRecording) {
  ProcessorReplay replay;
  auto out = replay.run(read(tests_dir() / "replay_processor.rec"));
  ASSERT_TRUE(out) << out.error();
  expect_same(*out, tests_dir() / "replay_processor.expected");
}

TEST(Replay, DetectionCycleWithFourAlarms) {
  DetectionReplay replay;
  auto out = replay.run(read(tests_dir() / "replay_detection.rec"));
  ASSERT_TRUE(out) << out.error();
  expect_same(*out, tests_dir() / "replay_detection.expected");
  // The cycle as a whole: one unload start, one report and end, four alarms in order.
  for (const char* call : {"call unload-start", "call log-unload", "call unload-end"}) {
    EXPECT_NE(out->find(call), std::string::npos) << call;
  }
  std::size_t alarm_at = 0;
  for (int n = 1; n <= 4; ++n) {
    const std::size_t at = out->find("Truck Alarm " + std::to_string(n) + " Reached");
    ASSERT_NE(at, std::string::npos) << n;
    EXPECT_GT(at, alarm_at) << n;
    alarm_at = at;
  }
}

// The detection replay with the detection's lines at INFO and above after the pass that logged them
// ("  log INFO weight::detection: ..."): a load is only logged, so the log is part of the record.
std::string replay_with_log(const std::string& text) {
  vardel::testing::LogCapture logs(log::Level::Info);
  DetectionReplay replay;
  std::string out;
  std::istringstream lines(text);
  std::string line;
  for (int n = 1; std::getline(lines, line); ++n) {
    auto fed = replay.feed(line, out);
    EXPECT_TRUE(fed) << "line " << n << ": " << (fed ? "" : fed.error());
    for (const auto& event : logs.events_for(kDetectionTarget)) {
      out += "  log " + vardel::testing::describe(event) + "\n";
    }
    logs.clear();
  }
  return out;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The same cycle with the load cells offline for a moment in the middle of the load and in the middle
// of the unload: the weighing comes back on the same scale, and each event goes on through its blip
// and is one event, as in the cycle without blips (22,305.6 kg from 22,802.8 to 497.2).
TEST(Replay, DetectionCycleWithBlipsInTheLoadAndTheUnload) {
  const std::string out = replay_with_log(read(tests_dir() / "replay_detection_blips.rec"));
  expect_same(out, tests_dir() / "replay_detection_blips.expected");
  EXPECT_EQ(occurrences(out, "Weight processor back after 1.375 s offline during the load: it goes on"), 1u);
  EXPECT_EQ(occurrences(out, "Weight processor back after 1.375 s offline during the unload: it goes on"), 1u);
  EXPECT_EQ(occurrences(out, "initialising during"), 0u);
  EXPECT_EQ(occurrences(out, "Logging 'load' event"), 1u);
  EXPECT_EQ(occurrences(out, "Logging 'unload' event"), 1u);
  EXPECT_EQ(occurrences(out, "call unload-start"), 1u);
  EXPECT_EQ(occurrences(out, "call log-unload"), 1u);
  EXPECT_EQ(occurrences(out, "call unload-end"), 1u);
  EXPECT_NE(out.find(R"("end_weight":497.20001220703125,"start_date":1772366445,"start_weight":22802.80078125,)"
                     R"("total_weight":22305.6015625,)"),
            std::string::npos);
}

// An unload whose load cells go offline in its middle. For half an hour: the record ends at the last
// sample the processor weighed (12:00:19.875), and the INFO line says how long it was away. For a
// second: the unload goes on through it, one record from the resting cart (22.8 t) to where it stops
// (12 t).
TEST(Replay, AnUnloadCutByAnOutageEndsWhereTheWeighingStoppedOnlyWhenTheOutageIsLong) {
  {
    const std::string out = replay_with_log(read(tests_dir() / "replay_detection_outage_30min.rec"));
    expect_same(out, tests_dir() / "replay_detection_outage_30min.expected");
    EXPECT_EQ(occurrences(out, "call log-unload"), 1u);
    const auto cut = out.find("\n  call log-unload ");
    ASSERT_NE(cut, std::string::npos);
    const std::string report = out.substr(cut + 1, out.find('\n', cut + 1) - cut - 1);
    EXPECT_NE(report.find(R"("end_date":1772366419,)"), std::string::npos) << report;    // 12:00:19
    EXPECT_NE(report.find(R"("start_date":1772366411,)"), std::string::npos) << report;  // 12:00:11
    EXPECT_EQ(occurrences(out,
                          "Weight processor initialising during the unload after 1801.250 s away: "
                          "ending it where the weighing stopped so that it is not lost"),
              1u);
    EXPECT_EQ(occurrences(out, "kg at 2026-03-01 12:00:19.875 UTC"), 1u);
  }
  const std::string out = replay_with_log(read(tests_dir() / "replay_detection_outage_1s.rec"));
  expect_same(out, tests_dir() / "replay_detection_outage_1s.expected");
  EXPECT_EQ(occurrences(out, "Weight processor back after 2.250 s offline during the unload: it goes on"), 1u);
  EXPECT_EQ(occurrences(out, "call unload-start"), 1u);
  EXPECT_EQ(occurrences(out, "call log-unload"), 1u);
  EXPECT_NE(out.find(R"("end_weight":11997.599609375,"start_date":1772366411,"start_weight":22799.80078125,)"
                     R"("total_weight":10802.201171875,)"),
            std::string::npos);
}

// ---- the weighing's moments away, end to end through the processor and the detection ----------------

// A cart of four load cells that rests at 2 t for 10 s, is loaded to 12 t at 250 kg/s, holds 20 s,
// is unloaded to 2 t at 250 kg/s and rests again, weighed by the processor core (cells read every
// 50 ms, ticks every 125 ms) whose outputs feed the detection core tick by tick, as the two tasks
// meet through Redis. The cells can fall silent for a moment: like the load-cell task, the cells count
// as offline 250 ms after their last reading, and online with the next one.
struct CartRun {
  std::int64_t silent_from_ms = -1;  // none when negative
  std::int64_t silent_ms = 0;
  std::int64_t tare_at_ms = -1;  // a tare asked for at this time; none when negative
};

float cart_weight(std::int64_t ms) {
  const double t = static_cast<double>(ms) / 1000.0;
  double w = 2000.0;
  if (t >= 10.0 && t < 50.0) w = 2000.0 + 250.0 * (t - 10.0);
  if (t >= 50.0 && t < 70.0) w = 12000.0;
  if (t >= 70.0 && t < 110.0) w = 12000.0 - 250.0 * (t - 70.0);
  return static_cast<float>(w);
}

// The detection's output for the run, with its INFO lines ("  log INFO ...").
std::string weigh_cart(const CartRun& run) {
  vardel::testing::LogCapture logs(log::Level::Info);
  ProcessorReplay processor;
  DetectionReplay detection;
  std::string ticks;
  std::string out;
  auto processor_line = [&](const std::string& line) {
    auto fed = processor.feed(line, ticks);
    EXPECT_TRUE(fed) << line << ": " << (fed ? "" : fed.error());
  };
  auto detection_line = [&](const std::string& line) {
    auto fed = detection.feed(line, out);
    EXPECT_TRUE(fed) << line << ": " << (fed ? "" : fed.error());
    for (const auto& event : logs.events_for(kDetectionTarget))
      out += "  log " + vardel::testing::describe(event) + "\n";
    logs.clear();
  };
  for (const char* line : {"set count 4", "set hitch 9", "set alpha 0.1", "set factor 1", "set rear -400",
                           "set front 4000", "set density 721.5", "set reversal 0,0,0,0", "set offset 0,0,0,0",
                           "set cal_cart 0", "set cal_scale 0", "at 0 start", "at 0 online 1,1,1,1"}) {
    processor_line(line);
  }
  for (const char* line : {"at 0 settings 25 50 20 1 8 3000 1 2500",
                           "at 0 truck T-17 6f1c2a4e-8b3d-4c5e-9f0a-1b2c3d4e5f60 24000 2000 - - - -", "at 0 gate 40",
                           "at 0 request None"}) {
    detection_line(line);
  }
  const std::int64_t silent_end = run.silent_from_ms + run.silent_ms;
  bool offline = false;
  for (std::int64_t ms = 0; ms <= 125000; ms += 25) {
    const bool silent = run.silent_from_ms >= 0 && ms >= run.silent_from_ms && ms < silent_end;
    if (silent && !offline && ms >= run.silent_from_ms + 250) {
      processor_line(fmt::format("at {} online 0,0,0,0", ms));
      offline = true;
    }
    if (ms % 50 == 0 && !silent) {
      if (offline) {
        processor_line(fmt::format("at {} online 1,1,1,1", ms));
        offline = false;
      }
      // A little noise of its own on each cell, the same every run.
      std::string cells;
      for (int cell = 0; cell < 4; ++cell) {
        const float noise = static_cast<float>(((ms / 50) * 7 + cell * 3) % 9 - 4) * 0.5f;
        cells += fmt::format("{}{}", cell == 0 ? "" : ",", cart_weight(ms) / 4.0f + noise);
      }
      processor_line(fmt::format("at {} weights {}", ms, cells));
    }
    if (ms == run.tare_at_ms) {
      processor_line(fmt::format("at {} tare", ms));
      detection_line(fmt::format("at {} weighing tare", ms));
    }
    if (ms > 0 && ms % 125 == 0) {
      processor_line(fmt::format("at {} tick", ms));
      const ProcessorOutputs o = processor.supervisor().outputs();
      detection_line(fmt::format("at {} sample {} {} {} {} {}", ms, o.smart_filter_weight, utils::variant_name(o.state),
                                 utils::enum_code(o.smart_filter_confidence), o.weight_cart, o.unload_rate));
    }
  }
  return out;
}

std::vector<std::string> lines_with(const std::string& text, std::string_view what) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(what) != std::string::npos) found.push_back(line);
  }
  return found;
}

double number_after(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  return at == std::string::npos ? std::nan("") : std::strtod(line.c_str() + at + key.size(), nullptr);
}

// The cells fall silent for a moment while the link stays up: in the unload (0.3 s, 0.8 s), the load or
// the hold, the event in progress goes on and is one event whose amount is what the cart gained or
// lost (10 t, within 1 %). A tare asked for during the unload ends it where the weighing stopped, as a
// re-initialisation always did; what the cart loses after it is weighed on the new scale as an unload
// of its own.
TEST(Replay, TheWeighingsMomentsAwayLeaveEachEventWhole) {
  struct Case {
    const char* name;
    CartRun run;
    const char* resumed;  // the INFO line of the event that goes on ("" for none)
    std::size_t unloads;
  };
  const Case cases[] = {
      {"unload, 0.3 s at 9.5 t", {.silent_from_ms = 80000, .silent_ms = 300}, "during the unload: it goes on", 1},
      // Back before the processor's next tick: it never says LoadCellsOffline, only configures again.
      {"unload, 0.3 s between two ticks",
       {.silent_from_ms = 80025, .silent_ms = 300},
       "during the unload: it goes on",
       1},
      {"unload, 0.8 s at 9.5 t", {.silent_from_ms = 80000, .silent_ms = 800}, "during the unload: it goes on", 1},
      {"load, 0.3 s at 7 t", {.silent_from_ms = 30000, .silent_ms = 300}, "during the load: it goes on", 1},
      {"hold, 0.3 s", {.silent_from_ms = 65000, .silent_ms = 300}, "", 1},
      {"tare in the unload at 9.5 t", {.tare_at_ms = 80000}, "", 2},
      {"no moment away", {}, "", 1},
  };
  for (const Case& c : cases) {
    const std::string out = weigh_cart(c.run);
    const auto loads = lines_with(out, "Logging 'load' event: ");
    const auto reports = lines_with(out, "call log-unload ");
    const auto starts = lines_with(out, "call unload-start ");
    std::string said;
    for (const auto& line : lines_with(out, "  log INFO")) said += line + "\n";
    for (const auto& line : reports) said += line + "\n";
    EXPECT_EQ(lines_with(out, "it goes on").size(), *c.resumed ? 1u : 0u) << c.name << "\n" << said;
    if (*c.resumed) EXPECT_EQ(lines_with(out, c.resumed).size(), 1u) << c.name << "\n" << said;
    // One load of 10 t (its amount is only logged).
    ASSERT_EQ(loads.size(), 1u) << c.name << "\n" << said;
    EXPECT_NEAR(number_after(loads[0], "event: "), 10000.0, 100.0) << c.name << "\n" << said;
    ASSERT_EQ(reports.size(), c.unloads) << c.name << "\n" << said;
    EXPECT_EQ(starts.size(), c.unloads) << c.name << "\n" << said;
    const double start = number_after(reports.front(), "\"start_weight\":");
    EXPECT_NEAR(start, 12000.0, 120.0) << c.name << "\n" << said;
    if (c.unloads == 1) {
      const double end = number_after(reports[0], "\"end_weight\":");
      EXPECT_NEAR(end, 2000.0, 20.0) << c.name << "\n" << said;
      EXPECT_NEAR(number_after(reports[0], "\"total_weight\":"), start - end, 0.01 * (start - end)) << c.name << "\n"
                                                                                                    << said;
    } else {
      // The tare: the first part ends where the weighing stopped, the tick before 80 s, at about 9.5 t.
      EXPECT_EQ(lines_with(out, "Weight processor initialising during the unload after ").size(), 1u) << said;
      EXPECT_EQ(number_after(reports[0], "\"end_date\":"), 1772366479.0) << said;
      EXPECT_NEAR(number_after(reports[0], "\"end_weight\":"), 9500.0, 150.0) << said;
    }
  }
}

}  // namespace
}  // namespace vardel::weight
