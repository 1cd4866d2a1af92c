// labels: unit detection weight

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
// of the unload: each initialisation of the detection ends the event in progress first, so the part
// before the blip is logged (the unload also reported), and the part after it is found as a new one.
TEST(Replay, DetectionCycleWithBlipsInTheLoadAndTheUnload) {
  const std::string out = replay_with_log(read(tests_dir() / "replay_detection_blips.rec"));
  expect_same(out, tests_dir() / "replay_detection_blips.expected");
  // Each ends at the last sample weighed before the blip (19.875 s and 59.875 s), not when the
  // processor was back 1.375 s later.
  EXPECT_EQ(occurrences(out, "during the load after 1.375 s away: ending it where the weighing stopped"), 1u);
  EXPECT_EQ(occurrences(out, "during the unload after 1.375 s away: ending it where the weighing stopped"), 1u);
  EXPECT_EQ(occurrences(out, "Logging 'load' event: 10908kg at 2026-03-01 12:00:19.875 UTC"), 1u);
  EXPECT_EQ(occurrences(out, "Logging 'unload' event: 8297kg at 2026-03-01 12:00:59.875 UTC"), 1u);
  EXPECT_EQ(occurrences(out, "Logging 'load' event"), 2u);
  EXPECT_EQ(occurrences(out, "Logging 'unload' event"), 2u);
  EXPECT_EQ(occurrences(out, "call log-unload"), 2u);
  EXPECT_EQ(occurrences(out, "call unload-end"), 2u);
  // The first unload report comes at the blip (60 s after the start of the recording), before the
  // rest of the unload is announced again.
  const auto blip_report = out.find("\n  call log-unload");
  const auto second_start = out.find("call unload-start", out.find("call unload-start") + 1);
  ASSERT_NE(blip_report, std::string::npos);
  ASSERT_NE(second_start, std::string::npos);
  EXPECT_LT(blip_report, second_start);
  EXPECT_NE(out.find("\n61250 sample state=Hold"), std::string::npos);
}

// An unload whose load cells go offline in its middle, for half an hour or for a second: the record
// ends at the last sample the processor weighed (12:00:19.875), however long the processor was away,
// and the INFO line says how long that was.
TEST(Replay, AnUnloadCutByAnOutageEndsWhereTheWeighingStopped) {
  struct Case {
    const char* name;
    const char* away;            // the initialising sample's time less that of the last weighed one
    std::size_t reports;         // the cut unload, and with the short outage the rest of it
  };
  const Case cases[] = {{"replay_detection_outage_30min", "1801.250", 1}, {"replay_detection_outage_1s", "2.250", 2}};
  for (const Case& c : cases) {
    const std::string out = replay_with_log(read(tests_dir() / (std::string(c.name) + ".rec")));
    expect_same(out, tests_dir() / (std::string(c.name) + ".expected"));
    EXPECT_EQ(occurrences(out, "call log-unload"), c.reports) << c.name;
    const auto cut = out.find("\n  call log-unload ");
    ASSERT_NE(cut, std::string::npos) << c.name;
    const std::string report = out.substr(cut + 1, out.find('\n', cut + 1) - cut - 1);
    EXPECT_NE(report.find(R"("end_date":1772366419,)"), std::string::npos) << report;      // 12:00:19
    EXPECT_NE(report.find(R"("start_date":1772366411,)"), std::string::npos) << report;    // 12:00:11
    EXPECT_EQ(occurrences(out, fmt::format("Weight processor initialising during the unload after {} s away: "
                                           "ending it where the weighing stopped so that it is not lost",
                                           c.away)),
              1u)
        << c.name;
    EXPECT_EQ(occurrences(out, "kg at 2026-03-01 12:00:19.875 UTC"), 1u) << c.name;
  }
}

}  // namespace
}  // namespace vardel::weight
