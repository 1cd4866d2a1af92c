// labels: unit mcu_tasks
// What the MCU service tasks make of the MCU's messages: chip ids, log lines from fragments,
// diagnostic histograms, debug-trace pairs and the link's health. Pure, no I/O.

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "rigbridge/can_messages/messages.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
namespace cm = vardel::rigbridge::can_messages;
using vardel::log::Level;
using K = cm::MessageKind;

// Each byte gives two digits, leading zero included: 0x00 becomes "00" and 0x01 becomes "01". The
// text therefore has a fixed length, 16 digits and 7 underscores for 8 bytes.
TEST(UniqueChipId, BytesInOrderAsUpperCaseHexJoinedByUnderscores) {
  EXPECT_EQ(unique_chip_id_text({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF}), "00_11_22_33_44_55_66_FF");
  EXPECT_EQ(unique_chip_id_text({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}), "01_23_45_67_89_AB_CD_EF");
}

// ---- log fragments ---------------------------------------------------------------------------------

cm::LogFragment fragment(cm::LogLevels level, std::uint8_t id, std::string_view text) {
  // Builds one fragment as the MCU would send it. The text should stay within the seven bytes a
  // fragment can carry, as the longest piece used here, "Hello, ", does.
  cm::LogFragment f;
  f.log_level = level;
  f.log_id = id;
  // The loop goes by the length of the view, so a NUL inside the text is copied like other bytes.
  // The cast keeps 0xFF as 0xFF where char is signed.
  for (char c : text) f.log_text.push_back(static_cast<std::uint8_t>(c));
  return f;
}

// One sequence of fragments and the lines it must give, in the order in which they complete. The
// name becomes the suffix of the test's name, so it has to be unique and made of letters, digits
// or underscores.
struct FragmentCase {
  const char* name;
  std::vector<cm::LogFragment> fragments;
  std::vector<LogLine> lines;
};

class LogFragments : public ::testing::TestWithParam<FragmentCase> {};

// A fresh assembler per case, so nothing carries over from one case to the next.
TEST_P(LogFragments, ReassembleIntoLines) {
  LogAssembler logs;
  std::vector<LogLine> lines;
  for (const auto& f : GetParam().fragments) {
    // feed() returns a list because a fragment may give no line, one line, or two when the size
    // limit is crossed.
    for (auto& line : logs.feed(f)) lines.push_back(std::move(line));
  }
  EXPECT_EQ(lines, GetParam().lines);
  // A completed line must leave nothing behind. This holds for a case only if each id it uses ends
  // with a fragment that is not Partial.
  for (std::size_t id = 0; id < kLogIdCount; ++id) EXPECT_EQ(logs.buffered(id), 0u) << "log id " << id;
}

using L = cm::LogLevels;
// Built with an explicit length, since a std::string made from the literal "\0" would be empty.
const std::string kNul(1, '\0');

// Partial fragments collect per id, and the first one of another level completes the line and
// gives it its prefix and level. Fatal keeps its prefix but is logged at Error. One closing NUL
// marks a complete text and is removed; without it the line ends in "...". A byte that is not
// valid UTF-8 becomes U+FFFD, the bytes EF BF BD. The literals around "b" are split because \xff
// followed by b would be read as one longer hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFragments,
    ::testing::Values(
        FragmentCase{
            "NulTerminated",
            {fragment(L::Partial, 3, "Hello, "), fragment(L::Partial, 3, "MCU "), fragment(L::Info, 3, "log" + kNul)},
            {{Level::Info, "Info: Hello, MCU log"}}},
        FragmentCase{"UnterminatedEndsInDots",
                     {fragment(L::Partial, 3, "Hello, "), fragment(L::Partial, 3, "MCU "), fragment(L::Info, 3, "log")},
                     {{Level::Info, "Info: Hello, MCU log..."}}},
        FragmentCase{"FatalAtErrorLevel", {fragment(L::Fatal, 0, "boom" + kNul)}, {{Level::Error, "Fatal: boom"}}},
        FragmentCase{"ErrorLevel", {fragment(L::Error, 0, "bad" + kNul)}, {{Level::Error, "Error: bad"}}},
        FragmentCase{"WarnLevel", {fragment(L::Warn, 0, "hm" + kNul)}, {{Level::Warn, "Warn: hm"}}},
        FragmentCase{"DebugLevel", {fragment(L::Debug, 0, "d" + kNul)}, {{Level::Debug, "Debug: d"}}},
        FragmentCase{"TraceLevel", {fragment(L::Trace, 0, "t" + kNul)}, {{Level::Trace, "Trace: t"}}},
        FragmentCase{"EmptyLineIsCut", {fragment(L::Info, 5, "")}, {{Level::Info, "Info: ..."}}},
        FragmentCase{
            "OnlyTheLastNulGoes", {fragment(L::Info, 5, "a" + kNul + kNul)}, {{Level::Info, "Info: a" + kNul}}},
        FragmentCase{"IdsInterleave",
                     {fragment(L::Partial, 1, "one "), fragment(L::Partial, 31, "two "),
                      fragment(L::Warn, 1, "done" + kNul), fragment(L::Info, 31, "done" + kNul)},
                     {{Level::Warn, "Warn: one done"}, {Level::Info, "Info: two done"}}},
        FragmentCase{"InvalidUtf8Replaced",
                     {fragment(L::Info, 2,
                               "a\xff"
                               "b" +
                                   kNul)},
                     {{Level::Info,
                       "Info: a\xEF\xBF\xBD"
                       "b"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LogFragmentsLimit, ALogThatNeverEndsIsCutAtTheLimitAndStartedAnew) {
  LogAssembler logs;
  std::vector<LogLine> lines;
  const std::string seven = "abcdefg";
  // Far past the limit, only Partial fragments.
  for (int i = 0; i < 3000; ++i) {
    for (auto& line : logs.feed(fragment(L::Partial, 9, seven))) lines.push_back(std::move(line));
    // Checked after each fragment, so the buffer may not outgrow the limit even for a moment
    // between cuts.
    ASSERT_LE(logs.buffered(9), kMaxLogLineBytes);
  }
  // 3000 fragments of 7 bytes make 21000 bytes.
  const std::size_t total = 3000 * seven.size();
  // The division rounds down: each full kMaxLogLineBytes gives one cut line, and the remainder
  // stays in the buffer.
  ASSERT_EQ(lines.size(), total / kMaxLogLineBytes);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, Level::Warn);
    // The limit counts the text from the MCU alone. The prefix "Partial: " and the three dots come
    // on top of it.
    ASSERT_EQ(line.message.size(), std::string("Partial: ").size() + kMaxLogLineBytes + 3);
    EXPECT_TRUE(line.message.starts_with("Partial: "));
    EXPECT_TRUE(line.message.ends_with("..."));
  }
  EXPECT_TRUE(lines[0].message.starts_with("Partial: abcdefgabcdefg"));
  // No byte is lost: what was cut off plus what is still buffered is everything sent.
  EXPECT_EQ(lines.size() * kMaxLogLineBytes + logs.buffered(9), total);

  // The line still completes when its last fragment comes; other ids were not affected.
  auto last = logs.feed(fragment(L::Info, 9, "end" + kNul));
  // What was left in the buffer comes out together with "end" as one normal Info line, so earlier
  // cuts do not affect how a line completes.
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].level, Level::Info);
  EXPECT_TRUE(last[0].message.ends_with("abcdefgend")) << last[0].message;
  EXPECT_EQ(logs.buffered(9), 0u);
}

// The cut may fall in the middle of a fragment, and the same call must then return both lines in
// order.
TEST(LogFragmentsLimit, ACompletingFragmentThatCrossesTheLimitGivesTheCutAndTheRest) {
  LogAssembler logs;
  const std::string filler(kMaxLogLineBytes - 2, 'x');
  // Fill to two bytes below the limit (fragments carry at most 7 bytes; feed them one by one).
  for (std::size_t i = 0; i < filler.size(); i += 7) {
    // substr() shortens the last piece by itself. The filler stays below the limit, so no call may
    // give a line yet.
    EXPECT_TRUE(logs.feed(fragment(L::Partial, 4, filler.substr(i, 7))).empty());
  }
  // Two bytes are free: "ab" fills the buffer to the limit and is cut off, and "cd" with its NUL
  // starts a new line that completes at once.
  auto lines = logs.feed(fragment(L::Info, 4, "abcd" + kNul));
  ASSERT_EQ(lines.size(), 2u);
  // The cut part is a Warn line marked Partial although the fragment that caused it was Info; the
  // Info level goes to the rest.
  EXPECT_EQ(lines[0].level, Level::Warn);
  EXPECT_EQ(lines[0].message, "Partial: " + filler + "ab...");
  EXPECT_EQ(lines[1], (LogLine{Level::Info, "Info: cd"}));
}

// ---- diagnostic histograms --------------------------------------------------------------------------

cm::DiagnosticStats stat(std::uint8_t id, std::uint8_t key, std::uint32_t value) {
  cm::DiagnosticStats s;
  s.id = id;
  s.key = key;
  // The value travels as four bytes, lowest first: 1234 (0x04D2) becomes D2 04 00 00.
  s.value = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return s;
}
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The twelve values of a histogram, keys 2 to 13, in order.
std::vector<cm::DiagnosticStats> histogram(std::uint8_t id, std::uint32_t buckets, float lo, float hi) {
  // The key order is the print order: buckets, the two ends of the range, precision, count,
  // average, stddev, p10, p90, min, max, outliers. Keys 2, 6 and 13 are unsigned integers and the
  // rest are floats. Tests below drop or split values by index, so the order matters: index 0 is
  // key 2.
  return {stat(id, 2, buckets),      stat(id, 3, bits(lo)),     stat(id, 4, bits(hi)),     stat(id, 5, bits(0.5F)),
          stat(id, 6, 1234),         stat(id, 7, bits(60.25F)), stat(id, 8, bits(4.0F)),   stat(id, 9, bits(44.0F)),
          stat(id, 10, bits(76.0F)), stat(id, 11, bits(40.0F)), stat(id, 12, bits(80.0F)), stat(id, 13, 7)};
}

std::vector<LogLine> feed_all(DiagnosticCollector& c, const std::vector<cm::DiagnosticStats>& values) {
  std::vector<LogLine> lines;
  for (const auto& v : values) {
    // A value that does not end a histogram gives no line, so the result holds just the reports.
    if (auto line = c.feed(v)) lines.push_back(*line);
  }
  return lines;
}

TEST(DiagnosticStats, CompleteHistogramIsOneInfoLine) {
  DiagnosticCollector c;
  auto values = histogram(0, 16, 0.0F, 100.0F);
  // Key 0 ends the histogram and triggers the report; the twelve values before it give no output
  // by themselves.
  values.push_back(stat(0, 0, 0));
  EXPECT_EQ(feed_all(c, values),
            (std::vector<LogLine>{{Level::Info,
                                   "main_loop_time: Histogram(buckets=16, range=0..100, precision=0.5, count=1234, "
                                   "average=60.25, stddev=4, p10=44, p90=76, min=40, max=80, outliers=7)"}}));
}

// Histogram 1 is printed with its float slots divided by 40: precision 0.5 becomes 0.0125, average
// 60.25 becomes 1.50625 and stddev 4 becomes 0.1. Bucket count, count and outliers stay as sent.
TEST(DiagnosticStats, TimerOvershootIsScaled) {
  DiagnosticCollector c;
  auto values = histogram(1, 8, 40.0F, 80.0F);
  values.push_back(stat(1, 0, 0));
  const auto lines = feed_all(c, values);
  ASSERT_EQ(lines.size(), 1u);
  // 40..80 in the slots prints as 1..2; the unsigned slots are not scaled.
  EXPECT_EQ(lines[0].message,
            "timer_overshoot: Histogram(buckets=8, range=1..2, precision=0.0125, count=1234, average=1.50625, "
            "stddev=0.1, p10=1.1, p90=1.9, min=1, max=2, outliers=7)");
}

// Ids from 3 up have no name of their own and print as their decimal number.
TEST(DiagnosticStats, NamesById) {
  EXPECT_EQ(histogram_name(0), "main_loop_time");
  EXPECT_EQ(histogram_name(1), "timer_overshoot");
  EXPECT_EQ(histogram_name(2), "adc_interval");
  EXPECT_EQ(histogram_name(3), "3");
  EXPECT_EQ(histogram_name(255), "255");
}

TEST(DiagnosticStats, MissingKeyIsIncomplete) {
  DiagnosticCollector c;
  auto values = histogram(2, 16, 0.0F, 1.0F);
  // The end still gives a line when a value is absent, but at Debug and without numbers.
  values.pop_back();  // key 13
  values.push_back(stat(2, 0, 0));
  EXPECT_EQ(feed_all(c, values), (std::vector<LogLine>{{Level::Debug, "adc_interval: Histogram incomplete"}}));
}

TEST(DiagnosticStats, ChangingIdDropsThePartialHistogramSilently) {
  DiagnosticCollector c;
  auto values = histogram(0, 16, 0.0F, 1.0F);
  // Keeps the keys 2 to 7 of histogram 0 and gives it no end.
  values.resize(6);  // half of histogram 0
  for (const auto& v : histogram(5, 16, 0.0F, 1.0F)) values.push_back(v);
  values.push_back(stat(5, 0, 0));
  const auto lines = feed_all(c, values);
  ASSERT_EQ(lines.size(), 1u);  // nothing for histogram 0
  EXPECT_TRUE(lines[0].message.starts_with("5: Histogram(buckets=16")) << lines[0].message;

  // Halves of two ids that end on the second: the second is incomplete, the first leaves no trace.
  auto mixed = histogram(0, 16, 0.0F, 1.0F);
  mixed.resize(6);
  auto second = histogram(1, 16, 0.0F, 1.0F);
  // Keys 8 to 13 of histogram 1 follow keys 2 to 7 of histogram 0, so the twelve keys have all
  // been sent, though under two ids. A collector that kept its slots when the id changed would
  // wrongly report a complete histogram here.
  mixed.insert(mixed.end(), second.begin() + 6, second.end());
  mixed.push_back(stat(1, 0, 0));
  EXPECT_EQ(feed_all(c, mixed), (std::vector<LogLine>{{Level::Debug, "timer_overshoot: Histogram incomplete"}}));
}

TEST(DiagnosticStats, KeysOneAndFourteenUpStoreNothingAndEndNothing) {
  DiagnosticCollector c;
  auto values = histogram(0, 16, 0.0F, 1.0F);
  values.push_back(stat(0, 1, 99));
  values.push_back(stat(0, 14, 99));
  values.push_back(stat(0, 255, 99));
  // The twelve slots are full by now, so this also shows that completeness alone does not trigger
  // a report; key 0 has to come.
  EXPECT_TRUE(feed_all(c, values).empty());
  auto line = c.feed(stat(0, 0, 0));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, Level::Info);
  // After the end the histogram starts over: an end alone is incomplete.
  EXPECT_EQ(c.feed(stat(0, 0, 0)), (LogLine{Level::Debug, "main_loop_time: Histogram incomplete"}));
}

// The text has as many digits as are needed to identify the float, so 0.1F is "0.1" and not
// 0.100000001, and there is no exponent even at 1e20 or 1e-7. Negative zero keeps its sign.
TEST(DisplayF32, PlainShortestDecimal) {
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0F, "0"},
      {-0.0F, "-0"},
      {1.0F, "1"},
      {0.1F, "0.1"},
      {-2.5F, "-2.5"},
      {100.0F, "100"},
      {123456.0F, "123456"},
      {1e20F, "100000000000000000000"},
      {1e-7F, "0.0000001"},
      {16777216.0F, "16777216"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(display_f32(value), text) << text;
}

// ---- debug trace -------------------------------------------------------------------------------------

cm::Messages snapshot(std::uint8_t kind, std::uint32_t count) {
  return cm::Messages::make<K::DebugTracingSnapshot>(cm::DebugTracingSnapshot{.kind = kind, .count = count});
}
cm::Messages timestamp(std::uint64_t t) {
  return cm::Messages::make<K::DebugTracingTimestamp>(cm::DebugTracingTimestamp{.timestamp = t});
}
cm::Messages event(std::string_view text) {
  // Zero-filled, so a short text is padded with NULs to eight bytes; the loop below cuts a longer
  // one at eight.
  cm::Bytes8 bytes{};
  for (std::size_t i = 0; i < bytes.size() && i < text.size(); ++i) bytes[i] = static_cast<std::uint8_t>(text[i]);
  return cm::Messages::make<K::DebugTracingEvent>(cm::DebugTracingEvent{.event = bytes});
}

TEST(DebugTrace, PairsTimestampsWithEvents) {
  DebugTraceState trace;
  std::vector<LogLine> lines;
  for (const auto& m :
       {snapshot(1, 2), timestamp(100), event("EVENT_01"), timestamp(200), event("EVENT_02"), snapshot(2, 64)}) {
    // The timestamps give no line by themselves; each waits for the event after it, which is why
    // six messages make four lines.
    for (auto& l : trace.feed(m)) lines.push_back(std::move(l));
  }
  EXPECT_EQ(lines, (std::vector<LogLine>{{Level::Info, "Debug trace start, sending 2"},
                                         {Level::Info, "Debug trace 100: EVENT_01"},
                                         {Level::Info, "Debug trace 200: EVENT_02"},
                                         {Level::Info, "Debug trace end, buffer size 64"}}));
}

TEST(DebugTrace, UnpairedTimestampsAndEventsWarn) {
  DebugTraceState trace;
  // A timestamp followed by another: a warning about the first, the second is kept.
  EXPECT_TRUE(trace.feed(timestamp(1)).empty());
  EXPECT_EQ(trace.feed(timestamp(2)),
            (std::vector<LogLine>{{Level::Warn, "Debug trace timestamp without event ID: 1"}}));
  // The newer timestamp replaces the older one, so the next event is paired with 2.
  EXPECT_EQ(trace.pending_timestamp(), 2u);
  // The NUL padding stays in the line: three letters and five NULs. Printing the event also uses
  // up the timestamp, so the event that follows finds none.
  EXPECT_EQ(trace.feed(event("ABC")),
            (std::vector<LogLine>{{Level::Info, std::string("Debug trace 2: ABC") + std::string(5, '\0')}}));
  // An event without a timestamp.
  EXPECT_EQ(trace.feed(event("X")),
            (std::vector<LogLine>{{Level::Warn, "Debug trace event ID without timestamp: X" + std::string(7, '\0')}}));
  // The end snapshot with a timestamp still pending.
  trace.feed(timestamp(9));
  // The end snapshot first warns about the waiting timestamp, then reports the end, and leaves
  // nothing pending for the next trace.
  EXPECT_EQ(trace.feed(snapshot(2, 5)),
            (std::vector<LogLine>{{Level::Warn, "Debug trace timestamp without event ID: 9"},
                                  {Level::Info, "Debug trace end, buffer size 5"}}));
  EXPECT_FALSE(trace.pending_timestamp());
  // Other snapshot kinds and other messages are ignored.
  EXPECT_TRUE(trace.feed(snapshot(0, 1)).empty());
  EXPECT_TRUE(trace.feed(snapshot(7, 1)).empty());
  EXPECT_TRUE(trace.feed(cm::Messages::make<K::UniqueChipFind>(cm::UniqueChipFind{})).empty());
}

// ---- heartbeat ---------------------------------------------------------------------------------------

TEST(LinkHealth, NeedsBothInstantsFreshAndTheHandshakeDone) {
  using namespace std::chrono_literals;
  // Read once and passed in, so the ages below are exact and do not depend on how fast the test
  // runs.
  const auto now = std::chrono::steady_clock::now();
  const auto fresh = now - 100ms;
  const auto stale = now - 300ms;
  EXPECT_TRUE(link_healthy(now, fresh, fresh, true, 300ms));
  EXPECT_FALSE(link_healthy(now, fresh, fresh, false, 300ms));  // before the handshake has finished
  EXPECT_FALSE(link_healthy(now, stale, fresh, true, 300ms));   // exactly the window is too old
  EXPECT_FALSE(link_healthy(now, fresh, stale, true, 300ms));
  // An instant that was never recorded counts as unhealthy, however fresh the other one is.
  EXPECT_FALSE(link_healthy(now, std::nullopt, fresh, true, 300ms));
  EXPECT_FALSE(link_healthy(now, fresh, std::nullopt, true, 300ms));
  // The last age that still passes: 299 ms is strictly less than the window of 300 ms.
  EXPECT_TRUE(link_healthy(now, now - 299ms, now - 299ms, true, 300ms));
}

}  // namespace
