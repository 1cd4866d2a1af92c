// labels: unit logging
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/log_capture.hpp"

namespace vardel::log {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr std::string_view kRepeatTestTarget = "repeat_test";
// Long enough that no window ends during a test that does not wait for one.
constexpr std::chrono::milliseconds kLongWindow = 60s;
constexpr std::chrono::milliseconds kShortWindow = 100ms;

std::vector<std::pair<Level, std::string>> repeat_lines(const LogCapture& logs) {
  return logs.lines_for(kRepeatTestTarget);
}

// Waits (bounded) until the capture holds `n` lines of the test target.
bool wait_for_repeat_lines(const LogCapture& logs, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (repeat_lines(logs).size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(RepeatedLineTest, FirstWrittenRepeatsCountedAndTheCountWrittenWhenTheWindowEnds) {
  LogCapture logs(Level::Info);
  RepeatedLine line(kShortWindow);
  for (int i = 0; i < 50; ++i) LOG_WARN_REPEAT(line, kRepeatTestTarget, "no field {}", "set");
  // The count comes from the timer, with no further event.
  ASSERT_TRUE(wait_for_repeat_lines(logs, 2));
  EXPECT_THAT(repeat_lines(logs), ElementsAre(Pair(Level::Warn, "no field set"),
                                              Pair(Level::Warn, "no field set (repeated 49 times in the last 100 ms)")));
}

TEST(RepeatedLineTest, ASteadyConditionCostsOneCountLineAWindowAndTheLineIsNotWrittenAgain) {
  LogCapture logs(Level::Info);
  RepeatedLine line(kShortWindow);
  LOG_ERROR_REPEAT(line, kRepeatTestTarget, "down");
  LOG_ERROR_REPEAT(line, kRepeatTestTarget, "down");
  ASSERT_TRUE(wait_for_repeat_lines(logs, 2));
  LOG_ERROR_REPEAT(line, kRepeatTestTarget, "down");  // in the next window, which the count opened
  LOG_ERROR_REPEAT(line, kRepeatTestTarget, "down");
  ASSERT_TRUE(wait_for_repeat_lines(logs, 3));
  EXPECT_THAT(repeat_lines(logs), ElementsAre(Pair(Level::Error, "down"),
                                              Pair(Level::Error, "down (repeated 1 time in the last 100 ms)"),
                                              Pair(Level::Error, "down (repeated 2 times in the last 100 ms)")));
}

TEST(RepeatedLineTest, AFloodThatOutrunsTheTimerStillCostsOnlyCountLines) {
  // A thread logging without pause reaches the end of a window before the timer thread wakes for it:
  // that occurrence must close the window as the timer would (its count, and the occurrence counted
  // in the next window), not write the line again.
  //
  // On a loaded machine the flooding thread may itself be held off the processor for a whole window;
  // that window then ends without a repeat and rightly forgets the line, so its next occurrence is
  // written again. Such pauses are measured (a pause shorter than the window cannot contain one), and
  // each may cost one written line, no more.
  constexpr auto kWindow = std::chrono::milliseconds(20);
  LogCapture logs(Level::Info);
  RepeatedLine line(kWindow);
  std::size_t pauses_of_a_window = 0;
  auto before_previous = std::chrono::steady_clock::now();
  const auto until = before_previous + 200ms;
  for (;;) {
    const auto before = std::chrono::steady_clock::now();
    if (before >= until) break;
    LOG_WARN_REPEAT(line, kRepeatTestTarget, "flood");
    // The occurrence was taken somewhere between `before` and now: this bounds its distance to the
    // previous one from above.
    const auto after = std::chrono::steady_clock::now();
    if (after - before_previous >= kWindow) ++pauses_of_a_window;
    before_previous = before;
  }
  line.flush_all();
  const auto lines = repeat_lines(logs);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), std::pair(Level::Warn, std::string("flood")));
  std::size_t written_again = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].second == "flood") {
      ++written_again;
    } else {
      EXPECT_THAT(lines[i].second, ::testing::StartsWith("flood (repeated ")) << "line " << i;
    }
  }
  EXPECT_LE(written_again, pauses_of_a_window) << lines.size() << " lines";
}

TEST(RepeatedLineTest, AWindowWithoutRepeatsForgetsTheLine) {
  LogCapture logs(Level::Info);
  RepeatedLine line(std::chrono::milliseconds(20));
  LOG_WARN_REPEAT(line, kRepeatTestTarget, "once");
  std::this_thread::sleep_for(60ms);  // well past the window: only needs to be later, not on time
  LOG_WARN_REPEAT(line, kRepeatTestTarget, "once");
  EXPECT_THAT(repeat_lines(logs), ElementsAre(Pair(Level::Warn, "once"), Pair(Level::Warn, "once")));
}

TEST(RepeatedLineTest, ADifferentTextIsWrittenAtOnce) {
  struct Case {
    const char* name;
    bool keyed;
    std::vector<std::string> expected_starts;
  };
  const std::vector<Case> cases = {
      // Plain: each text is its own condition; nothing is ended, both are still counted.
      {"plain", false, {"state a", "state b"}},
      // Keyed: the new text ends the condition of the key, whose count comes first.
      {"keyed", true, {"state a", "state a (repeated 2 times in the last ", "state b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(Level::Info);
    RepeatedLine line(kLongWindow);
    for (const char* state : {"a", "a", "a", "b"}) {
      if (c.keyed) {
        LOG_WARN_REPEAT_KEY(line, "k", state, kRepeatTestTarget, "state {}", state);
      } else {
        LOG_WARN_REPEAT(line, kRepeatTestTarget, "state {}", state);
      }
    }
    const auto lines = repeat_lines(logs);
    ASSERT_EQ(lines.size(), c.expected_starts.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].first, Level::Warn);
      EXPECT_THAT(lines[i].second, ::testing::StartsWith(c.expected_starts[i]));
    }
    EXPECT_EQ(lines.back().second, "state b");
    line.normal();  // the open counts go to this case's capture
  }
}

TEST(RepeatedLineTest, KeyedRepeatsWithChangingFiguresAreCountedAndTheCountCarriesTheLatestText) {
  LogCapture logs(Level::Info);
  RepeatedLine line(kShortWindow);
  for (int i = 1; i <= 5; ++i) LOG_WARN_REPEAT_KEY(line, "spi", "", kRepeatTestTarget, "late by {} ms", i);
  ASSERT_TRUE(wait_for_repeat_lines(logs, 2));
  EXPECT_THAT(repeat_lines(logs), ElementsAre(Pair(Level::Warn, "late by 1 ms"),
                                              Pair(Level::Warn, "late by 5 ms (repeated 4 times in the last 100 ms)")));
}

TEST(RepeatedLineTest, TheReturnToNormalWritesTheCountAtOnceAndTheNextOccurrenceIsWritten) {
  LogCapture logs(Level::Info);
  RepeatedLine line(kLongWindow);
  LOG_ERROR_REPEAT_KEY(line, "w1", "nil", kRepeatTestTarget, "Failed watcher 1");
  LOG_ERROR_REPEAT_KEY(line, "w1", "nil", kRepeatTestTarget, "Failed watcher 1");
  LOG_ERROR_REPEAT_KEY(line, "w2", "nil", kRepeatTestTarget, "Failed watcher 2");
  LOG_ERROR_REPEAT_KEY(line, "w2", "nil", kRepeatTestTarget, "Failed watcher 2");
  line.normal("w1");  // only that watcher recovered
  LOG_ERROR_REPEAT_KEY(line, "w1", "nil", kRepeatTestTarget, "Failed watcher 1");
  LOG_ERROR_REPEAT_KEY(line, "w2", "nil", kRepeatTestTarget, "Failed watcher 2");
  auto lines = repeat_lines(logs);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].second, "Failed watcher 1");
  EXPECT_EQ(lines[1].second, "Failed watcher 2");
  EXPECT_THAT(lines[2].second, ::testing::StartsWith("Failed watcher 1 (repeated 1 time in the last "));
  EXPECT_EQ(lines[3].second, "Failed watcher 1");
  // The count still open is written at the end of the program, not lost.
  flush_repeated_lines();
  lines = repeat_lines(logs);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[4].second, ::testing::StartsWith("Failed watcher 2 (repeated 2 times in the last "));
  flush_repeated_lines();  // nothing left to write
  EXPECT_EQ(repeat_lines(logs).size(), 5u);
}

TEST(RepeatedLineTest, DebugAndTraceAreNeverHeldBack) {
  LogCapture logs(Level::Trace);
  RepeatedLine line(kLongWindow);
  for (Level level : {Level::Debug, Level::Trace}) {
    for (int i = 0; i < 3; ++i) VARDEL_LOG_REPEAT(line, level, kRepeatTestTarget, "detail");
    for (int i = 0; i < 3; ++i) VARDEL_LOG_REPEAT_RECORD(line, level, kRepeatTestTarget, "heading", "body");
  }
  for (const char* text : {"detail", "heading", "body"}) {
    EXPECT_EQ(logs.count(Level::Debug, kRepeatTestTarget, text), 3u) << text;
    EXPECT_EQ(logs.count(Level::Trace, kRepeatTestTarget, text), 3u) << text;
  }
}

// A heading and the report under it: written together, counted together, and the count repeats
// every line of the record with the suffix.
TEST(RepeatedLineTest, ARecordIsWrittenAndCountedAsAWhole) {
  LogCapture logs(Level::Info);
  RepeatedLine line(kShortWindow);
  for (int i = 0; i < 3; ++i) LOG_WARN_REPEAT_RECORD(line, kRepeatTestTarget, "--report--", "\nlinks: 4\n");
  ASSERT_TRUE(wait_for_repeat_lines(logs, 4));
  EXPECT_THAT(repeat_lines(logs),
              ElementsAre(Pair(Level::Warn, "--report--"), Pair(Level::Warn, "\nlinks: 4\n"),
                          Pair(Level::Warn, "--report-- (repeated 2 times in the last 100 ms)"),
                          Pair(Level::Warn, "\nlinks: 4\n (repeated 2 times in the last 100 ms)")));
}

// Two states that take turns within a window (4 links, 3 links, 4, ...): each record is written
// whole the first time and counted whole after that; no line of a record goes out without the
// others, and a record that shares its heading with another is still a record of its own.
TEST(RepeatedLineTest, RecordsThatTakeTurnsKeepTheirLinesTogether) {
  LogCapture logs(Level::Info);
  RepeatedLine line(kLongWindow);
  for (const char* links : {"4", "3", "4", "3", "4"}) {
    LOG_WARN_REPEAT_RECORD(line, kRepeatTestTarget, "--report--", fmt::format("links: {}", links));
  }
  // A single line equal to the heading is a condition of its own.
  LOG_WARN_REPEAT(line, kRepeatTestTarget, "--report--");
  line.normal();
  const std::regex span(R"( in the last \d+ m?s\)$)");
  std::vector<std::pair<Level, std::string>> lines;
  for (auto [level, text] : repeat_lines(logs)) lines.emplace_back(level, std::regex_replace(text, span, " ...)"));
  EXPECT_THAT(lines, ElementsAre(Pair(Level::Warn, "--report--"), Pair(Level::Warn, "links: 4"),
                                 Pair(Level::Warn, "--report--"), Pair(Level::Warn, "links: 3"),
                                 Pair(Level::Warn, "--report--"),
                                 Pair(Level::Warn, "--report-- (repeated 2 times ...)"),
                                 Pair(Level::Warn, "links: 4 (repeated 2 times ...)"),
                                 Pair(Level::Warn, "--report-- (repeated 1 time ...)"),
                                 Pair(Level::Warn, "links: 3 (repeated 1 time ...)")));
}

TEST(RepeatedLineTest, ConditionsBeyondTheBoundAreWrittenNotLost) {
  LogCapture logs(Level::Info);
  RepeatedLine line(kLongWindow);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < kMaxRepeatKeys + 5; ++i) LOG_INFO_REPEAT(line, kRepeatTestTarget, "key {}", i);
  }
  // First round: every key once; second round: the followed ones are counted, the others written.
  EXPECT_EQ(repeat_lines(logs).size(), kMaxRepeatKeys + 5 + 5);
}

TEST(RepeatedLineTest, ManyThreadsCountEveryRepeatOnce) {
  LogCapture logs(Level::Info);
  RepeatedLine line(kLongWindow);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&line] {
        for (int i = 0; i < kEach; ++i) LOG_WARN_REPEAT(line, kRepeatTestTarget, "behind");
      });
    }
  }
  line.normal();
  auto lines = repeat_lines(logs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].second, "behind");
  EXPECT_THAT(lines[1].second,
              ::testing::StartsWith(fmt::format("behind (repeated {} times in the last ", kThreads * kEach - 1)));
}

TEST(RepeatedLineTest, CountSuffixNamesSecondsOrMilliseconds) {
  EXPECT_EQ(repeat_suffix(612, 60s), " (repeated 612 times in the last 60 s)");
  EXPECT_EQ(repeat_suffix(3, 1499ms), " (repeated 3 times in the last 1 s)");
  EXPECT_EQ(repeat_suffix(1, 250ms), " (repeated 1 time in the last 250 ms)");
}

}  // namespace
}  // namespace vardel::log
