// labels: program samplejournal
// The built samplejournal run unmodified in a Sandbox (redis-server on 6379, an empty folder over
// /var/log/ostrand), at the program's own limits: 1 s (auger), 5 s (system), 125 ms (hillside).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "samplejournal/groups.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_board.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"
#include "formats/json.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace program_test {

using namespace vardel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vardel::samplejournal::GROUPS;

namespace {

fs::path program() { return built_program("samplejournal/samplejournal"); }

struct Line {
  std::string time;
  std::string name;
  std::optional<std::string> value;
  long ms_of_day() const {  // "2026-03-01T07:05:09.042Z"
    return ((std::stol(time.substr(11, 2)) * 60 + std::stol(time.substr(14, 2))) * 60 + std::stol(time.substr(17, 2))) *
               1000 +
           std::stol(time.substr(20, 3));
  }
};

// Milliseconds from a's stamp to b's, also across midnight.
long gap_ms(const Line& a, const Line& b) { return (b.ms_of_day() - a.ms_of_day() + 86'400'000) % 86'400'000; }

std::vector<Line> lines_of(const fs::path& file) {
  std::vector<Line> out;
  std::istringstream in(read_or_empty(file));
  std::string text;
  while (std::getline(in, text)) {
    auto json = vardel::utils::parse_json(text);
    if (!json || !json->is_object() || json->size() != 2) {
      ADD_FAILURE() << "bad line: " << text;
      continue;
    }
    Line line;
    for (auto it = json->begin(); it != json->end(); ++it) {
      if (it.key().empty()) {
        line.time = it.value().get<std::string>();
      } else {
        line.name = it.key();
        if (!it.value().is_null()) line.value = it.value().get<std::string>();
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<Line> lines_for(const fs::path& file, const std::string& name) {
  std::vector<Line> out;
  for (auto& line : lines_of(file)) {
    if (line.name == name) out.push_back(std::move(line));
  }
  return out;
}

struct Board : LoggingBoard {
  fs::path folder = logs / "samplejournal";
  std::unique_ptr<RunningProcess> child;

  void start(ProcessOptions options = {}) { child = box.start(program(), std::move(options)); }
  fs::path file(std::string_view group) const { return folder / (std::string(group) + ".log"); }
  std::size_t total_lines() const {
    std::size_t n = 0;
    for (const auto& row : GROUPS) n += lines_of(folder / row.file).size();
    return n;
  }
  void set(const std::string& key, const std::string& value) { redis.command({"SET", key, value}); }
  // Every group has its first lines (one per name).
  bool wait_for_first_lines() {
    return eventually([&] { return total_lines() >= vardel::samplejournal::kNameCount; });
  }
};

}  // namespace

TEST(SamplejournalProgram, EmptyRedisGivesOneNullLinePerNameAndEmptyLiftAndTarp) {
  Board board;
  board.start();
  ASSERT_TRUE(board.wait_for_first_lines()) << board.child->stderr_so_far();
  std::size_t files_with_lines = 0;
  for (const auto& row : GROUPS) {
    const auto lines = lines_of(board.folder / row.file);
    EXPECT_TRUE(fs::exists(board.folder / row.file)) << row.file;
    EXPECT_EQ(lines.size(), row.names.size()) << row.file;
    std::set<std::string> seen;
    for (const auto& line : lines) {
      EXPECT_FALSE(line.value) << line.name;
      EXPECT_EQ(line.time.size(), 24u) << line.time;
      seen.insert(line.name);
    }
    EXPECT_EQ(seen, std::set<std::string>(row.names.begin(), row.names.end())) << row.file;
    if (!lines.empty()) ++files_with_lines;
  }
  EXPECT_EQ(files_with_lines, 8u);
  // main.log has a writer of its own, apart from the groups' files: wait for the connection line,
  // which follows the banner and the place where a working-directory line would be.
  EXPECT_TRUE(eventually([&] {
    return read_or_empty(board.folder / "main.log").find("Connected to redis") != std::string::npos;
  })) << read_or_empty(board.folder / "main.log");
  EXPECT_THAT(read_file(board.folder / "main.log"), HasSubstr("Tarny parameter logger 2026.3.1"));
  EXPECT_THAT(read_file(board.folder / "main.log"), ::testing::Not(HasSubstr("Working directory")));
  std::cout << "samplejournal idle VmRSS: " << status_kib(board.child->pid(), "VmRSS")
            << " KiB, RssAnon: " << status_kib(board.child->pid(), "RssAnon") << " KiB\n";
}

// The data logs as a cut or a kill left them: one whose last line is torn, one that ends whole and
// one that is empty. The first line written after the start begins a line of its own: the torn
// line stays as it was, alone, and every line after it is whole; a whole end gets no blank line.
TEST(SamplejournalProgram, ALogWhoseLastLineWasTornGoesOnOnANewLine) {
  const std::string whole = R"({"":"2026-03-01T07:05:09.042Z","PTO_SPEED":"540"})"
                            "\n";
  const std::string torn = whole + R"({"":"2026-03-01T07:05:09.1)";
  const std::string tails[] = {torn, whole, ""};
  Board board;
  fs::create_directories(board.folder);
  std::vector<std::string> before;
  for (std::size_t i = 0; i < GROUPS.size(); ++i) {
    before.push_back(tails[i % std::size(tails)]);
    write_file(board.folder / GROUPS[i].file, before.back());
  }
  board.start();
  // Eight of the groups write at once (lift and tarp have nothing to write from an empty store).
  auto grown = [&] {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < GROUPS.size(); ++i) {
      if (read_or_empty(board.folder / GROUPS[i].file).size() > before[i].size()) out.push_back(i);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return grown().size() >= 8; })) << board.child->stderr_so_far();
  std::set<std::string> tails_seen;
  for (std::size_t i : grown()) {
    SCOPED_TRACE(GROUPS[i].file);
    tails_seen.insert(before[i]);
    const std::string text = read_file(board.folder / GROUPS[i].file);
    ASSERT_TRUE(text.starts_with(before[i]));
    std::string rest = text.substr(before[i].size());
    if (!before[i].empty() && before[i].back() != '\n') {
      ASSERT_TRUE(rest.starts_with("\n")) << rest;
      rest.erase(0, 1);
    }
    std::istringstream in(rest);
    std::string line;
    std::size_t count = 0;
    while (std::getline(in, line)) {
      auto json = vardel::utils::parse_json(line);
      EXPECT_TRUE(json && json->is_object() && json->size() == 2) << "not a whole line: " << line;
      ++count;
    }
    EXPECT_GT(count, 0u);
  }
  EXPECT_EQ(tails_seen.size(), std::size(tails));
}

TEST(SamplejournalProgram, FullRedisGivesEachNameItsTextOnce) {
  Board board;
  for (const auto& row : GROUPS) {
    for (auto name : row.names) board.set(std::string(name), "\"v-" + std::string(name) + "\"");
  }
  board.start();
  ASSERT_TRUE(board.wait_for_first_lines());
  for (const auto& row : GROUPS) {
    for (const auto& line : lines_of(board.folder / row.file)) {
      EXPECT_EQ(line.value, "\"v-" + line.name + "\"");
    }
  }
  EXPECT_EQ(board.total_lines(), vardel::samplejournal::kNameCount);
}

TEST(SamplejournalProgram, RewritesEscapesAndDeletedKeys) {
  Board board;
  board.set("GPS_SPEED", "1.5");
  board.start();
  ASSERT_TRUE(board.wait_for_first_lines());
  board.set("GPS_SPEED", "1.5");                 // identical: no line
  board.set("GPS_COURSE", R"({"a":"q\"b\\"})");  // quotes and backslashes
  ASSERT_TRUE(eventually([&] { return lines_for(board.file("gps"), "GPS_COURSE").size() == 2; }));
  board.set("GPS_SPEED", "2.5");
  ASSERT_TRUE(eventually([&] { return lines_for(board.file("gps"), "GPS_SPEED").size() == 2; }));
  board.redis.command({"DEL", "GPS_COURSE"});
  ASSERT_TRUE(eventually([&] { return lines_for(board.file("gps"), "GPS_COURSE").size() == 3; }));
  const auto speed = lines_for(board.file("gps"), "GPS_SPEED");
  EXPECT_EQ(speed[1].value, "2.5");
  const auto course = lines_for(board.file("gps"), "GPS_COURSE");
  EXPECT_EQ(course[1].value, R"({"a":"q\"b\\"})");
  EXPECT_THAT(read_file(board.file("gps")), HasSubstr(R"("GPS_COURSE":"{\"a\":\"q\\\"b\\\\\"}"})"));
  EXPECT_FALSE(course[2].value);
}

TEST(SamplejournalProgram, AugerHeldBackChangeIsRecordedAfterItsSecond) {
  Board board;
  board.start();
  ASSERT_TRUE(board.wait_for_first_lines());  // PTO_SPEED: null recorded
  const auto file = board.file("auger");
  std::this_thread::sleep_for(1100ms);  // past the null line's interval
  board.set("PTO_SPEED", "\"A\"");
  ASSERT_TRUE(eventually([&] { return lines_for(file, "PTO_SPEED").size() == 2; }));
  std::this_thread::sleep_for(500ms);
  board.set("PTO_SPEED", "\"B\"");
  ASSERT_TRUE(eventually([&] { return lines_for(file, "PTO_SPEED").size() == 3; }));
  const auto lines = lines_for(file, "PTO_SPEED");
  EXPECT_EQ(lines[2].value, "\"B\"");
  // The stamps are cut to milliseconds and taken a little after the limiter's reading (how little
  // depends on the machine's load). Written at once, "B" would be 500 ms after "A".
  EXPECT_GE(gap_ms(lines[1], lines[2]), 900);
  std::this_thread::sleep_for(1100ms);
  board.set("PTO_SPEED", "\"C\"");
  ASSERT_TRUE(eventually([&] { return lines_for(file, "PTO_SPEED").size() == 4; }));
  EXPECT_EQ(lines_for(file, "PTO_SPEED")[3].value, "\"C\"");
}

TEST(SamplejournalProgram, SystemUnchangedRewriteRestartsTheIntervalAndTheChangeComesLater) {
  Board board;
  board.set("LOAD_AVERAGE", "1");
  board.start();
  ASSERT_TRUE(board.wait_for_first_lines());
  const auto file = board.file("system");
  std::this_thread::sleep_for(6s);
  board.set("LOAD_AVERAGE", "1");  // unchanged, after the interval: restarts it
  std::this_thread::sleep_for(3s);
  board.set("LOAD_AVERAGE", "2");
  ASSERT_TRUE(eventually([&] { return lines_for(file, "LOAD_AVERAGE").size() == 2; }));
  const auto lines = lines_for(file, "LOAD_AVERAGE");
  EXPECT_EQ(lines[1].value, "2");
  // 11 s with the restarted interval (9 s without); stamps as above.
  EXPECT_GE(gap_ms(lines[0], lines[1]), 10500);
}

TEST(SamplejournalProgram, HillsideChangingEveryFiftyMilliseconds) {
  Board board;
  board.start();
  ASSERT_TRUE(board.wait_for_first_lines());
  std::string last;
  for (int i = 0; i < 40; ++i) {
    last = std::to_string(i);
    board.set("HSA_STATE", last);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(eventually([&] {
    auto lines = lines_for(board.file("hillside"), "HSA_STATE");
    return !lines.empty() && lines.back().value == last;
  }));
  const auto lines = lines_for(board.file("hillside"), "HSA_STATE");
  EXPECT_GE(lines.size(), 5u);
  // The limiter keeps 125 ms between its own readings of the clock; a line's stamp is read just
  // after, and a loaded machine can delay that reading for one line and not the next, which shortens
  // the following gap (93 ms once). So the gaps are judged together: their mean, which one late stamp
  // does not move. Without the limiter it would be 50 ms.
  const long span = gap_ms(lines.front(), lines.back());
  EXPECT_GE(span / static_cast<long>(lines.size() - 1), 100) << span << " ms over " << lines.size() << " lines";
}

TEST(SamplejournalProgram, DisabledRecorderWritesNoFileAndKeepsRunningUntilRedisIsKilled) {
  Board board;
  board.start({.env = {{"DISABLE", "run_loggers"}}});
  ASSERT_TRUE(eventually([&] {
    return read_or_empty(board.folder / "main.log").find("Returning early because run_loggers is disabled.") !=
           std::string::npos;
  })) << read_or_empty(board.folder / "main.log")
      << board.child->stderr_so_far();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(board.child->pid())));
  for (const auto& row : GROUPS) EXPECT_FALSE(fs::exists(board.folder / row.file)) << row.file;
  board.redis.kill();
  auto result = board.child->wait(15s);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: RedisError: "));
}

TEST(SamplejournalProgram, RemovedGroupFileComesBackAfterSighupAtTheNextRecord) {
  Board board;
  board.start();
  ASSERT_TRUE(board.wait_for_first_lines());
  fs::remove(board.file("wheel"));
  board.child->send_signal(SIGHUP);
  std::this_thread::sleep_for(200ms);
  board.set("WHEEL_SPEED", "3");
  ASSERT_TRUE(eventually([&] { return lines_for(board.file("wheel"), "WHEEL_SPEED").size() == 1; }));
  EXPECT_EQ(lines_of(board.file("wheel")).size(), 1u);
  EXPECT_EQ(lines_of(board.file("wheel"))[0].value, "3");
}

TEST(SamplejournalProgram, ConfigurationErrorEndsBeforeLogging) {
  Board board;
  auto result = board.box.run(program(), {.env = {{"service_log_mode", "7"}}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: invalid value \"7\" for key `service_log_mode`"));
  EXPECT_FALSE(fs::exists(board.folder / "main.log"));
}

}  // namespace program_test
