// labels: program cellwatch
// cost: 150
//
// The built cellwatch against modem tools that misbehave: a stand-in script first on its PATH
// answers one query with the hostile bytes and hands every other call to the simulated modem's
// stand-in. Read from outside: its main.log (lines), /proc (its memory, the tools' processes).
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devtools/models/simulated_modem.hpp"
#include "modem_control/mmcli_records.hpp"
#include "testing/fake_commands.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace faulty_tools_test {

namespace {

namespace fs = std::filesystem;
namespace mm = vardel::modem_control::mmcli;
using namespace std::chrono_literals;
using vardel::testing::eventually;
using vardel::testing::FakeCommands;
using vardel::testing::pids_in;
using vardel::testing::process_alive;
using vardel::testing::read_or_empty;
using vardel::testing::Sandbox;
using vardel::testing::ScriptedReply;

fs::path program() { return vardel::testing::built_program("cellwatch/cellwatch"); }
fs::path stand_in(const char* tool) { return vardel::testing::built_program(std::string("devtools/bin/") + tool); }

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A location reply as the modem manager prints it, with the given coordinates and NMEA sentences.
std::string location_reply(const std::string& latitude, const std::string& longitude, std::vector<std::string> nmea) {
  mm::ModemLocation loc;
  auto& l = loc.modem.location;
  l.threegpp = {"0A1B2C3", "--", "310", "260", "00A1"};
  l.cdma_bs = {"--", "--"};
  l.gps.altitude = "212.400000";
  l.gps.latitude = latitude;
  l.gps.longitude = longitude;
  l.gps.utc = "120000.00";
  l.gps.nmea = std::move(nmea);
  return vardel::modem_control::write_mmcli_reply(loc);
}

const std::string kGoodRmc = "$GPRMC,120000.00,A,4807.038,N,01131.000,E,022.4,084.4,131226,003.1,W*6A";

// cellwatch with its Redis, the farm service, an empty log folder and the simulated modem; `tools`
// comes first on its PATH.
struct Board {
  Board() {
    box.start_redis();
    box.http_peer(7650).route("GET", "/api/farm-management/fields", ScriptedReply::with(200, "[]"));
    logs = box.mount_empty("/var/log/ostrand");
    vardel::devtools::ModemState state;
    state.track = vardel::devtools::default_track();
    sim.emplace(state);
    sim->serve(scratch.path() / "modem.sock");
  }

  // The tool answers a call whose arguments contain `match` with `body` (a shell body), every other
  // call through the stand-in.
  void fake(const char* tool, const std::string& match, const std::string& body) {
    tools.add_script(
        tool, fmt::format("case \"$*\" in *{}*) {} ;; esac\nexec '{}' \"$@\"", match, body, stand_in(tool).string()));
  }

  // `asan_options` are added to the sanitizer's options of this run (under ASan).
  std::unique_ptr<vardel::testing::RunningProcess> start(const std::string& asan_options = {}) {
    vardel::testing::ProcessOptions o;
    o.inherit_env = false;
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (asan != nullptr || !asan_options.empty()) {
      o.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":" + asan_options;
    }
    const char* path = std::getenv("PATH");
    o.env["PATH"] =
        tools.dir().string() + ":" + stand_in("mmcli").parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
    o.env[vardel::devtools::kModemSimSocketEnv] = (scratch.path() / "modem.sock").string();
    return box.start(program(), o);
  }

  fs::path main_log() const { return logs / "tarn_modem_status" / "main.log"; }
  std::string log() const { return read_or_empty(main_log()); }
  bool log_has(const std::string& text, std::chrono::milliseconds limit = 90s) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }

  Sandbox box;
  fs::path logs;
  vardel::testing::TempDir scratch{"cellwatch-faulty"};
  FakeCommands tools;
  std::optional<vardel::devtools::SimulatedModem> sim;
};

}  // namespace

// Location and signal answers that a faulty modem repeats at every poll: each fault is said once (its
// repeats counted at the end of the minute), and a coordinate that is no number does not set the GPS
// up again on every poll.
TEST(CellwatchFaultyTools, LocationFaultsRepeatedEachSecondAreSaidOnce) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> said;  // lines of the fault: each at most once in the window
    const char* query = "--location-get";
    bool sets_up_again = false;  // the fault is the GPS's set-up: it is tried again at each poll
  };
  const Case cases[] = {
      {"no RMC sentence",
       location_reply("48.117300", "11.516667", {"$GPGGA,120000.00,4807.038,N,01131.000,E"}),
       {"Failed to Match GPS ID!"}},
      {"malformed RMC",
       location_reply("48.117300", "11.516667", {"$GPRMC,1,2,3,4,5,6,7,8,9,10,11", "$GPRMC,x"}),
       {"NmeaGprmc::pre_parse_date invalid length", "NmeaGprmc::pre_parse_time invalid end length"}},
      {"coordinates nan and inf",
       location_reply("nan", "inf", {kGoodRmc}),
       {"Failed to parse GPS latitude", "Failed to parse GPS longitude", "Unable to read GPS data"}},
      // A location read that fails (location not enabled, not supported): the GPS is set up again
      // at each poll, its two lines in turn.
      {"location read fails",
       "echo \"error: couldn't get location: 'Location not enabled'\" >&2; exit 1",
       {"Unable to read GPS data", "GPS logging is inactive. Re-initializing..."},
       "--location-get",
       true},
      {"signal read fails",
       "echo \"error: couldn't get signal: 'not supported'\" >&2; exit 1",
       {"Signal Strength Error"},
       "--signal-get"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    const fs::path reply = board.scratch.path() / "location.json";
    vardel::testing::write_file(reply, c.reply);
    if (c.reply.starts_with("echo ")) {
      board.fake("mmcli", c.query, c.reply);
    } else {
      board.fake("mmcli", c.query, fmt::format("cat '{}'; exit 0", reply.string()));
    }
    auto watch = board.start();
    ASSERT_TRUE(board.log_has(c.said.front())) << board.log() << watch->stderr_so_far();
    const auto setups_before = [&] {
      std::size_t n = 0;
      for (const auto& call : board.tools.calls("mmcli")) n += call.back() == "--location-enable-gps-raw";
      return n;
    };
    const std::size_t setups = setups_before();
    // Eight polls of 1 s.
    std::this_thread::sleep_for(8s);
    const std::string log = board.log();
    for (const auto& line : c.said) EXPECT_LE(occurrences(log, line), 1u) << line << "\n" << log.substr(0, 6000);
    if (!c.sets_up_again) {
      EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("GPS logging is inactive. Re-initializing...")));
      EXPECT_EQ(setups_before(), setups) << "the GPS was set up again";
    }
    EXPECT_TRUE(watch->wait(10ms).timed_out);
  }
}

// One $GPRMC of 15 million commas (under the 16 MiB output cap), every second: what reading it costs
// is bounded by the fields a sentence has, not by its commas.
TEST(CellwatchFaultyTools, SentenceOfFifteenMillionCommasCostsNoMoreThanItsText) {
  Board board;
  const fs::path reply = board.scratch.path() / "location.json";
  vardel::testing::write_file(reply,
                              location_reply("48.117300", "11.516667", {"$GPRMC" + std::string(15'000'000, ',')}));
  board.fake("mmcli", "--location-get", fmt::format("cat '{}'; exit 0", reply.string()));
  // The sanitizer's quarantine would hold 256 MiB of what the program freed: memory it no longer uses.
  auto watch = board.start("quarantine_size_mb=16");
  ASSERT_TRUE(board.log_has("NmeaGprmc::pre_parse_date invalid length")) << board.log() << watch->stderr_so_far();
  // A few more answers read.
  const std::size_t calls = board.tools.calls("mmcli").size();
  ASSERT_TRUE(eventually([&] { return board.tools.calls("mmcli").size() >= calls + 3; }, 90s));
  const long peak = vardel::testing::status_kib(watch->pid(), "VmHWM");
  std::cout << "cellwatch peak RSS with a 15 M-comma sentence: " << peak << " KiB\n";
  // The text itself is read and parsed (some 15 MB, held a few times over); a list entry per comma
  // alone would take 240 MB.
  EXPECT_LT(peak, 160 * 1024);
}

// A location query that prints 30 MB (past the 16 MiB output cap) for a while: what reading it took
// goes back once the tool has ended and the answers are small again. Before, the C library kept the
// freed blocks of the growing output (its threshold for mapping a block on its own rises to the
// largest block freed), and cellwatch stayed some 35 MB bigger for good.
TEST(CellwatchFaultyTools, MemoryOfAHugeToolOutputGoesBackOnceItHasEnded) {
  Board board;
  const fs::path huge = board.scratch.path() / "huge";
  board.fake("mmcli", "--location-get",
             fmt::format("if [ -e '{}' ]; then yes 0123456789 | head -c 30000000; exit 0; fi; "
                         "exec '{}' \"$@\"",
                         huge.string(), stand_in("mmcli").string()));
  auto watch = board.start("quarantine_size_mb=0");
  const auto location_calls = [&] {
    std::size_t n = 0;
    for (const auto& call : board.tools.calls("mmcli")) n += call.back() == "--location-get";
    return n;
  };
  const auto rss = [&] { return vardel::testing::status_kib(watch->pid(), "VmRSS"); };
  ASSERT_TRUE(eventually([&] { return location_calls() >= 3; }, 90s)) << board.log() << watch->stderr_so_far();
  const long before = rss();
  vardel::testing::write_file(huge, "");
  std::size_t calls = location_calls();
  ASSERT_TRUE(eventually([&] { return location_calls() >= calls + 3; }, 90s));
  ASSERT_TRUE(board.log_has("Command output exceeds")) << board.log().substr(0, 6000);
  fs::remove(huge);
  calls = location_calls();
  ASSERT_TRUE(eventually([&] { return location_calls() >= calls + 3; }, 90s));
  const long peak = vardel::testing::status_kib(watch->pid(), "VmHWM");
  long after = rss();
  eventually([&] { return (after = rss()) - before < 4 * 1024; }, 10s);
  std::cout << "cellwatch RSS " << before << " KiB, peak " << peak << " KiB, after the huge outputs " << after
            << " KiB\n";
  EXPECT_LT(after - before, 4 * 1024);
  EXPECT_TRUE(watch->wait(10ms).timed_out);
}

// An IP4.DNS answer of 2 MB of "|": one line for the answer, not one per piece.
TEST(CellwatchFaultyTools, DnsAnswerOfTwoMillionPiecesIsOneLine) {
  Board board;
  board.fake("nmcli", "IP4.DNS", "head -c 2000000 /dev/zero | tr '\\0' '|'; exit 0");
  auto watch = board.start();
  // The first network pass comes 30 s after the loop starts.
  ASSERT_TRUE(board.log_has("DNS address", 120s)) << board.log() << watch->stderr_so_far();
  std::this_thread::sleep_for(2s);
  const std::string log = board.log();
  // The answer's one line says what is wrong with it as a whole.
  EXPECT_LE(occurrences(log, "DNS address"), 1u);
  EXPECT_THAT(log, ::testing::HasSubstr("DNS address answer of 2000000 bytes holds 2000001 pieces, more than 16"));
  EXPECT_LT(log.size(), 256u * 1024);
  EXPECT_TRUE(watch->wait(10ms).timed_out);
}

// Tools that leave processes behind: a child that outlives its tool (holding its output) is ended with
// the tool's call, and a tool still running when cellwatch is told to end (SIGTERM) ends with it.
TEST(CellwatchFaultyTools, ToolsChildrenEndWithTheirCallAndWithTheProgram) {
  Board board;
  const fs::path left = board.scratch.path() / "left.pids";
  const fs::path hung = board.scratch.path() / "hung.pids";
  // The first signal query leaves a child holding the tool's output; the later ones hang.
  board.fake("mmcli", "--signal-get",
             fmt::format("if [ ! -e '{0}' ]; then sleep 600 & echo $! > '{0}'; exit 0; fi; "
                         "echo $$ >> '{1}'; exec sleep 600",
                         left.string(), hung.string()));
  auto watch = board.start();
  ASSERT_TRUE(eventually([&] { return !pids_in(left).empty(); }, 120s)) << board.log() << watch->stderr_so_far();
  const pid_t orphan = pids_in(left).front();
  // Ended with its call, not 60 s later, and not left behind.
  EXPECT_TRUE(eventually([&] { return !process_alive(orphan); }, 30s)) << "pid " << orphan;
  ASSERT_TRUE(eventually([&] { return !pids_in(hung).empty(); }, 60s)) << board.log();
  const pid_t hanging = pids_in(hung).front();
  ASSERT_TRUE(process_alive(hanging));
  watch->send_signal(SIGTERM);
  const auto ended = watch->wait(60s);
  ASSERT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.signal, SIGTERM);  // it still ends as a SIGTERM ends it
  EXPECT_TRUE(eventually([&] { return !process_alive(hanging); }, 10s)) << "pid " << hanging;
  for (const pid_t pid : {orphan, hanging}) {
    if (process_alive(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace faulty_tools_test
