// labels: unit logging
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>

#include "reloadable_log/repeat.hpp"
#include "reloadable_log/samplejournal.hpp"
#include "errors/stop.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "reloadable_log/data_entry.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace samplejournal_test {

using namespace vardel::reloadable_log;
using vardel::log::Level;
using vardel::testing::LogCapture;
using vardel::testing::read_file;
using vardel::testing::TempDir;
using vardel::utils::DataEntry;

namespace {

// Microseconds since the Unix epoch. The expected lines show .042, so the last three digits do not
// reach the log.
constexpr std::int64_t kEntryStamp = 1772348709042123;  // 2026-03-01T07:05:09.042123Z

// Fails the writes it is told to, records the rest.
class FlakySink : public LineSink {
 public:
  // The sink itself is moved into the journal, so the test holds this part through its own
  // shared_ptr to order failures and to read the data afterwards.
  struct Shared {
    std::mutex mu;
    std::string data;
    int failures_left = 0;
  };
  explicit FlakySink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::error_code write(std::string_view bytes) override {
    std::lock_guard lock(s_->mu);
    // A refused call uses up one failure and records nothing. With failures_left = 1 the first
    // write is lost and the second is kept.
    if (s_->failures_left > 0) {
      --s_->failures_left;
      return std::make_error_code(std::errc::no_space_on_device);
    }
    s_->data.append(bytes);
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace

// The name becomes the suffix of the generated test's name, so it must be unique and hold only
// letters, digits and underscores.
struct LineCase {
  const char* name;
  DataEntry entry;
  std::string line;
};

class DataLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(DataLine, IsCompactJsonWithTheTimeFirst) { EXPECT_EQ(data_line(GetParam().entry), GetParam().line); }

// Values are written as text whatever they look like: 3.5 gets quotes and {"id":7} is escaped
// rather than nested, while nullopt becomes a bare null. In the last case \xc3 lacks its
// continuation byte and \xa0 lacks a lead byte, so each turns into one U+FFFD and the '(' between
// them stays. That line is no raw string because its \x escapes must become bytes.
INSTANTIATE_TEST_SUITE_P(
    Entries, DataLine,
    ::testing::Values(
        LineCase{"Value", DataEntry::at(kEntryStamp, "GPS_SPEED", "3.5"),
                 R"({"":"2026-03-01T07:05:09.042Z","GPS_SPEED":"3.5"})"
                 "\n"},
        LineCase{"Absent", DataEntry::at(kEntryStamp, "GPS_SPEED", std::nullopt),
                 R"({"":"2026-03-01T07:05:09.042Z","GPS_SPEED":null})"
                 "\n"},
        LineCase{"QuotedJsonTextKeepsItsQuotes", DataEntry::at(kEntryStamp, "FARM_NAME", "\"North \\\\ field\""),
                 R"({"":"2026-03-01T07:05:09.042Z","FARM_NAME":"\"North \\\\ field\""})"
                 "\n"},
        LineCase{"ObjectValueStaysText", DataEntry::at(kEntryStamp, "ACTIVE_FIELD", R"({"id":7})"),
                 R"({"":"2026-03-01T07:05:09.042Z","ACTIVE_FIELD":"{\"id\":7}"})"
                 "\n"},
        LineCase{"ControlCharacters", DataEntry::at(kEntryStamp, "X", "a\nb\x01"),
                 R"({"":"2026-03-01T07:05:09.042Z","X":"a\nb\u0001"})"
                 "\n"},
        LineCase{"BytesThatAreNotUtf8", DataEntry::at(kEntryStamp, "X\xff", "\xc3(\xa0"),
                 "{\"\":\"2026-03-01T07:05:09.042Z\",\"X\xEF\xBF\xBD\":\"\xEF\xBF\xBD(\xEF\xBF\xBD\"}\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DataEntryTest, NowIsUtcWithMilliseconds) {
  auto entry = DataEntry::now("WEIGHT_EMA", "1234.5");
  // regex_match must cover the whole text, so extra fraction digits or an offset such as +00:00
  // would fail.
  EXPECT_TRUE(std::regex_match(entry.time, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << entry.time;
  EXPECT_EQ(entry.name, "WEIGHT_EMA");
  EXPECT_EQ(entry.value, "1234.5");
}

TEST(SamplejournalTest, EntriesAppearInSendingOrderOneLineEach) {
  TempDir dir;
  auto path = dir / "weight.log";
  vardel::testing::write_file(path, "earlier\n");
  {
    // There is no flush in this block; the file may be read only after the journal's destructor
    // has run. The text already in the file must survive, which shows that opening appends.
    auto journal = Samplejournal::make(path);
    ASSERT_TRUE(journal.has_value());
    for (int i = 0; i < 500; ++i)
      ASSERT_TRUE(journal->send(DataEntry::at(kEntryStamp, "N", std::to_string(i))).has_value());
  }  // dropping the writer writes what is queued
  std::string expected = "earlier\n";
  for (int i = 0; i < 500; ++i) expected += R"({"":"2026-03-01T07:05:09.042Z","N":")" + std::to_string(i) + "\"}\n";
  EXPECT_EQ(read_file(path), expected);
}

TEST(SamplejournalTest, AfterSighupAndARenameTheNextEntryMakesANewFile) {
  TempDir dir;
  auto path = dir / "gps.log";
  auto journal = Samplejournal::make(path);
  ASSERT_TRUE(journal.has_value());
  ASSERT_TRUE(journal->send(DataEntry::at(kEntryStamp, "A", "1")).has_value());
  // Without this flush the first entry could still be queued when the signal arrives, and would
  // then land in the new file.
  journal->flush();
  // A rename does not affect an open descriptor, so only the re-open after the signal brings the
  // next entry back to this path.
  std::filesystem::rename(path, dir / "gps.log.1");
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(journal->send(DataEntry::at(kEntryStamp, "B", "2")).has_value());
  journal->flush();
  EXPECT_EQ(read_file(dir / "gps.log.1"), R"({"":"2026-03-01T07:05:09.042Z","A":"1"})"
                                          "\n");
  EXPECT_EQ(read_file(path), R"({"":"2026-03-01T07:05:09.042Z","B":"2"})"
                             "\n");
}

// Two entries are queued before the flush and one failure is ordered. Only LOST may be missing, so
// each entry has to reach the sink in its own write: a joint write would lose both. The failed
// entry is not tried again.
TEST(SamplejournalTest, AFailedWriteIsLoggedAndTheWriterGoesOn) {
  LogCapture capture;
  auto shared = std::make_shared<FlakySink::Shared>();
  shared->failures_left = 1;
  auto journal = Samplejournal::make(std::make_unique<FlakySink>(shared), "flaky");
  ASSERT_TRUE(journal.has_value());
  ASSERT_TRUE(journal->send(DataEntry::at(kEntryStamp, "LOST", "1")).has_value());
  ASSERT_TRUE(journal->send(DataEntry::at(kEntryStamp, "KEPT", "2")).has_value());
  journal->flush();
  // The whole list is compared, so a second report for the same failure would fail the test too.
  // Code 28 is ENOSPC on Linux.
  EXPECT_EQ(capture.lines_for("reloadable_log"),
            (std::vector<std::pair<Level, std::string>>{
                {Level::Error, "Could not log! Os { code: 28, message: \"No space left on device\" }"}}));
  ASSERT_TRUE(journal->send(DataEntry::at(kEntryStamp, "LATER", "3")).has_value());
  journal->flush();
  // The journal still exists here, so the data is read under the sink's mutex.
  std::lock_guard lock(shared->mu);
  EXPECT_EQ(shared->data, R"({"":"2026-03-01T07:05:09.042Z","KEPT":"2"})"
                          "\n"
                          R"({"":"2026-03-01T07:05:09.042Z","LATER":"3"})"
                          "\n");
}

TEST(SamplejournalTest, ADeviceThatRefusesEveryWriteNeverEndsTheWriter) {
  LogCapture capture;
  // On Linux this device opens normally and fails each write with ENOSPC, so make succeeds and the
  // errors come only from writing.
  auto journal = Samplejournal::make("/dev/full");
  ASSERT_TRUE(journal.has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(journal->send(DataEntry::at(kEntryStamp, "X", "\xff")).has_value());
  journal->flush();
  // Each failure is told: the first as worded, the others counted by the repeat rule.
  EXPECT_EQ(capture.count(Level::Error, "reloadable_log",
                          "Could not log! Os { code: 28, message: \"No space left on device\" }"),
            1u);
  // Brings out the repeats held back so far; it has to run before the tally, which expects all
  // three failures: one as worded and two counted.
  vardel::log::flush_repeated_lines();
  EXPECT_EQ(capture.tally(Level::Error, "reloadable_log", "Could not log! Os { code: 28,").occurrences(), 3u);
}

TEST(SamplejournalTest, FileThatCannotBeOpenedStopsTheProgram) {
  TempDir dir;
  // Creating a file does not create its missing parent directory. The failure arrives as an
  // exception, not as an error in the returned value.
  EXPECT_THROW(Samplejournal::make(dir / "no" / "such.log"), vardel::shell::Stop);
}

TEST(SamplejournalTest, SendAfterTheWriterEndedFails) {
  auto shared = std::make_shared<FlakySink::Shared>();
  auto journal = Samplejournal::make(std::make_unique<FlakySink>(shared), "x");
  ASSERT_TRUE(journal.has_value());
  // Moving from *journal leaves the outer object holding a value, so journal->send is still a
  // valid call, on a handle that gave its writer away. The new handle must go on working.
  Samplejournal moved = std::move(*journal);
  auto refused = journal->send(DataEntry::at(kEntryStamp, "X", "1"));  // the moved-from handle has no writer
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "sending on a closed channel");
  EXPECT_TRUE(moved.send(DataEntry::at(kEntryStamp, "X", "1")).has_value());
}

TEST(StringLoggerTest, WritesEachTextAsALine) {
  TempDir dir;
  {
    auto logger = StringLogger::make(dir / "plain.log");
    ASSERT_TRUE(logger.has_value());
    ASSERT_TRUE(logger->send("one").has_value());
    ASSERT_TRUE(logger->send("two \xff").has_value());
  }
  // Each text gets its newline from the logger, and the invalid byte \xff passes through
  // unchanged, unlike in data_line.
  EXPECT_EQ(read_file(dir / "plain.log"), "one\ntwo \xff\n");
}

TEST(ReloadableLogErrorTest, DisplayTexts) {
  // The number is errno as Linux defines it (EAGAIN is 11), so this text is tied to the platform.
  EXPECT_EQ(ReloadableLogError::io(std::make_error_code(std::errc::resource_unavailable_try_again)).message(),
            "IOError: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(ReloadableLogError::custom("bad").message(), "CustomError: bad");
  EXPECT_EQ(ReloadableLogError::recv("receiving on a closed channel").message(),
            "RecvError: receiving on a closed channel");
  // Formatting with fmt must give the same text as message().
  EXPECT_EQ(fmt::format("{}", ReloadableLogError::custom("x")), "CustomError: x");
}

}  // namespace samplejournal_test
