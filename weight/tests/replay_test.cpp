// labels: unit detection weight

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vardel::weight
