#pragma once

// Captures the events logged through the logging front while it lives, so that a test can assert
// exact lines: level, target, message (and fields). Events reach it synchronously on the thread
// that logs them, whatever outputs are installed; targets with ">" are captured too. Threads that
// log must have ended (or stopped logging) before the capture goes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reloadable_log/core.hpp"
#include "reloadable_log/log.hpp"

namespace vardel::testing {

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, log::FieldValue>> fields;

  bool operator==(const CapturedEvent&) const = default;
};

// "WARN rigbridge: Returning early because x is disabled." for failure messages.
std::string describe(const CapturedEvent& event);

// Lines of one condition under the log's repeat rule (reloadable_log/repeat.hpp): how many were
// written as worded, how many count lines followed, and the repeats those counted.
struct RepeatTally {
  std::size_t written = 0;
  std::size_t count_lines = 0;
  std::uint64_t counted = 0;
  // Every occurrence: the written ones and the counted ones.
  std::uint64_t occurrences() const { return written + counted; }
};

class LogCapture final : public reloadable_log::EventSink {
 public:
  // Takes every event at or above min_level (and so also enables those levels for the code under test).
  explicit LogCapture(log::Level min_level = log::Level::Trace);
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events of one target (exactly that target).
  std::vector<CapturedEvent> events_for(std::string_view target) const;
  // (level, message) of one target's events, in order: the usual shape of an assertion.
  std::vector<std::pair<log::Level, std::string>> lines_for(std::string_view target) const;
  // Whether a line like this was logged. Used as a bool, or in EXPECT_TRUE / ASSERT_TRUE, where a
  // failure names the line looked for and the latest lines its target did log (where a changed
  // text shows beside the old one).
  ::testing::AssertionResult contains(log::Level level, std::string_view target, std::string_view message) const;
  std::size_t count(log::Level level, std::string_view target, std::string_view message) const;
  // Waits (events may come from other threads) until an event like this has arrived; a failure says
  // what contains() says.
  ::testing::AssertionResult wait_for(log::Level level, std::string_view target, std::string_view message,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();
  // The events of `level` and `target` whose message begins with `prefix`, and the texts that begin
  // with it quoted by count lines of several conditions (at that level or above, any target).
  RepeatTally tally(log::Level level, std::string_view target, std::string_view prefix) const;
  // How often `message` was logged at `level` and `target`: written as worded or counted under the
  // repeat rule. Writes the counts still open first (flush_repeated_lines), so that what the rule
  // holds back is counted too; the rule starts afresh with each call.
  std::uint64_t occurrences(log::Level level, std::string_view target, std::string_view message) const;

  void on_event(const reloadable_log::Event& event) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<CapturedEvent> events_;
};

}  // namespace vardel::testing
