// labels: unit logging
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "reloadable_log/core.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/log_capture.hpp"

namespace vardel::log {
namespace {

using namespace std::chrono_literals;
using testing::CapturedEvent;
using ::testing::ElementsAre;
using testing::LogCapture;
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
  // Long enough for fifty lines on a loaded machine under the sanitizers.
  RepeatedLine line(1s);
  for (int i = 0; i < 50; ++i) LOG_WARN_REPEAT(line, kRepeatTestTarget, "no field {}", "set");
  // The count comes from the timer, with no further event.
  ASSERT_TRUE(wait_for_repeat_lines(logs, 2));
  EXPECT_THAT(repeat_lines(logs), ElementsAre(Pair(Level::Warn, "no field set"),
                                              Pair(Level::Warn, "no field set (repeated 49 times in the last 1 s)")));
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

TEST(RepeatedLineTest, ASpellWithoutRepeatsForgetsTheLine) {
  LogCapture logs(Level::Info);
  RepeatedLine line(std::chrono::milliseconds(20));
  LOG_WARN_REPEAT(line, kRepeatTestTarget, "once");
  // Well past the spell a condition gone is remembered (8 windows, 160 ms): only needs to be later,
  // not on time.
  std::this_thread::sleep_for(300ms);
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
      // Plain: the texts are states of the line's condition; both are still counted.
      {"plain", false, {"state a", "state b"}},
      // Keyed: the same for what must stay equal; the count of the first state is not ended by it.
      {"keyed", true, {"state a", "state b"}},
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
  // The span runs to the moment the count is written: the window's 100 ms, or a little more on a
  // loaded machine.
  EXPECT_THAT(repeat_lines(logs),
              ElementsAre(Pair(Level::Warn, "late by 1 ms"),
                          Pair(Level::Warn, ::testing::MatchesRegex(
                                                R"(late by 5 ms \(repeated 4 times in the last 1[0-9][0-9] ms\))"))));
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
    for (int i = 0; i < 3; ++i) {
      detail::log_repeat_lines(line, level, kRepeatTestTarget, __FILE__, __LINE__, {"heading", "body"});
    }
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
                          Pair(Level::Warn, ::testing::MatchesRegex(
                                                R"(--report-- \(repeated 2 times in the last 1[0-9][0-9] ms\))")),
                          Pair(Level::Warn, ::testing::MatchesRegex(
                                                "\nlinks: 4\n \\(repeated 2 times in the last 1[0-9][0-9] ms\\)"))));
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
  EXPECT_THAT(lines,
              ElementsAre(Pair(Level::Warn, "--report--"), Pair(Level::Warn, "links: 4"),
                          Pair(Level::Warn, "--report--"), Pair(Level::Warn, "links: 3"),
                          Pair(Level::Warn, "--report--"), Pair(Level::Warn, "--report-- (repeated 2 times ...)"),
                          Pair(Level::Warn, "links: 4 (repeated 2 times ...)"),
                          Pair(Level::Warn, "--report-- (repeated 1 time ...)"),
                          Pair(Level::Warn, "links: 3 (repeated 1 time ...)")));
}

// A line whose key is made from outside data: past the bound on new conditions, they are counted
// together as a flood, the latest as their sample; none is lost and none is written past the bound.
TEST(RepeatedLineTest, ConditionsBeyondTheBoundAreCountedTogether) {
  LogCapture logs(Level::Info);
  RepeatedLine line(kLongWindow);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < kMaxRepeatKeys + 5; ++i) {
      LOG_INFO_REPEAT_KEY(line, fmt::format("k{}", i), "", kRepeatTestTarget, "key {}", i);
    }
  }
  EXPECT_EQ(repeat_lines(logs).size(), kMaxRepeatKeys);
  line.flush_all();
  const auto tally = logs.tally(Level::Info, kRepeatTestTarget, "key ");
  EXPECT_EQ(tally.written, kMaxRepeatKeys);
  EXPECT_EQ(tally.occurrences(), 2 * (kMaxRepeatKeys + 5));
  const auto lines = repeat_lines(logs);
  EXPECT_THAT(lines.back().second, ::testing::AllOf(::testing::StartsWith("key 68 (repeated 10 times in the last "),
                                                    ::testing::EndsWith("; more than 8 a minute; of these, 10 lines "
                                                                        "of other texts, the latest \"key 68\")")));
}

// The rule on a clock of the test's own: windows of minutes and hours without waiting for them.
class RepeatClockTest : public ::testing::Test {
 protected:
  using Clock = RepeatedLine::Clock;
  static Clock::time_point now() { return t_now; }
  static void advance(Clock::duration d) { t_now += d; }
  // Ends the windows due now, as the timer thread does.
  void tick(RepeatedLine& line) { line.flush_due(t_now); }
  // The test's lines and the count lines of several conditions, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : logs_.events()) {
      if (e.target == kRepeatTestTarget || e.target == "reloadable_log::repeat") out.push_back(e.message);
    }
    return out;
  }
  static inline Clock::time_point t_now = Clock::time_point() + std::chrono::hours(1000);
  // The plain sites read the test's clock too; the test drives their counts.
  struct TestClock {
    TestClock() { set_repeat_clock(&now); }
    ~TestClock() { set_repeat_clock(nullptr); }
  } clock_;
  LogCapture logs_{Level::Info};
};

TEST_F(RepeatClockTest, ASteadyConditionCostsOneCountLineAWindowAndTheLineIsNotWrittenAgain) {
  RepeatedLine line(100ms, &now);
  const auto down = [&line] { LOG_ERROR_REPEAT(line, kRepeatTestTarget, "down"); };
  // Every 50 ms: the condition goes on, so its second window is twice as long as the first.
  for (int i = 0; i < 6; ++i) {
    down();
    advance(50ms);
    tick(line);
  }
  EXPECT_THAT(texts(), ElementsAre("down", "down (repeated 1 time in the last 100 ms)",
                                   "down (repeated 4 times in the last 200 ms)"));
}

TEST_F(RepeatClockTest, ATextThatChangesEachTimeIsOneConditionWithTheLatestAsItsSample) {
  RepeatedLine line(60s, &now);
  // An identity read from a faulty peer: a new value each time, every 3 ms for 10 minutes.
  int value = 0;
  std::vector<std::size_t> lines_at_minute;
  for (int minute = 0; minute < 10; ++minute) {
    for (int i = 0; i < 20'000; ++i) {
      LOG_INFO_REPEAT(line, kRepeatTestTarget, "Unique chip ID: {:08x}", value++);
      advance(3ms);
      if (i % 1000 == 0) tick(line);
    }
    lines_at_minute.push_back(repeat_lines(logs_).size());
  }
  const auto all = texts();
  // The first few texts as worded, then one count line as each window ends (1, 3 and 7 minutes).
  ASSERT_EQ(all.size(), kRepeatTexts + 3) << ::testing::PrintToString(all);
  EXPECT_EQ(all[0], "Unique chip ID: 00000000");
  EXPECT_EQ(all[kRepeatTexts - 1], "Unique chip ID: 00000003");
  EXPECT_THAT(all[kRepeatTexts], ::testing::MatchesRegex(R"(Unique chip ID: [0-9a-f]{8} \(repeated 19997 times in the )"
                                                         R"(last 60 s; of these, 19997 lines of other texts, the )"
                                                         R"(latest "Unique chip ID: [0-9a-f]{8}"\))"));
  EXPECT_THAT(all[kRepeatTexts + 1], ::testing::HasSubstr("(repeated 40000 times in the last 120 s; of these, 40000 lines"));
  // Nothing lost: every occurrence is written or counted.
  line.flush_all();
  EXPECT_EQ(logs_.tally(Level::Info, kRepeatTestTarget, "Unique chip ID: ").occurrences(), 200'000u);
  // After the first minute, three count lines in nine minutes.
  EXPECT_LE(lines_at_minute.back() - lines_at_minute.front(), 3u);
}

TEST_F(RepeatClockTest, StatesThatAlternateAreOneConditionWithACountOfEach) {
  RepeatedLine line(60s, &now);
  for (int i = 0; i < 60; ++i) {
    const bool ok = i % 2 == 1;
    VARDEL_LOG_REPEAT(line, ok ? Level::Info : Level::Warn, kRepeatTestTarget, "MCU heartbeat {}",
                      ok ? "OK" : "timed out");
    advance(900ms);
  }
  advance(10s);
  tick(line);
  const auto lines = repeat_lines(logs_);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], std::pair(Level::Warn, std::string("MCU heartbeat timed out")));
  EXPECT_EQ(lines[1], std::pair(Level::Info, std::string("MCU heartbeat OK")));
  // One count line, at the level of the worse state, with the count of each.
  EXPECT_EQ(lines[2], std::pair(Level::Warn, std::string("MCU heartbeat OK (repeated 58 times in the last 64 s; of these, "
                                                         "\"MCU heartbeat timed out\" 29 times, \"MCU heartbeat OK\" 29 "
                                                         "times)")));
}

// A condition that goes on past its first window: a new kind of text (another key's trouble, a
// report that says something else) is still news, written as worded once; its repeats are counted.
TEST_F(RepeatClockTest, ALastingConditionWritesANewKindOfTextOnce) {
  RepeatedLine plain(60s, &now);
  RepeatedLine record(60s, &now);
  // Every 10 s for 4 minutes; from minute 2 on the stale key is another and the report says another state.
  for (int i = 0; i < 24; ++i) {
    const bool later = i >= 12;
    LOG_WARN_REPEAT(plain, kRepeatTestTarget, "{} has no usable value", later ? "LOADCELL_COUNT" : "LOADCELLS_WEIGHT");
    LOG_WARN_REPEAT_RECORD(record, kRepeatTestTarget, "--report--", fmt::format("listed: {}", later));
    advance(10s);
    tick(plain);
    tick(record);
  }
  const auto written = [&](const std::string& text) { return std::ranges::count(texts(), text); };
  EXPECT_EQ(written("LOADCELLS_WEIGHT has no usable value"), 1);
  EXPECT_EQ(written("LOADCELL_COUNT has no usable value"), 1);
  EXPECT_EQ(written("--report--"), 2);
  EXPECT_EQ(written("listed: false"), 1);
  EXPECT_EQ(written("listed: true"), 1);
  plain.flush_all();
  record.flush_all();
  // Nothing lost: each key's 12 and the report's 24, written or counted.
  EXPECT_EQ(logs_.tally(Level::Warn, kRepeatTestTarget, "LOADCELL").occurrences(), 24u);
  EXPECT_EQ(logs_.tally(Level::Warn, kRepeatTestTarget, "--report--").occurrences(), 24u);
}

TEST_F(RepeatClockTest, AConditionThatGoesOnIsCountedInLongerWindowsAndStartsAgainAfterItEnds) {
  RepeatedLine line(60s, &now);
  // One occurrence every 10 s for 5 hours.
  std::vector<std::pair<std::int64_t, std::string>> counts;  // (minute, line)
  const auto start = now();
  const auto say = [&line] { LOG_ERROR_REPEAT(line, kRepeatTestTarget, "Network Manager is not running"); };
  for (int i = 0; i < 5 * 360; ++i) {
    const std::size_t before = repeat_lines(logs_).size();
    say();
    advance(10s);
    tick(line);
    const auto lines = repeat_lines(logs_);
    for (std::size_t k = before; k < lines.size(); ++k) {
      counts.emplace_back(std::chrono::duration_cast<std::chrono::minutes>(now() - start).count(), lines[k].second);
    }
  }
  ASSERT_GE(counts.size(), 9u);
  EXPECT_EQ(counts[0].second, "Network Manager is not running");
  const std::vector<std::pair<std::int64_t, std::string>> expected = {
      {1, "Network Manager is not running (repeated 5 times in the last 60 s)"},
      {3, "Network Manager is not running (repeated 12 times in the last 120 s)"},
      {7, "Network Manager is not running (repeated 24 times in the last 240 s)"},
      {15, "Network Manager is not running (repeated 48 times in the last 480 s)"},
      {25, "Network Manager is not running (repeated 60 times in the last 600 s)"},
      {35, "Network Manager is not running (repeated 60 times in the last 600 s)"},
  };
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(counts[k + 1], expected[k]) << k;
  }
  // Five hours cost 33 lines: one count every 10 minutes once the window is at its longest (what a
  // kill can lose stays bounded).
  EXPECT_EQ(counts.size(), 33u);
  // The condition ends (a whole window without it): it is written at once when it comes back, in a
  // first window again.
  advance(2h);
  tick(line);
  const std::size_t before = repeat_lines(logs_).size();
  say();
  say();
  advance(61s);
  tick(line);
  line.flush_all();
  const auto after = texts();
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after[before], "Network Manager is not running");
  // Its span runs to the moment it is written.
  EXPECT_EQ(after[before + 1], "Network Manager is not running (repeated 1 time in the last 61 s)");
}

TEST_F(RepeatClockTest, AFlappingConditionIsCountedAfterItsFirstEndAndReturn) {
  RepeatedLine line(60s, &now);
  // Timed out, back, timed out ... every second for 10 minutes.
  for (int i = 0; i < 600; ++i) {
    if (i % 2 == 0) {
      LOG_WARN_REPEAT(line, kRepeatTestTarget, "MCU heartbeat timed out");
    } else {
      line.normal();
    }
    advance(1s);
    tick(line);
  }
  const auto all = texts();
  // As worded; as worded again at its first return; its count at the first end that has one; then
  // one count as each window ends (1, 3 and 7 minutes).
  ASSERT_EQ(all.size(), 6u) << ::testing::PrintToString(all);
  EXPECT_EQ(all[0], "MCU heartbeat timed out");
  EXPECT_EQ(all[1], "MCU heartbeat timed out");
  EXPECT_EQ(all[2], "MCU heartbeat timed out (repeated 1 time in the last 5 s)");
  // Its window's count runs from the count that `normal` wrote: the two never cover the same time.
  EXPECT_EQ(all[3], "MCU heartbeat timed out (repeated 27 times in the last 55 s)");
  EXPECT_EQ(all[4], "MCU heartbeat timed out (repeated 60 times in the last 120 s)");
}

// A line keyed by texts from outside, each text said once (a peer that says something new every
// 500 ms or every 4 s for an hour): the first kMaxRepeatKeys are written, then new ones at the bound's
// rate (8 a minute), the rest counted as a flood, a count line a minute at most while it goes on. A
// plain site whose text changes every 4 s is one condition, for comparison: its count lines only.
// After a quiet spell a new text is written again; nothing is lost.
TEST_F(RepeatClockTest, NewConditionsPastTheBoundAreWrittenAtItsRateAndCounted) {
  struct Case {
    const char* tag;
    std::chrono::milliseconds every;
    bool keyed;
    std::size_t most_after_ten_minutes;  // lines from the tenth minute to the 70th
  };
  const Case cases[] = {
      {"every 500 ms", 500ms, true, 60 * (8 + 1)},
      {"every 4 s", 4s, true, 60 * (8 + 1)},
      {"plain site", 4s, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    RepeatedLine line(60s, &now);
    const std::size_t start = texts().size();
    const auto say = [&](const std::string& text) {
      if (c.keyed) {
        LOG_INFO_REPEAT_KEY(line, text, "", kRepeatTestTarget, "{} {}", c.tag, text);
      } else {
        LOG_INFO_REPEAT(line, kRepeatTestTarget, "{} {}", c.tag, text);
      }
    };
    std::uint64_t said = 0;
    std::size_t first_minute = 0;
    std::size_t at_ten_minutes = 0;
    for (auto t = 0ms; t < 70min; t += c.every) {
      if (t == 60s) first_minute = texts().size() - start;
      if (t == 10min) at_ten_minutes = texts().size();
      say(fmt::format("wwan0: event {}", said++));
      advance(c.every);
      tick(line);
    }
    if (c.keyed) {
      // Every one up to the burst, and what the bound refilled within the minute.
      EXPECT_GE(first_minute, std::min<std::size_t>(kMaxRepeatKeys, 1min / c.every));
      EXPECT_LE(first_minute, kMaxRepeatKeys + 9);
    }
    EXPECT_LE(texts().size() - at_ten_minutes, c.most_after_ten_minutes);
    advance(20min);
    tick(line);
    say("after the quiet spell");
    if (c.keyed) {
      EXPECT_EQ(texts().back(), fmt::format("{} after the quiet spell", c.tag));
    }
    line.flush_all();
    EXPECT_EQ(logs_.tally(Level::Info, kRepeatTestTarget, fmt::format("{} ", c.tag)).occurrences(), said + 1);
  }
}

// A fault that a restart clears for a few minutes (a modem rebooted by its watchdog every 3 min, its
// lines a burst each time): gone for longer than a first window between bursts, but one condition:
// written once, then counted in growing windows, never written again while it keeps coming back.
TEST_F(RepeatClockTest, AConditionThatKeepsComingBackIsOneConditionNotANewOneEachTime) {
  struct Case {
    const char* tag;
    std::chrono::seconds every;
    int burst;  // occurrences 10 s apart each time
  };
  const Case cases[] = {
      {"every 3 min", 180s, 1},
      {"a burst every 3 min", 180s, 5},
      {"every 5 min", 300s, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    RepeatedLine line(60s, &now);
    const std::size_t start = texts().size();
    const std::string text = fmt::format("Modem Error detected ({})", c.tag);
    std::uint64_t said = 0;
    std::size_t after_ten_minutes = 0;
    for (auto t = 0s; t < 1h; t += c.every) {
      if (t >= 10min && after_ten_minutes == 0) after_ten_minutes = texts().size() - start;
      for (int i = 0; i < c.burst; ++i) {
        LOG_ERROR_REPEAT(line, kRepeatTestTarget, "{}", text);
        ++said;
        advance(10s);
        tick(line);
      }
      for (auto s = 10s * c.burst; s < c.every; s += 10s) {
        advance(10s);
        tick(line);
      }
    }
    const auto every = texts();
    const std::vector<std::string> all(every.begin() + static_cast<std::ptrdiff_t>(start), every.end());
    // Written once, then only its counts.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), text);
    EXPECT_EQ(std::ranges::count_if(all, [&](const std::string& t) { return t.starts_with(text + " (repeated "); }),
              all.size() - 1)
        << ::testing::PrintToString(all);
    // Its count lines come as its windows end (1 or 2, 4, 8 minutes, then every 10): a few in an
    // hour, five after its first ten minutes.
    EXPECT_LE(all.size(), 8u) << ::testing::PrintToString(all);
    EXPECT_LE(all.size() - after_ten_minutes, 5u) << ::testing::PrintToString(all);
    line.flush_all();
    EXPECT_EQ(logs_.tally(Level::Error, kRepeatTestTarget, text).occurrences(), said);
  }
}

// A condition that was gone for longer than twice its window (and eight first windows) has ended: it
// is news again, written as worded and counted from a first window. Back sooner, it is counted.
TEST_F(RepeatClockTest, AConditionBackAfterALongGapIsWrittenAfreshAndAfterAShortOneIsCounted) {
  struct Case {
    std::chrono::minutes lasted;  // one occurrence every 10 s for this long
    std::chrono::minutes gap;
    bool written_again;
  };
  const Case cases[] = {
      // Gone after its first occurrence: remembered for 8 first windows.
      {0min, 7min, false},
      {0min, 9min, true},
      // Ten minutes (windows 1, 2, 4 and 8 min, then one of 10 without it): remembered for 20 min.
      {10min, 15min, false},
      {10min, 25min, true},
      // Hours (the longest window, 10 min): remembered for 20 min.
      {3h, 15min, false},
      {3h, 30min, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("lasted {} min, gone {} min", c.lasted.count(), c.gap.count()));
    RepeatedLine line(60s, &now);
    const auto say = [&line] { LOG_WARN_REPEAT(line, kRepeatTestTarget, "GPS logging is inactive"); };
    for (auto t = 0s; t <= c.lasted; t += 10s) {
      say();
      advance(10s);
      tick(line);
    }
    advance(c.gap);
    tick(line);
    const std::size_t before = texts().size();
    say();
    const auto back = texts();
    if (c.written_again) {
      ASSERT_EQ(back.size(), before + 1);
      EXPECT_EQ(back.back(), "GPS logging is inactive");
      // In a first window again: its count of a minute (which the program's window may hold).
      say();
      advance(61s);
      tick(line);
      line.flush_all();
      EXPECT_EQ(texts().back(), "GPS logging is inactive (repeated 1 time in the last 61 s)");
    } else {
      EXPECT_EQ(back.size(), before) << ::testing::PrintToString(back);
      line.flush_all();
      EXPECT_THAT(texts().back(), ::testing::StartsWith("GPS logging is inactive (repeated 1 time in the last "));
    }
    line.forget();
  }
}

// Many conditions of one keyed line that each come back every 3 min: those the line follows are
// counted, not written again; what it remembers stays within its bound however many there are, and
// is let go once they have ended.
TEST_F(RepeatClockTest, WhatALineRemembersOfReturningConditionsIsBoundedAndAgesOut) {
  for (const std::size_t keys : {std::size_t{40}, std::size_t{500}}) {
    SCOPED_TRACE(keys);
    RepeatedLine line(60s, &now);
    const std::size_t start = texts().size();
    std::size_t most = 0;
    for (auto t = 0s; t < 1h; t += 180s) {
      for (std::size_t k = 0; k < keys; ++k) {
        LOG_WARN_REPEAT_KEY(line, fmt::format("w{}", k), "", kRepeatTestTarget, "Failed watcher {}", k);
      }
      most = std::max(most, line.remembered());
      for (auto s = 0s; s < 180s; s += 10s) {
        advance(10s);
        tick(line);
        most = std::max(most, line.remembered());
      }
    }
    EXPECT_LE(most, kMaxRepeatKeys + 1);
    if (keys <= kMaxRepeatKeys) {
      // Each written once; then its count lines (and none once they are gone for good).
      const auto every = texts();
      const std::vector<std::string> all(every.begin() + static_cast<std::ptrdiff_t>(start), every.end());
      const auto written =
          std::ranges::count_if(all, [](const std::string& t) { return t.find("(repeated") == std::string::npos; });
      EXPECT_EQ(static_cast<std::size_t>(written), keys);
    }
    advance(3h);
    tick(line);
    EXPECT_EQ(line.remembered(), 0u);
    line.flush_all();
  }
}

// A program in a steady state of many lines, a site each, every one repeating every 10 s (begun
// together, or one after another): the counts that fall due together go out as one line of the
// program, whose window grows while counts keep falling due in it, so the program costs about one
// count line a window however many conditions it has. Every repeat is still in a count, and a line
// that quotes a thousand conditions stays short.
TEST_F(RepeatClockTest, AProgramWithManyLastingConditionsWritesOneCountLineAWindow) {
  struct Case {
    std::size_t conditions;
    std::chrono::seconds begun_apart;  // between the first occurrences of two of them
  };
  const Case cases[] = {{3, 0s}, {16, 0s}, {16, 20s}, {1000, 0s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} conditions begun {} s apart", c.conditions, c.begun_apart.count()));
    CountWindow program;
    std::vector<std::unique_ptr<RepeatedLine>> sites;
    std::vector<RepeatedLine*> lines;
    for (std::size_t i = 0; i < c.conditions; ++i) {
      sites.push_back(std::make_unique<RepeatedLine>(60s, &now));
      lines.push_back(sites.back().get());
    }
    const std::size_t start = texts().size();
    std::vector<std::uint64_t> said(c.conditions, 0);
    std::size_t after_first_minute = 0;
    for (auto t = 0s; t < 70min; t += 10s) {
      if (t == 60s) after_first_minute = texts().size();
      for (std::size_t i = 0; i < c.conditions; ++i) {
        if (t < c.begun_apart * static_cast<int>(i)) continue;
        LOG_WARN_REPEAT(*sites[i], kRepeatTestTarget, "condition {} down", i);
        ++said[i];
      }
      advance(10s);
      RepeatedLine::flush_due(lines, program, now());
    }
    const auto every = texts();
    const auto is_count = [](const std::string& line) { return line.find(" (repeated ") != std::string::npos; };
    std::vector<std::string> counted;  // the count lines after the first minute
    std::copy_if(every.begin() + static_cast<std::ptrdiff_t>(after_first_minute), every.end(),
                 std::back_inserter(counted), is_count);
    // A count line as the program's window ends (1, 2, 4, 8, then every 10 min, or as counts fall
    // due when they all fall due together): nine in 69 minutes, not nine for each condition.
    EXPECT_LE(counted.size(), 10u) << ::testing::PrintToString(counted);
    for (const std::string& line : counted) EXPECT_LE(line.size(), 1024u) << line;
    if (c.conditions == 16 && c.begun_apart == 0s) {
      // The first: all of them fell due together, a minute after they began.
      const auto first = std::find_if(every.begin() + static_cast<std::ptrdiff_t>(start), every.end(), is_count);
      ASSERT_NE(first, every.end());
      EXPECT_EQ(*first,
                "16 conditions went on (repeated 80 times in the last 60 s; of these, \"condition 0 down\" 5 times, "
                "\"condition 1 down\" 5 times, \"condition 2 down\" 5 times, \"condition 3 down\" 5 times and 12 "
                "more texts 60 times)");
    }
    // Nothing lost: what was not written as worded is in a count (the program's end writes what is
    // still open, a line a condition).
    for (RepeatedLine* line : lines) line->flush_all();
    const auto all = texts();
    std::uint64_t occurrences = 0;
    for (std::size_t k = start; k < all.size(); ++k) {
      const auto mark = all[k].find(" (repeated ");
      if (mark == std::string::npos) {
        ++occurrences;
        continue;
      }
      std::uint64_t n = 0;
      const char* digits = all[k].data() + mark + std::string_view(" (repeated ").size();
      ASSERT_EQ(std::from_chars(digits, all[k].data() + all[k].size(), n).ec, std::errc()) << all[k];
      occurrences += n;
    }
    EXPECT_EQ(occurrences, std::accumulate(said.begin(), said.end(), std::uint64_t{0}));
    if (c.conditions == 3) {
      // The log's readers find each condition's repeats in the lines that quote them.
      for (std::size_t i = 0; i < c.conditions; ++i) {
        EXPECT_EQ(logs_.tally(Level::Warn, kRepeatTestTarget, fmt::format("condition {} ", i)).occurrences(), said[i]);
      }
    }
    sites.clear();
  }
}

// A condition with many texts (a store that finds five keys malformed, each once a tick) does not
// crowd a busier program's other condition out of the line: each condition's most repeated text is
// quoted, and its other texts are summed up.
TEST_F(RepeatClockTest, ACountLineOfSeveralConditionsNamesEachConditionBeforeMoreTextsOfOne) {
  CountWindow program;
  RepeatedLine store(60s, &now);
  RepeatedLine processor(60s, &now);
  for (int i = 0; i < 10; ++i) {
    for (const char* key : {"LOADCELLS_ONLINE", "LOADCELLS_WEIGHT", "LOADCELLS_REVERSAL", "LOADCELLS_OFFSET"}) {
      LOG_WARN_REPEAT(store, kRepeatTestTarget, "{} contains 1 elements, expected 0", key);
    }
    LOG_WARN_REPEAT(processor, kRepeatTestTarget, "LOADCELL_COUNT has no usable value");
  }
  advance(61s);
  RepeatedLine::flush_due(std::vector{&store, &processor}, program, now());
  // One line (the capture passes every line counted, so the logger's own target): each condition
  // named by its most repeated text.
  const auto all = logs_.lines_for("reloadable_log::repeat");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.back().second,
            "2 conditions went on (repeated 45 times in the last 61 s; of these, "
            "\"LOADCELLS_ONLINE contains 1 elements, expected 0\" 9 times, "
            "\"LOADCELL_COUNT has no usable value\" 9 times and 3 more texts 27 times)");
  EXPECT_EQ(logs_.tally(Level::Warn, kRepeatTestTarget, "LOADCELL_COUNT").occurrences(), 10u);
}

// Counts that fall due together are one line under the logger's own target, at the highest level
// among them, where every line counted passes (here: the capture takes every level); a target with
// ">" has its own output, and its count stays there. (Where a filter passes only some, the count
// lines go under their lines' targets: the program test of the filter shows it.)
TEST_F(RepeatClockTest, CountLinesOfSeveralTargetsAreOneLineWhereEveryLineCountedIsPassed) {
  LogCapture extra(Level::Info);  // takes targets with ">" too
  CountWindow program;
  RepeatedLine info(60s, &now);
  RepeatedLine probe_a(60s, &now);
  RepeatedLine error(60s, &now);
  RepeatedLine can(60s, &now);
  for (int i = 0; i < 3; ++i) {
    LOG_INFO_REPEAT(info, kRepeatTestTarget, "waiting");
    LOG_INFO_REPEAT(probe_a, "probe", "probe a");
    LOG_ERROR_REPEAT(error, kRepeatTestTarget, "read failed");
    LOG_WARN_REPEAT(can, ">can", "frame late");
  }
  advance(61s);
  RepeatedLine::flush_due(std::vector{&info, &probe_a, &error, &can}, program, now());
  EXPECT_THAT(repeat_lines(logs_), ElementsAre(Pair(Level::Info, "waiting"), Pair(Level::Error, "read failed")));
  EXPECT_THAT(logs_.lines_for("probe"), ElementsAre(Pair(Level::Info, "probe a")));
  EXPECT_THAT(logs_.lines_for("reloadable_log::repeat"),
              ElementsAre(Pair(Level::Error,
                               "3 conditions went on (repeated 6 times in the last 61 s; of these, "
                               "\"waiting\" 2 times, \"probe a\" 2 times, \"read failed\" 2 times)")));
  EXPECT_THAT(extra.lines_for(">can"),
              ElementsAre(Pair(Level::Warn, "frame late"),
                          Pair(Level::Warn, "frame late (repeated 2 times in the last 61 s)")));
}

// The rule as a table: rows of (second, site, text) fed on the test's clock, and the lines the log
// gets, in order. A site is a plain one (written each time, under its flood bound), a condition's
// (folded) or a peer's forwarded lines. The program's count window is on the same clock.
TEST_F(RepeatClockTest, RowsOfPlainSitesConditionsAndForwardedLinesGiveTheLinesAsWorded) {
  enum class Kind { Plain, Condition, Forward };
  struct Row {
    int at;  // seconds from the case's start
    int site;
    std::string text;
    Level level = Level::Warn;
  };
  struct Case {
    const char* tag;
    std::vector<Kind> sites;
    std::vector<Row> rows;
    std::vector<std::string> lines;  // what the log gets, in order ("*" alone: any count line)
    int run = 0;                     // seconds to run past the last row
    std::vector<Level> levels = {};  // the level of each line, where the case says
  };
  const auto numbered = [](int n, int first_at, int apart, const char* format) {
    std::vector<Row> rows;
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) {
      rows.push_back({first_at + apart * i, 0, fmt::format(fmt::runtime(format), i)});
      lines.push_back(rows.back().text);
    }
    return std::pair(rows, lines);
  };
  // 240 backlog files in a minute (a few a second), each name written.
  const auto backlog = numbered(240, 0, 0, "Queuing \"/log/cart-{:03}.log\" for upload");
  // Four truck alarms in 12 s, then one every 3.5 minutes.
  const auto alarms = [] {
    std::vector<Row> rows;
    std::vector<std::string> lines;
    for (int i = 0; i < 8; ++i) {
      rows.push_back({i < 4 ? 3 * i : 12 + 210 * (i - 3), 0, fmt::format("Weight Target {} Reached!", i + 1)});
      lines.push_back(rows.back().text);
    }
    return std::pair(rows, lines);
  }();
  // A flood of new texts at one site: 2000 lines in 10 s, then an ordinary line two minutes on.
  const auto flood = [] {
    std::vector<Row> rows;
    for (int i = 0; i < 2000; ++i) rows.push_back({i / 200, 0, fmt::format("Unexpected load cell message {}", i)});
    rows.push_back({130, 0, "Unexpected load cell message 2000"});
    return rows;
  }();
  const auto flood_lines = [] {
    std::vector<std::string> lines;
    // The bucket: 1280 at once, refilled one a minute (none more within the flood).
    for (int i = 0; i < 1280; ++i) lines.push_back(fmt::format("Unexpected load cell message {}", i));
    // Ten seconds after the flood's last line: its count, from its first line held back.
    lines.push_back(
        "Unexpected load cell message 1999 (repeated 720 times in the last 13 s; of these, "
        "720 lines of other texts, the latest \"Unexpected load cell message 1999\")");
    lines.push_back("Unexpected load cell message 2000");
    return lines;
  }();
  const auto flapping = [] {
    std::vector<Row> rows;
    for (int i = 0; i < 300; ++i) rows.push_back({i, 0, i % 2 == 0 ? "MCU heartbeat timed out" : "MCU heartbeat OK"});
    return rows;
  }();
  const auto mcu_errors = [] {
    std::vector<Row> rows;
    const char* texts[] = {"Error: Hydraulic pressure low", "Error: CAN bus 2 off", "Error: Gate sensor lost",
                           "Error: Auger motor stalled", "Error: Scale out of range"};
    // Four spells of the MCU's errors: each distinct text written, at ERROR, however late it comes.
    for (int spell = 0; spell < 4; ++spell) {
      for (int k = 0; k < 5; ++k) {
        if ((spell + k) % 2 == 0) rows.push_back({100 * spell + k, 0, texts[k], Level::Error});
      }
    }
    rows.push_back({401, 0, "Info: boot done", Level::Info});
    return rows;
  }();
  const Case cases[] = {
      {"a plain site at a cart's burst: 240 backlog files in one second, each name written",
       {Kind::Plain},
       backlog.first,
       backlog.second},
      {"a plain site: four alarms in 12 s, then one every 3.5 minutes, all written",
       {Kind::Plain},
       alarms.first,
       alarms.second},
      {"a plain site saying new texts past its bucket: bounded, counted, and written again once refilled",
       {Kind::Plain},
       flood,
       flood_lines},
      {"a plain site whose pair of texts flaps every second: each written once, then counted in growing "
       "windows, the last count once the flapping stops",
       {Kind::Plain},
       flapping,
       {"MCU heartbeat timed out", "MCU heartbeat OK",
        "MCU heartbeat OK (repeated 60 times in the last 60 s; of these, \"MCU heartbeat timed out\" 30 times, "
        "\"MCU heartbeat OK\" 30 times)",
        "MCU heartbeat OK (repeated 120 times in the last 120 s; of these, \"MCU heartbeat timed out\" 60 times, "
        "\"MCU heartbeat OK\" 60 times)",
        "MCU heartbeat OK (repeated 118 times in the last 127 s; of these, \"MCU heartbeat timed out\" 59 times, "
        "\"MCU heartbeat OK\" 59 times)"},
       10},
      {"a condition's changing figure, then another error: written at once",
       {Kind::Condition},
       [] {
         std::vector<Row> rows;
         for (int i = 0; i < 11; ++i)
           rows.push_back({5 * i, 0, fmt::format("Modem Error: timeout after {} ms", 1000 + i)});
         rows.push_back({56, 0, "Modem Error: SIM not inserted"});
         return rows;
       }(),
       {"Modem Error: timeout after 1000 ms", "Modem Error: timeout after 1001 ms",
        "Modem Error: timeout after 1002 ms", "Modem Error: timeout after 1003 ms", "Modem Error: SIM not inserted",
        "Modem Error: timeout after 1010 ms (repeated 7 times in the last 60 s; of these, 7 lines of other "
        "texts, the latest \"Modem Error: timeout after 1010 ms\")"}},
      {"the MCU's distinct Error texts in four spells: each written at ERROR; a repeat counted",
       {Kind::Forward},
       mcu_errors,
       {"Error: Hydraulic pressure low", "Error: Gate sensor lost", "Error: Scale out of range", "Error: CAN bus 2 off",
        "Error: Auger motor stalled", "Error: Hydraulic pressure low (repeated 1 time in the last 120 s)",
        "Info: boot done",
        "4 conditions went on (repeated 4 times in the last 238 s; of these, \"Error: Gate sensor lost\" 1 time, "
        "\"Error: Scale out of range\" 1 time, \"Error: CAN bus 2 off\" 1 time, \"Error: Auger motor stalled\" 1 "
        "time)"},
       10,
       {Level::Error, Level::Error, Level::Error, Level::Error, Level::Error, Level::Error, Level::Info, Level::Error}},
      {"two conditions in one count line, at their level",
       {Kind::Condition, Kind::Condition},
       [] {
         std::vector<Row> rows;
         for (int i = 0; i < 10; ++i) {
           rows.push_back({5 * i, 0, "link down", Level::Info});
           rows.push_back({5 * i, 1, fmt::format("Loop took {}ms", 90 + i), Level::Info});
         }
         return rows;
       }(),
       {"link down", "Loop took 90ms", "Loop took 91ms", "Loop took 92ms", "Loop took 93ms",
        "2 conditions went on (repeated 15 times in the last 60 s; of these, \"link down\" 9 times, 6 lines of "
        "other texts, the latest \"Loop took 99ms\")"},
       0,
       {Level::Info, Level::Info, Level::Info, Level::Info, Level::Info, Level::Info}},
      {"a count held for the program's window covers the time up to its writing, once: the next one starts there",
       {Kind::Condition, Kind::Condition},
       {{0, 0, "GPS logging is inactive"},
        {10, 0, "GPS logging is inactive"},
        {70, 1, "Signal Init Error"},
        {80, 1, "Signal Init Error"},
        {90, 1, "Signal Init Error"},
        {150, 1, "Signal Init Error"},
        {200, 1, "Signal Init Error"}},
       // Its window ended at 130 s and its count was held to 180 s: it takes the one at 150 s too,
       // and the next count runs from 180 s.
       {"GPS logging is inactive", "GPS logging is inactive (repeated 1 time in the last 60 s)", "Signal Init Error",
        "Signal Init Error (repeated 3 times in the last 110 s)",
        "Signal Init Error (repeated 1 time in the last 240 s)"},
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    CountWindow program;
    std::vector<std::unique_ptr<RepeatedLine>> lines;
    std::vector<RepeatedLine*> program_lines;
    std::vector<std::unique_ptr<SiteLines>> bounds;
    for (std::size_t i = 0; i < c.sites.size(); ++i) {
      lines.push_back(std::make_unique<RepeatedLine>(60s, &now));
      program_lines.push_back(lines.back().get());
      bounds.push_back(std::make_unique<SiteLines>());
    }
    const std::size_t start = logs_.events().size();
    const int end = c.rows.back().at + 61 + c.run;
    std::size_t next = 0;
    for (int t = 0; t <= end; ++t) {
      for (; next < c.rows.size() && c.rows[next].at == t; ++next) {
        const Row& row = c.rows[next];
        const auto site = static_cast<std::size_t>(row.site);
        switch (c.sites[site]) {
          case Kind::Plain:
            // As a LOG_* call site does.
            bounds[site]->log(row.level, kRepeatTestTarget, "row", row.site, row.text, {});
            break;
          case Kind::Condition:
            lines[site]->log(row.level, kRepeatTestTarget, "row", row.site, "", row.text, row.text);
            break;
          case Kind::Forward:
            detail::log_forward(*lines[site], row.level, kRepeatTestTarget, "row", row.site, row.text);
            break;
        }
      }
      advance(1s);
      RepeatedLine::flush_due(program_lines, program, now());
      for (auto& b : bounds) b->flush_due(now());
    }
    const auto every = logs_.events();
    const std::vector<CapturedEvent> got(every.begin() + static_cast<std::ptrdiff_t>(start), every.end());
    ASSERT_EQ(got.size(), c.lines.size()) << ::testing::PrintToString(texts());
    for (std::size_t k = 0; k < got.size(); ++k) {
      // A count of several conditions goes under the logger's own target (the capture passes all).
      EXPECT_EQ(got[k].target, got[k].message.find(" conditions went on (") == std::string::npos
                                   ? std::string(kRepeatTestTarget)
                                   : std::string("reloadable_log::repeat"))
          << k;
      if (k < c.levels.size()) {
        EXPECT_EQ(got[k].level, c.levels[k]) << k << " " << got[k].message;
      }
      if (c.lines[k] == "*") {
        EXPECT_THAT(got[k].message, ::testing::HasSubstr(" (repeated ")) << k;
      } else {
        EXPECT_EQ(got[k].message, c.lines[k]) << k;
      }
    }
    // Nothing lost: every row is written or counted.
    for (auto& l : lines) l->flush_all();
    for (auto& b : bounds) b->flush_all();
    std::uint64_t occurrences = 0;
    for (const char* prefix :
         {"Queuing", "Weight", "Unexpected", "MCU", "Modem", "Error", "Info", "link", "Loop", "GPS", "Signal"}) {
      // At the level its rows have (a count of several conditions is read at its level or below).
      const auto row = std::ranges::find_if(c.rows, [&](const Row& r) { return r.text.starts_with(prefix); });
      if (row != c.rows.end()) occurrences += logs_.tally(row->level, kRepeatTestTarget, prefix).occurrences();
    }
    EXPECT_EQ(occurrences, c.rows.size());
    lines.clear();
    bounds.clear();
    logs_.clear();
  }
}

// The sites of a program, as the LOG_* macros make them: each statement its own site, on the
// process's clock (the test's here). A row names its site; the condition site is a slow poll's with
// its return to normal (an empty text).
enum class RuleSite : int { Weight, Heartbeat, Channel, Subscribed, Notice, Refusal, Malformed, Backlog, Script,
                            Unknown, Poll };
RepeatedLine& poll_condition() {
  static RepeatedLine line;
  return line;
}
void say(RuleSite site, std::string_view text, std::string_view channel) {
  constexpr std::string_view t = kRepeatTestTarget;
  switch (site) {
    case RuleSite::Weight:
      LOG_INFO(t, "{}", text);
      break;
    case RuleSite::Heartbeat:
      VARDEL_LOG_AT(text.ends_with("OK") ? Level::Info : Level::Warn, t, "{}", text);
      break;
    case RuleSite::Channel:
      LOG_INFO(t, "{}", text);
      break;
    case RuleSite::Subscribed:
      VARDEL_LOG_FIELDS(Level::Info, t, ({{"channel", std::string(channel)}}), "{}", text);
      break;
    case RuleSite::Notice:
      LOG_ERROR(t, "{}", text);
      break;
    case RuleSite::Refusal:
      LOG_WARN(t, "{}", text);
      break;
    case RuleSite::Malformed:
      LOG_WARN(t, "{}", text);
      break;
    case RuleSite::Backlog:
      LOG_INFO(t, "{}", text);
      break;
    case RuleSite::Script:
      LOG_INFO(t, "{}", text);
      break;
    case RuleSite::Unknown:
      LOG_WARN(t, "{}", text);
      break;
    case RuleSite::Poll:
      if (text.empty()) {
        poll_condition().normal("poll");
      } else {
        LOG_ERROR_REPEAT_KEY(poll_condition(), "poll", "", t, "{}", text);
      }
      break;
  }
}

// The rule through sites under the test's clock: both sides of each (what happens now and then is
// written each time; what a poll, a retry or a flood repeats within seconds is counted), and nothing
// lost (every row written or counted).
TEST_F(RepeatClockTest, WhatIsNewIsWrittenAndWhatASiteRepeatsWithinSecondsIsCounted) {
  struct Row {
    int ms;  // from the case's start
    RuleSite site;
    std::string text;
    std::string channel = {};
  };
  struct Case {
    const char* tag;
    std::vector<Row> rows;
    std::vector<std::string> lines;  // exactly these, in order; empty: see the bounds
    std::size_t most_lines = 0;      // else at most so many lines
    double most_a_minute = 0;        // and at most so many lines in any minute after the first
    int run_s = 30;                  // seconds to run past the last row
  };
  const auto episodes = [] {
    // Cells silent 0.6 s, three times 3.5 minutes apart: each edge, and the heartbeat's.
    std::vector<Row> rows;
    for (int k = 0; k < 3; ++k) {
      const int at = 210'000 * k;
      rows.push_back({at, RuleSite::Weight, "transitioned: Stable -> LoadCellsOffline"});
      rows.push_back({at + 100, RuleSite::Heartbeat, "MCU heartbeat timed out"});
      rows.push_back({at + 600, RuleSite::Weight, "transitioned: LoadCellsOffline -> Unstable"});
      rows.push_back({at + 700, RuleSite::Heartbeat, "MCU heartbeat OK"});
      rows.push_back({at + 2600, RuleSite::Weight, "transitioned: Unstable -> Stable"});
    }
    return rows;
  }();
  std::vector<std::string> episode_lines;
  for (const Row& r : episodes) episode_lines.push_back(r.text);
  const auto flaps = [] {
    std::vector<Row> rows;
    for (int i = 0; i < 20; ++i) {
      rows.push_back({1000 * i, RuleSite::Heartbeat, i % 2 == 0 ? "MCU heartbeat timed out" : "MCU heartbeat OK"});
    }
    return rows;
  }();
  const auto malformed = [] {
    // A front end writing bad values every 1.6 s for 10 minutes, two in turn, and the value flipping
    // back to good in between.
    std::vector<Row> rows;
    for (int i = 0; i < 375; ++i) {
      rows.push_back({1600 * i, RuleSite::Malformed,
                      fmt::format("Malformed value for ACTIVE_FIELD_ID: \"nope-{}\"", 1 + i % 2)});
      if (i % 3 == 0) rows.push_back({1600 * i + 800, RuleSite::Malformed, "WEIGHT_EMA_ALPHA is usable again"});
    }
    return rows;
  }();
  const auto steady = [] {
    // A peer down for an hour, polled every 30 s, then back: a condition with its return to normal,
    // and a new episode after it is written again.
    std::vector<Row> rows;
    for (int i = 0; i < 120; ++i) {
      rows.push_back({30'000 * i, RuleSite::Poll,
                      fmt::format("Unable to trigger farm sync: connection refused after {} ms", 3000 + i)});
    }
    rows.push_back({3'600'000, RuleSite::Poll, ""});
    rows.push_back({3'900'000, RuleSite::Poll, "Unable to trigger farm sync: connection refused after 3000 ms"});
    return rows;
  }();
  const auto numbered = [](int n, RuleSite site, int apart_ms, const char* format) {
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) rows.push_back({apart_ms * i, site, fmt::format(fmt::runtime(format), i)});
    return rows;
  };
  const auto texts_of = [](const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(r.text);
    return out;
  };
  const auto backlog = numbered(240, RuleSite::Backlog, 5, "Queuing \"/log/cart-{:03}.log.gz\" for upload");
  const auto script = numbered(1000, RuleSite::Script, 20, "update.sh: step {} done");
  const auto unknown = numbered(30'000, RuleSite::Unknown, 20, "Unknown key: \"FRONT_END_KEY_{}\"");
  const Case cases[] = {
      {"state edges and the heartbeat's, three episodes minutes apart: each written each time", episodes,
       episode_lines},
      {"a reconnection 12 s after the first: written; two channels confirmed at once: both",
       {{0, RuleSite::Channel, "Pusher Client connection successful (socket: 1.1, timeout: 120)"},
        {200, RuleSite::Channel, "Subscribing to channel p-7"},
        {300, RuleSite::Subscribed, "Subscription Succeeded", "private-p-7"},
        {400, RuleSite::Channel, "Subscribing to channel p-7.CART1"},
        {500, RuleSite::Subscribed, "Subscription Succeeded", "private-p-7.CART1"},
        {12'000, RuleSite::Channel, "Pusher Client connection successful (socket: 1.2, timeout: 120)"},
        {12'200, RuleSite::Channel, "Subscribing to channel p-7"},
        {12'300, RuleSite::Subscribed, "Subscription Succeeded", "private-p-7"}},
       {"Pusher Client connection successful (socket: 1.1, timeout: 120)", "Subscribing to channel p-7",
        "Subscription Succeeded", "Subscribing to channel p-7.CART1", "Subscription Succeeded",
        "Pusher Client connection successful (socket: 1.2, timeout: 120)", "Subscribing to channel p-7",
        "Subscription Succeeded"}},
      {"the motherbin notices of two unloads minutes apart: each written",
       {{0, RuleSite::Notice, "Failed to notify motherbin of unload start"},
        {95'000, RuleSite::Notice, "Failed to notify motherbin of unload end"},
        {400'000, RuleSite::Notice, "Failed to notify motherbin of unload start"},
        {490'000, RuleSite::Notice, "Failed to notify motherbin of unload end"}},
       {"Failed to notify motherbin of unload start", "Failed to notify motherbin of unload end",
        "Failed to notify motherbin of unload start", "Failed to notify motherbin of unload end"}},
      {"a 20-flap burst: each state written once, the rest one true count naming the last state", flaps,
       {"MCU heartbeat timed out", "MCU heartbeat OK",
        "MCU heartbeat OK (repeated 18 times in the last 27 s; of these, \"MCU heartbeat timed out\" 9 times, "
        "\"MCU heartbeat OK\" 9 times)"}},
      {"six refusals of one client in a few seconds: written once and counted",
       numbered(6, RuleSite::Refusal, 700, "Refused power command from 10.0.0.9: another is in progress"),
       {"Refused power command from 10.0.0.9: another is in progress",
        "Refused power command from 10.0.0.9: another is in progress (repeated 5 times in the last 13 s)"}},
      {"a malformed value every 1.6 s for 10 minutes: a few lines a minute", malformed, {}, 40, 3},
      {"a steady fault polled every 30 s for an hour: first written, counted while it lasts, its return "
       "to normal at once, and new again after",
       steady, {}, 16, 2, 700},
      {"a 240-file backlog: each name written", backlog, texts_of(backlog)},
      {"an update script's thousand lines: each written", script, texts_of(script)},
      {"a flood of changing texts: bounded, and what the site remembers too", unknown, {}, 1320, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    forget_repeated_lines();
    logs_.clear();
    const int end_ms = c.rows.back().ms + 1000 * c.run_s;
    std::size_t next = 0;
    for (int t = 0; t <= end_ms; t += 100) {
      for (; next < c.rows.size() && c.rows[next].ms <= t; ++next) {
        say(c.rows[next].site, c.rows[next].text, c.rows[next].channel);
      }
      advance(100ms);
      flush_due_repeated_lines();
    }
    const auto got = logs_.events_for(kRepeatTestTarget);
    std::vector<std::string> messages;
    for (const auto& e : got) messages.push_back(e.message);
    if (!c.lines.empty()) {
      EXPECT_EQ(messages, c.lines);
    } else {
      EXPECT_LE(messages.size(), c.most_lines) << ::testing::PrintToString(messages);
    }
    // The rule's own cost: lines a minute once the first minute is over.
    if (c.most_a_minute > 0) {
      const double minutes = (end_ms / 1000.0 - 60.0) / 60.0;
      EXPECT_LE(static_cast<double>(messages.size()) - 4.0, c.most_a_minute * minutes)
          << ::testing::PrintToString(messages);
    }
    // Each line at its own level, and the count lines at the level of what they count.
    for (const auto& e : got) {
      const bool ok = e.message.starts_with("MCU heartbeat OK") && e.message.find("timed out") == std::string::npos;
      if (e.message.starts_with("MCU heartbeat")) EXPECT_EQ(e.level, ok ? Level::Info : Level::Warn) << e.message;
      if (e.message.starts_with("Failed to notify")) EXPECT_EQ(e.level, Level::Error);
    }
    // Nothing lost: every row written or counted.
    flush_repeated_lines();
    std::uint64_t occurrences = 0;
    for (const char* prefix : {"transitioned", "Pusher", "Subscri", "Failed", "Refused", "Malformed", "WEIGHT", "Unable",
                               "Queuing", "update.sh", "Unknown"}) {
      for (Level level : {Level::Info, Level::Warn, Level::Error}) {
        occurrences += logs_.tally(level, kRepeatTestTarget, prefix).occurrences();
      }
    }
    for (const Level level : {Level::Info, Level::Warn}) {
      const std::string text = level == Level::Info ? "MCU heartbeat OK" : "MCU heartbeat timed out";
      occurrences += logs_.occurrences(level, kRepeatTestTarget, text);
    }
    const auto rows = static_cast<std::uint64_t>(
        std::ranges::count_if(c.rows, [](const Row& r) { return !r.text.empty(); }));
    EXPECT_EQ(occurrences, rows);
  }
}

// A site fed new texts without end remembers a bounded number of them.
TEST_F(RepeatClockTest, WhatASiteRemembersIsBounded) {
  SiteLines site;
  for (int i = 0; i < 20'000; ++i) {
    site.log(Level::Warn, kRepeatTestTarget, "row", 0, fmt::format("Unknown key: \"K{}\"", i), {});
    if (i % 100 == 0) advance(10ms);
  }
  EXPECT_LE(site.remembered(), kSiteTexts);
  site.flush_all();
  EXPECT_EQ(logs_.tally(Level::Warn, kRepeatTestTarget, "Unknown key").occurrences(), 20'000u);
}

// A plain LOG_* site on the process's clock: a text it said a moment ago is counted, each new text
// written up to its bucket.
TEST(RepeatSiteTest, APlainSiteWritesEachNewTextAndCountsWhatItSaidAMomentAgo) {
  LogCapture logs(Level::Info);
  for (int i = 0; i < 100; ++i) LOG_WARN(kRepeatTestTarget, "link down");
  for (int i = 0; i < 100; ++i) LOG_ERROR(kRepeatTestTarget, "read {} failed", i);
  for (int i = 0; i < 3; ++i) LOG_DEBUG(kRepeatTestTarget, "detail");
  EXPECT_EQ(logs.count(Level::Warn, kRepeatTestTarget, "link down"), 1u);
  EXPECT_EQ(logs.tally(Level::Error, kRepeatTestTarget, "read ").written, 100u);
  EXPECT_EQ(logs.count(Level::Debug, kRepeatTestTarget, "detail"), 0u);  // below the capture's level
  EXPECT_EQ(logs.occurrences(Level::Warn, kRepeatTestTarget, "link down"), 100u);
  // New texts past the bucket are counted, and the count is written, not lost.
  for (int i = 0; i < 3000; ++i) LOG_INFO(kRepeatTestTarget, "flood {}", i);
  const auto flood = logs.tally(Level::Info, kRepeatTestTarget, "flood ");
  EXPECT_EQ(flood.written, static_cast<std::size_t>(kNewTextRate.burst));
  flush_repeated_lines();
  EXPECT_EQ(logs.tally(Level::Info, kRepeatTestTarget, "flood ").occurrences(), 3000u);
  // A new capture starts afresh: the bucket is full again.
  LogCapture fresh(Level::Info);
  for (int i = 0; i < 2; ++i) LOG_INFO(kRepeatTestTarget, "flood {}", i);
  EXPECT_EQ(fresh.tally(Level::Info, kRepeatTestTarget, "flood ").written, 2u);
}

// A sink that lives in a static, as a program's (or a fuzz target's) does: an event after its
// destructor ends the process with a code the test sees; the count it must get is checked there.
std::atomic<bool> g_exit_sink_gone{false};
std::atomic<bool> g_exit_sink_got_count{false};
class ExitSink final : public reloadable_log::EventSink {
 public:
  ~ExitSink() override {
    g_exit_sink_gone = true;
    if (!g_exit_sink_got_count) std::_Exit(4);
  }
  void on_event(const reloadable_log::Event& event) override {
    if (g_exit_sink_gone) std::_Exit(3);
    if (event.message.starts_with("still down (repeated 2 times")) g_exit_sink_got_count = true;
  }
};

// A line in a static built before the program's sink (another library's) outlives that sink at exit:
// its open count goes out while the sink lives, and its destructor writes nothing after.
TEST(RepeatedLineDeathTest, AStaticLineOutlivingTheSinksWritesItsCountBeforeThemAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static RepeatedLine line;
        static ExitSink sink;
        reloadable_log::add_event_sink(&sink, Level::Trace);
        for (int i = 0; i < 3; ++i) line.log(Level::Warn, kRepeatTestTarget, __FILE__, __LINE__, "", "", "still down");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RepeatedLineTest, CountSuffixNamesSecondsOrMilliseconds) {
  EXPECT_EQ(repeat_suffix(612, 60s), " (repeated 612 times in the last 60 s)");
  EXPECT_EQ(repeat_suffix(3, 1499ms), " (repeated 3 times in the last 1 s)");
  EXPECT_EQ(repeat_suffix(1, 250ms), " (repeated 1 time in the last 250 ms)");
}

}  // namespace
}  // namespace vardel::log
