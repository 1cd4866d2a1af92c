// labels: unit logging
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "reloadable_log/core.hpp"
#include "reloadable_log/format.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/text.hpp"
#include "testing/log_capture.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace core_test {

using namespace vardel::reloadable_log;
using vardel::log::Level;
using vardel::testing::LogCapture;

namespace {

// Checks logging inside one process: events go through the log macros into outputs whose writers
// put bytes into memory, while the helpers for time stamps and UTF-8 are called directly. The
// fixture installs three outputs that differ in the events they accept and in their layout.
// Installed outputs and captures act on the whole process, so a test must take down what it set
// up: the fallback test needs to start with none. A buffer is read after a flush, because a logged
// line may still be waiting in its writer.
class MemorySink : public LineSink {
 public:
  // The writer owns the sink through a unique_ptr, so the test keeps this half to read what was
  // written.
  struct Shared {
    std::mutex mu;
    std::string data;
  };
  explicit MemorySink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::error_code write(std::string_view bytes) override {
    std::lock_guard lock(s_->mu);
    s_->data.append(bytes);
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
};

struct Output {
  // Must be declared before the writer: members are initialised in declaration order, and the
  // writer's sink takes this pointer.
  std::shared_ptr<MemorySink::Shared> shared = std::make_shared<MemorySink::Shared>();
  std::shared_ptr<Writer> writer = *Writer::start("memory", std::make_unique<MemorySink>(shared));
  std::string text() {
    // Flush before taking the mutex: the sink's write() locks the same one, so a flush that waits
    // for the writer while holding it would never return.
    writer->flush();
    std::lock_guard lock(shared->mu);
    return shared->data;
  }
};

// Strips the time stamp of text lines ("<stamp> " at the start of every line).
std::string without_stamps(const std::string& text) {
  // Needs text that ends in a line break, since the loop steps on from the break it finds. Levels
  // are padded to five characters, so "<stamp>  INFO x" becomes " INFO x" and keeps one leading
  // space.
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl - pos);
    auto sp = line.find(' ');
    out += line.substr(sp + 1) + "\n";
    pos = nl + 1;
  }
  return out;
}

// Installs main.log-like, service-stdout-like and can.log-like outputs for one test.
class InstalledOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<OutputSpec> outputs;
    // The extra name works as a prefix: ">can" and ">canbus" both land here, even at TRACE.
    outputs.push_back(
        {.accept = OutputSpec::Accept::Prefixed, .json = true, .writer = can.writer, .extra_name = "can"});
    outputs.push_back({.accept = OutputSpec::Accept::Reloadable, .layout = TextLayout::Full, .writer = main.writer});
    // The empty directive text leaves the given default, so this output takes WARN and above
    // whatever set_reloadable_filter() receives later.
    outputs.push_back({.accept = OutputSpec::Accept::Fixed,
                       .layout = TextLayout::Service,
                       .writer = console.writer,
                       .fixed_filter = std::make_shared<const Filter>(Filter::parse("", LevelFilter::Warn))});
    ASSERT_TRUE(install_outputs(std::move(outputs), Filter::parse(kBaseDirectives, LevelFilter::Info)).has_value());
  }
  void TearDown() override { uninstall_outputs(); }

  Output main, console, can;
};

}  // namespace

TEST_F(InstalledOutputs, EachOutputTakesWhatItsFilterTakes) {
  // The INFO call must stay on the very next line and the WARN call on the one after it, because
  // the expected text holds line and line + 1.
  const int line = __LINE__ + 1;
  LOG_INFO("rigbridge", "info {}", 1);
  LOG_WARN("rigbridge", "warn {}", 2);
  LOG_DEBUG("rigbridge", "debug {}", 3);
  LOG_INFO("database::orm", "quiet");
  LOG_TRACE(">can", "frame {}", 4);
  LOG_TRACE(">canbus", "frame {}", 5);
  LOG_ERROR(">gps", "not listed");
  const std::string file = std::string(short_source_path(__FILE__));
  EXPECT_EQ(without_stamps(main.text()), " INFO rigbridge: " + file + ":" + std::to_string(line) + ": info 1\n" +
                                             " WARN rigbridge: " + file + ":" + std::to_string(line + 1) +
                                             ": warn 2\n");
  EXPECT_EQ(console.text(), " WARN rigbridge: warn 2\n");
  const std::string can_text = can.text();
  EXPECT_THAT(can_text, ::testing::HasSubstr("\"level\":\"TRACE\",\"target\":\">can\""));
  EXPECT_THAT(can_text, ::testing::HasSubstr("\"fields\":{\"message\":\"frame 4\"}}\n"));
  EXPECT_THAT(can_text, ::testing::HasSubstr("\"target\":\">canbus\""));
  EXPECT_THAT(can_text, ::testing::Not(::testing::HasSubstr("gps")));
  EXPECT_EQ(std::count(can_text.begin(), can_text.end(), '\n'), 2);
}

TEST_F(InstalledOutputs, EnabledIsDecidedBeforeFormattingAndFollowsReloads) {
  EXPECT_FALSE(vardel::log::enabled(Level::Trace, "mcu_comm::spi"));
  EXPECT_FALSE(vardel::log::enabled(Level::Debug, "mcu_comm::spi"));
  EXPECT_TRUE(vardel::log::enabled(Level::Trace, ">can"));
  EXPECT_FALSE(vardel::log::enabled(Level::Error, ">gps"));
  int formatted = 0;
  // Counts how often the macro evaluates its arguments; a disabled event must not evaluate them at
  // all.
  auto counted = [&] { return ++formatted; };
  LOG_TRACE("mcu_comm::spi", "never {}", counted());
  EXPECT_EQ(formatted, 0);

  ASSERT_TRUE(set_reloadable_filter(Filter::parse("info,mcu_comm::spi=trace", LevelFilter::Info)).has_value());
  EXPECT_TRUE(vardel::log::enabled(Level::Trace, "mcu_comm::spi"));
  // A directive for mcu_comm::spi does not reach up to its parent, which stays at the info
  // default.
  EXPECT_FALSE(vardel::log::enabled(Level::Trace, "mcu_comm"));
  LOG_TRACE("mcu_comm::spi", "now {}", counted());
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(main.text(), ::testing::HasSubstr("TRACE mcu_comm::spi: "));
  EXPECT_EQ(console.text(), "");  // the fixed filter of the service-mode console did not change

  ASSERT_TRUE(set_reloadable_filter(Filter::parse("error", LevelFilter::Info)).has_value());
  // An event is enabled when at least one output takes it. INFO now fails both the reloaded
  // "error" filter and the console's WARN filter.
  EXPECT_FALSE(vardel::log::enabled(Level::Info, "rigbridge"));
  EXPECT_TRUE(vardel::log::enabled(Level::Warn, "rigbridge"));  // the console still takes WARN
}

TEST_F(InstalledOutputs, SecondInstallIsRefused) {
  auto again = install_outputs({}, Filter::parse("info", LevelFilter::Info));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "failed to set global default subscriber");
}

TEST_F(InstalledOutputs, FieldsOddBytesAndLongMessages) {
  // Fields follow the message in the order given. 0x18FF0001 prints as decimal 419364865, NaN has
  // no JSON number and becomes null, and the stray byte 0xff becomes U+FFFD (EF BF BD), so the
  // line stays valid UTF-8.
  VARDEL_LOG_FIELDS(Level::Warn, ">can",
                    ({{"id", std::uint64_t{0x18FF0001}},
                      {"ok", true},
                      {"v", 1.5},
                      {"nan", std::numeric_limits<double>::quiet_NaN()},
                      {"s", std::string("a\"b\xff")}}),
                    "rx {}", "line\nbreak");
  const std::string can_text = can.text();
  EXPECT_THAT(can_text, ::testing::HasSubstr("\"fields\":{\"message\":\"rx line\\nbreak\",\"id\":419364865,"
                                             "\"ok\":true,\"v\":1.5,\"nan\":null,\"s\":\"a\\\"b\xEF\xBF\xBD\"}}\n"));
  // The text layout prints control characters as escapes, so a message with a line break still
  // takes one line. The exact match below also shows that the ">can" warning did not reach the
  // console.
  VARDEL_LOG_FIELDS(Level::Warn, "rigbridge", ({{"s", std::string("x y")}}), "two\nlines\r\x01 {}", "\xc3");
  EXPECT_EQ(console.text(), " WARN rigbridge: two\\nlines\\r\\x01 \xEF\xBF\xBD s=\"x y\"\n");

  LOG_WARN("long", "{}", std::string(kMaxLogMessageBytes + 100, 'x'));
  const std::string text = console.text();
  const std::string expected =
      " WARN long: " + std::string(kMaxLogMessageBytes, 'x') + std::string(kTruncatedMark) + "\n";
  // The buffer still holds the earlier console line, so the end alone is compared. The first
  // kMaxLogMessageBytes bytes stay and the mark stands in for the 100 cut off.
  EXPECT_TRUE(text.ends_with(expected));
}

TEST(FallbackOutput, InfoAndAboveGoToStandardErrorBeforeSetUp) {
  ASSERT_FALSE(outputs_installed());
  EXPECT_TRUE(vardel::log::enabled(Level::Info, "x"));
  EXPECT_FALSE(vardel::log::enabled(Level::Debug, "x"));
  // The fallback has no place for prefixed targets, so even ERROR is off.
  EXPECT_FALSE(vardel::log::enabled(Level::Error, ">can"));
  ::testing::internal::CaptureStderr();
  LOG_WARN("x", "early {}", 1);
  LOG_DEBUG("x", "hidden");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), " WARN x: early 1\n");
}

TEST(LogCaptureFixture, RecordsEventsOfEveryTargetAndLevelFromAnyThread) {
  LogCapture capture;
  EXPECT_TRUE(vardel::log::enabled(Level::Trace, "anything"));
  EXPECT_TRUE(vardel::log::enabled(Level::Trace, ">can"));
  LOG_TRACE(">can", "frame");
  // The join makes sure the thread's event is logged before the checks below look for it.
  std::thread([] { LOG_DEBUG("worker", "from a thread"); }).join();
  VARDEL_LOG_FIELDS(Level::Error, "x", ({{"k", std::int64_t{-3}}}), "with {}", "field");
  EXPECT_TRUE(capture.contains(Level::Trace, ">can", "frame"));
  EXPECT_EQ(capture.lines_for("worker"), (std::vector<std::pair<Level, std::string>>{{Level::Debug, "from a thread"}}));
  auto x = capture.events_for("x");
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].fields.size(), 1u);
  EXPECT_EQ(x[0].fields[0].first, "k");
  // std::get throws if the variant holds another type, so this also pins the value as a signed
  // 64-bit integer.
  EXPECT_EQ(std::get<std::int64_t>(x[0].fields[0].second), -3);
  capture.clear();
  EXPECT_TRUE(capture.events().empty());
}

TEST(LogCaptureFixture, LevelFloorAndRemoval) {
  {
    LogCapture capture(Level::Warn);
    LOG_INFO("x", "not taken");
    LOG_WARN("x", "taken");
    EXPECT_EQ(capture.lines_for("x"), (std::vector<std::pair<Level, std::string>>{{Level::Warn, "taken"}}));
  }
  // The capture's destructor has run at the closing brace, and TRACE is off again.
  EXPECT_FALSE(vardel::log::enabled(Level::Trace, "anything"));
}

TEST(Timestamps, Rfc3339InUtc) {
  EXPECT_EQ(utc_timestamp(1772348709042123, 6), "2026-03-01T07:05:09.042123Z");
  // The second argument is the number of fraction digits; the rest is cut, so .042123 gives .042.
  EXPECT_EQ(utc_timestamp(1772348709042123, 3), "2026-03-01T07:05:09.042Z");
  EXPECT_EQ(utc_timestamp(1709251199000000, 3), "2024-02-29T23:59:59.000Z");
  // Times before the epoch must round down: -1 is the last microsecond of the previous second,
  // where division toward zero would give second 0.
  EXPECT_EQ(utc_timestamp(-1, 6), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(utc_timestamp(0, 3), "1970-01-01T00:00:00.000Z");
}

TEST(Utf8, ValidationAndReplacement) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut short
  // The literal is split because "\xFFb" would read b as a hex digit. The cut-short pair E2 82
  // gives two replacement characters, one for each byte.
  EXPECT_EQ(sanitize_utf8("a\xFF"
                          "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  std::string json;
  append_json_string(json, std::string("q\"\\/\x1f\t\x7f\xE2\x82\xAC", 10));
  EXPECT_EQ(json, "\"q\\\"\\\\/\\u001f\\t\x7f\xE2\x82\xAC\"");
}

}  // namespace core_test
