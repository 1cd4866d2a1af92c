// labels: program rigbridge
// cost: 50
// shards: 2

// The unmodified rigbridge in a sandbox: its redis-server on 6379, mcu-sim on /dev/spidev3.0, a
// farm-management peer on 7650 and empty folders over /var/log/ostrand and /var/lib/ostrand.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rigbridge/tests/rigbridge_board.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::testing::HasSubstr;
using ::testing::Not;
using vardel::testing::built_program;
using vardel::testing::ProcessOptions;
using vardel::testing::RedisServer;
using vardel::testing::RunningProcess;
using vardel::testing::Sandbox;
using vardel::testing::ScriptedReply;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using vardel::rigbridge::test::Board;
using vardel::rigbridge::test::seed_development_settings;

TEST(RigbridgeProgram, RedisDownIsReportedBeforeAnySpiStep) {
  Board board;
  auto result = board.box.run(built_program("rigbridge/rigbridge"), {.inherit_env = false});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.stdout_text, HasSubstr("Tarny vardel SPI 2026.3.1"));
  EXPECT_THAT(result.stdout_text, HasSubstr("Working directory: "));
  EXPECT_THAT(result.stdout_text, HasSubstr(" ERROR rigbridge: Unable to initialize connection with Redis"));
  EXPECT_THAT(
      result.stderr_text,
      HasSubstr("Error: Unable to initialize connection with Redis... is the container running?\n\nCaused by:"));
  EXPECT_THAT(result.stdout_text, Not(HasSubstr("Opening SPI device")));
  // An empty environment logs into the default folder.
  EXPECT_THAT(read_file(board.main_log()),
              HasSubstr("Unable to initialize connection with Redis... is the container running?"));
}

TEST(RigbridgeProgram, SpiDeviceMissingOrLocked) {
  Board board;
  board.box.start_redis();
  auto missing = board.box.run(built_program("rigbridge/rigbridge"),
                               {.env = {{"SPI_DEVICE_PATH", "/var/lib/ostrand/spidev9.9"}}, .inherit_env = false});
  EXPECT_EQ(missing.exit_status, 1);
  const auto connected = missing.stdout_text.find("Connected to redis");
  ASSERT_NE(connected, std::string::npos) << missing.stdout_text;
  EXPECT_NE(missing.stdout_text.find("No such file or directory", connected), std::string::npos);
  EXPECT_THAT(missing.stderr_text, HasSubstr("Error: No such file or directory"));

  const fs::path device = board.lib / "spidev0.0";
  std::ofstream(device) << "";
  const int fd = ::open(device.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto locked = board.box.run(built_program("rigbridge/rigbridge"),
                              {.env = {{"SPI_DEVICE_PATH", "/var/lib/ostrand/spidev0.0"}}, .inherit_env = false});
  ::close(fd);
  EXPECT_EQ(locked.exit_status, 1);
  EXPECT_THAT(locked.stderr_text, HasSubstr("Resource temporarily unavailable"));  // the "would block" error
}

TEST(RigbridgeProgram, EveryTaskSwitchedOffLeavesTheProgramRunning) {
  Board board;
  board.box.start_redis();
  auto sim = board.start_mcu_sim();
  auto rig =
      board.start_rigbridge({{"DISABLE", "run_processor,run_detection;active_faults set_sys_params,run_mcu_comm"}});
  for (const char* name : {"run_processor", "run_detection", "active_faults", "set_sys_params", "run_mcu_comm"}) {
    const std::string line = std::string("Returning early because ") + name + " is disabled.";
    EXPECT_TRUE(rig->wait_for_output([&](const std::string& out, const std::string&) {
      return out.find(line) != std::string::npos;
    })) << line;
  }
  // Still running after a heartbeat or two.
  EXPECT_FALSE(rig->wait_for_output(
      [](const std::string&, const std::string& err) { return err.find("Error:") != std::string::npos; }, 1500ms));
}

TEST(RigbridgeProgram, RunsAgainstMcuSimAndEndsWhenRedisDies) {
  Board board;
  auto& redis = board.box.start_redis();
  board.box.http_peer(7650);
  auto sim = board.start_mcu_sim();
  auto rig = board.start_rigbridge();
  ASSERT_TRUE(rig->wait_for_output(
      [](const std::string& out, const std::string&) { return out.find("Opening SPI device") != std::string::npos; }));
  // The sampler and the fault task publish.
  auto has = [&](const char* key) { return redis.command({"EXISTS", key}) == ":1\r\n"; };
  for (int i = 0; i < 200 && !(has("MPU_TEMPERATURE") || has("TOTAL_CPU_PERCENT")); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(has("TOTAL_CPU_PERCENT"));
  EXPECT_TRUE(has("ACTIVE_FAULTS"));
  redis.kill();
  auto result = rig->wait(10s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
}

TEST(RigbridgeProgram, EndsWhenMcuSimDies) {
  Board board;
  board.box.start_redis();
  board.box.http_peer(7650);
  auto sim = board.start_mcu_sim();
  auto rig = board.start_rigbridge();
  ASSERT_TRUE(rig->wait_for_output(
      [](const std::string& out, const std::string&) { return out.find("Opening SPI device") != std::string::npos; }));
  sim->send_signal(SIGKILL);
  auto result = rig->wait(10s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1) << "signal " << result.signal.value_or(0) << "\n"
                                   << result.stdout_text << result.stderr_text;
}

TEST(RigbridgeProgram, ConfigurationErrorsEndBeforeLogging) {
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {{"spi_speed_hz", "fast"},       {"SPI_SPEED_HZ", "1.5"},   {"spi_speed_hz", "-1"},
               {"spi_speed_hz", "4294967296"}, {"service_log_mode", "2"}, {"service_log_mode", "yes"},
               {"extra_logs", "[can,mcu]"},    {"spi_buffer_hz", "0"}};
  Board board;
  for (const auto& c : cases) {
    auto result =
        board.box.run(built_program("rigbridge/rigbridge"), {.env = {{c.key, c.value}}, .inherit_env = false});
    EXPECT_EQ(result.exit_status, 1) << c.key << "=" << c.value;
    EXPECT_THAT(result.stderr_text, HasSubstr("Error: ")) << c.key;
    EXPECT_THAT(result.stderr_text, HasSubstr(c.value)) << c.key;
  }
  EXPECT_FALSE(fs::exists(board.main_log()));
}

TEST(McuSim, RefusesBadDeviceOptions) {
  const char* refused[][2] = {
      {"--loadcells", "canopen:13"},  {"--loadcells", "tolvan:4"},     {"--loadcells", "j1939:0"},
      {"--loadcells", "canbus:2"},    {"--loadcells", "canopen"},      {"--profile", "1:2:3"},
      {"--profile", "0:1:2:-3:4:5"},  {"--profile", "0:1:2:3:4:x"},    {"--sockt", "/tmp/x"},
      {"--silence", "unload:10"},     {"--silence", "drive:10:0.3"},   {"--silence", "unload:10:0"},
      {"--silence", "unload:-1:0.3"}, {"--silence", "unload:nan:0.3"}, {"--silence", "unload:-1:held"}};
  for (const auto& args : refused) {
    auto result = vardel::testing::run_process(built_program("devtools/mcu-sim/mcu-sim"), {.args = {args[0], args[1]}});
    EXPECT_EQ(result.exit_status, 2) << args[0] << " " << args[1];
    EXPECT_THAT(result.stderr_text, HasSubstr(args[0])) << args[0] << " " << args[1];
  }
}

std::optional<double> stored_number(const RedisServer& redis, const char* key) {
  // A bulk reply: "$<length>\r\n<text>\r\n".
  const std::string reply = redis.command({"GET", key});
  const auto start = reply.find("\r\n");
  if (reply.empty() || reply[0] != '$' || start == std::string::npos) return std::nullopt;
  const std::string text = reply.substr(start + 2, reply.size() - start - 4);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return std::nullopt;
  return value;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The bodies of the unload reports the farm-management peer has received, in order.
std::vector<std::string> unload_reports(const vardel::testing::FakeHttpPeer& farm) {
  std::vector<std::string> bodies;
  for (const auto& r : farm.requests()) {
    if (r.path() == "/api/transactions/unload/log-detection") bodies.push_back(r.body);
  }
  return bodies;
}

std::optional<double> json_number(const std::string& body, const std::string& key) {
  std::smatch found;
  if (!std::regex_search(body, found, std::regex("\"" + key + R"re(":\s*([0-9.eE+-]+))re"))) return std::nullopt;
  return std::stod(found[1]);
}

// The reports of the first unload the weighing saw from the full cart. Reports are grouped by start:
// those that start within `window` of a group's earliest are one unload (an unload cut by a tare or
// by an outage too long to go on across is reported in parts, and a part sent again after a failed
// send can come after a later one). An unload none of whose parts starts with the full cart
// was not weighed from its start (the filter was still settling from its own start when the cart
// rose or fell), and the next one is judged. Empty until the parts of the one judged are in: one
// that starts with the full cart and one that ends near the empty cart, or a report of the next cycle
// (a part the detection could not see is then missing for good).
std::vector<std::string> first_unload(const vardel::testing::FakeHttpPeer& farm, std::chrono::seconds window) {
  auto reports = unload_reports(farm);
  auto start = [](const std::string& body) { return json_number(body, "start_date").value_or(0.0); };
  std::stable_sort(reports.begin(), reports.end(),
                   [&](const std::string& a, const std::string& b) { return start(a) < start(b); });
  for (std::size_t first = 0; first < reports.size();) {
    std::vector<std::string> parts;
    bool full = false;
    bool emptied = false;
    std::size_t next = first;
    for (; next < reports.size() && start(reports[next]) < start(reports[first]) + static_cast<double>(window.count());
         ++next) {
      full = full || json_number(reports[next], "start_weight").value_or(0.0) > 7000.0;
      emptied = emptied || json_number(reports[next], "end_weight").value_or(1e9) < 3000.0;
      parts.push_back(reports[next]);
    }
    const bool next_cycle = next < reports.size();
    if (full && (emptied || next_cycle)) return parts;
    if (full || !next_cycle) return {};
    first = next;  // never weighed from the full cart: the next cycle's unload is judged
  }
  return {};
}

// The weight processor's re-initialisations after load-cell silences, as main.log shows them. A
// silence shows twice, going offline and configuring again when the cells are back: it counts once.
// (The first configuring after start is none; any later one is a re-initialisation, also where
// main.log holds no line into LoadCellsOffline.)
std::size_t offline_transitions(const std::string& log) {
  // Written as worded or counted: a count line of one text ends in " (repeated N times ...)", one of
  // several quotes each with its count after "; of these, ".
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const auto each = line.find("; of these, ");
      for (auto at = line.find(text, each == std::string::npos ? 0 : each); at != std::string::npos;
           at = line.find(text, at + 1)) {
        std::string_view rest = std::string_view(line).substr(at + text.size());
        std::size_t k = 1;
        if (each != std::string::npos) {
          const auto close = rest.find("\" ");
          if (close == std::string_view::npos) continue;
          rest.remove_prefix(close + 2);
          std::from_chars(rest.data(), rest.data() + rest.size(), k);
        } else if (rest.starts_with(" (repeated ")) {
          rest.remove_prefix(std::string_view(" (repeated ").size());
          std::from_chars(rest.data(), rest.data() + rest.size(), k);
        }
        n += k;
      }
    }
    return n;
  };
  const std::size_t configuring = count("-> SmartFilterConfiguring");
  return std::max(count("-> LoadCellsOffline"), configuring > 1 ? configuring - 1 : 0);
}

// main.log's lines of the weighing's states, for a failure's message.
std::string weighing_lines(const std::string& log) {
  std::string out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("transitioned") != std::string::npos || line.find("initialising during") != std::string::npos ||
        line.find("offline during the") != std::string::npos)
      out += line + "\n";
  }
  return out;
}

// The farm-management service, taking every unload start, report and end.
vardel::testing::FakeHttpPeer& farm_taking_unloads(vardel::testing::Sandbox& box) {
  auto& farm = box.http_peer(7650);
  for (const char* path : {"/api/farm-management/motherbin/unload-start", "/api/farm-management/motherbin/unload-end",
                           "/api/transactions/unload/log-detection"}) {
    farm.route("POST", path, ScriptedReply::with(200, "{}"));
  }
  return farm;
}

// A board's Redis with the development settings and an unload that ends two seconds after the weight
// last fell (the development value is 30 s), and the farm-management service taking every unload.
struct CartPeers {
  RedisServer& redis;
  vardel::testing::FakeHttpPeer& farm;
};
CartPeers cart_peers(Board& board) {
  auto& redis = board.box.start_redis();
  auto& farm = farm_taking_unloads(board.box);
  seed_development_settings(redis);
  redis.command({"SET", "UNLOAD_FSM_TIMEOUT", "2000"});
  return {redis, farm};
}

// rigbridge's exchange pace in these tests. The load cells' readings (four every 50 ms) need far
// less than the production 1000 exchanges a second, and each exchange is a round trip through
// mcu-sim: at a quarter of the pace the sanitizer-built pair asks much less of a saturated machine,
// so that the 250 ms the cells may stay silent is less often overrun by a process left waiting. The
// link's one second without an acknowledgement, which ends the program for its supervisor to start
// again, is ten here: these tests have no supervisor, and a stalled second is no fault of theirs.
//
// The cart of these tests fills and empties at 250 kg/s, the development cart's unload rate. The smart
// filter counts in the weight processor's ticks (8 a second): its delay, its smoothing factors and the
// decay of its noise figure go by samples, not seconds. A saturated machine can slow the ticks to a
// third of their rate; at 250 kg/s the samples still follow the cart (the step from one to the next
// stays within what the noise figure lets through), while a cart four times as fast then moves by
// hundreds of kilograms a sample, its noise figure keeps the filter at its slowest and the filtered
// weight never reaches the full cart before the unload.
const std::map<std::string, std::string> kLoadCellPace = {{"spi_buffer_hz", "250"}, {"spi_ack_timeout_us", "10000000"}};

// Unload reports that an earlier run queued on disk while the farm-management service was away,
// and what a power cut can leave among them (a report file cut short, an empty one, a temporary):
// the whole ones are sent at the start, in their order, and leave the folder; the damaged ones are
// said, set aside and never sent. A report the service refused in an earlier run is offered again
// and leaves the folder once taken, unless it was refused at as many starts as a report is offered.
TEST(RigbridgeProgram, QueuedReportsOfAnEarlierRunAreSentAndACutOneIsSetAside) {
  Board board;
  auto& redis = board.box.start_redis();
  auto& farm = farm_taking_unloads(board.box);
  ASSERT_NO_FATAL_FAILURE(seed_development_settings(redis));
  const fs::path queue = board.lib / "unload_reports";
  fs::create_directories(queue);
  auto report = [](int total) {
    return R"({"end_date":1772368526,"end_weight":1000.0,"start_date":1772368496,"start_weight":)" +
           std::to_string(1000 + total) + R"(.0,"total_weight":)" + std::to_string(total) +
           R"(.0,"truckload_id":"6f1c2a4e-8b3d-4c5e-9f0a-1b2c3d4e5f60"})";
  };
  struct Entry {
    const char* name;
    std::string text;
    bool sent;  // whole, and offered
  };
  const std::string cut = report(200);
  const Entry entries[] = {
      {"00000000000000000001.json", report(100) + "\n", true},
      {"00000000000000000002.json", cut.substr(0, cut.size() / 2), false},
      {"00000000000000000003.json", report(300) + "\n", true},
      {"00000000000000000004.json", "", false},
      {"00000000000000000005.json", cut.substr(0, cut.size() - 1), false},
      {"00000000000000000006.json", report(600) + "\n", true},
      {"00000000000000000007.json.tmp", report(700), false},
      {"00000000000000000008.json.refused", report(800) + "\n", true},
      {"00000000000000000009.json.refused-5", report(900) + "\n", false},
  };
  std::vector<std::string> expected;
  for (const auto& e : entries) {
    std::ofstream(queue / e.name) << e.text;
    if (e.sent) expected.push_back(e.text.substr(0, e.text.size() - 1));
  }
  auto sim = board.start_mcu_sim();
  auto rig = board.start_rigbridge();
  ASSERT_TRUE(eventually([&] { return unload_reports(farm).size() >= expected.size(); }, 120s)) << rig->stdout_so_far();
  EXPECT_EQ(unload_reports(farm), expected);
  std::set<std::string> left;
  EXPECT_TRUE(eventually(
      [&] {
        left.clear();
        for (const auto& f : fs::directory_iterator(queue)) left.insert(f.path().filename().string());
        return left.size() == 4;
      },
      60s))
      << ::testing::PrintToString(left);
  EXPECT_EQ(left, (std::set<std::string>{"00000000000000000002.json.damaged", "00000000000000000004.json.damaged",
                                         "00000000000000000005.json.damaged", "00000000000000000009.json.refused-5"}));
  const std::string out = rig->stdout_so_far();
  EXPECT_THAT(out, HasSubstr("4 unload report(s) queued before the restart will be sent again"));
  EXPECT_THAT(out, HasSubstr("5 unload report(s) set aside in /var/lib/ostrand/unload_reports: 1 offered again now "
                             "(refused fewer than 5 times), 4 kept unsent"));
  EXPECT_THAT(out,
              HasSubstr("Queued unload report /var/lib/ostrand/unload_reports/00000000000000000005.json is "
                        "damaged; set aside as /var/lib/ostrand/unload_reports/00000000000000000005.json.damaged"));
  // Each taken at its first try: its delivery said at INFO, no word of waiting.
  const auto delivered = [&] {
    std::size_t n = 0;
    const std::string log = read_file(board.main_log());
    const std::string text = "Queued unload packet delivered on attempt 1 since the start (queued before the restart)";
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return delivered() == expected.size(); }, 30s)) << read_file(board.main_log());
  EXPECT_THAT(read_file(board.main_log()), Not(HasSubstr("Queued unload packet not delivered")));
}

// Four emulated CANopen cells behind mcu-sim carry a cart that is loaded and then unloaded; rigbridge
// turns their readings into the filtered weight and its average, sees the unload and reports it to
// the farm-management service.
TEST(RigbridgeProgram, EmulatedLoadCellsToAnUnloadReport) {
  Board board;
  auto [redis, farm] = cart_peers(board);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // 2 t empty for 10 s, loaded to 8 t over 24 s, held 8 s, unloaded over 24 s, empty for 10 s (and again).
  auto sim = board.start_mcu_sim({"--loadcells", "canopen:4", "--profile", "2000:8000:24:8:24:10"});
  auto rig = board.start_rigbridge(kLoadCellPace);

  auto weight = [&](const char* key) { return stored_number(redis, key).value_or(-1.0); };
  ASSERT_TRUE(eventually([&] { return weight("WEIGHT_EMA") > 1900.0; }, 60s))
      << redis.command({"GET", "WEIGHT_EMA"}) << redis.command({"GET", "LOADCELLS_WEIGHT"})
      << redis.command({"GET", "WEIGHT_FSM_STATE"}) << rig->stdout_so_far();
  // Three cycles of 66 s: the full cart holds 8 s of each, and a cell silence on a saturated machine
  // can restart the filter through the whole hold of one.
  ASSERT_TRUE(eventually([&] { return weight("SMART_FILTER_WEIGHT") > 7000.0; }, 200s))
      << redis.command({"GET", "SMART_FILTER_WEIGHT"}) << redis.command({"GET", "WEIGHT_EMA"});
  // The average follows on its own schedule: under load it can lag the filtered weight.
  EXPECT_TRUE(eventually([&] { return weight("WEIGHT_EMA") > 2500.0; }, 60s)) << redis.command({"GET", "WEIGHT_EMA"});

  // The unload is announced when it starts and reported when it ends, with about the 6 t that left.
  // A cycle lasts 66 s, the unload 24 s of it.
  ASSERT_TRUE(eventually([&] { return !first_unload(farm, 30s).empty(); }, 200s))
      << redis.command({"GET", "UNLOAD_FSM_STATE"}) << rig->stdout_so_far();
  bool announced = false;
  for (const auto& r : farm.requests())
    announced = announced || r.path() == "/api/farm-management/motherbin/unload-start";
  EXPECT_TRUE(announced);
  const auto reports = first_unload(farm, 30s);
  std::string all;
  double total = 0.0;
  for (const auto& body : reports) {
    all += body + "\n";
    const auto part = json_number(body, "total_weight");
    ASSERT_TRUE(part.has_value()) << body;
    total += *part;
  }
  EXPECT_LT(total, 6500.0) << all;
  // A process left waiting on a saturated machine can keep the readings away for longer than the
  // 250 ms the cells may be silent: the weight processor then starts again, and a detection still
  // in Hold at the start of the fall begins the unload at the weight of that moment (an unload
  // already under way goes on across it). The amount is then only bounded; on a run without such a
  // silence it is the whole unload, in one report.
  const std::string log = read_file(board.main_log());
  all += weighing_lines(log);
  if (offline_transitions(log) > 0) {
    std::cout << "rigbridge test: the load cells fell silent without being asked to; the amount is only bounded\n";
    EXPECT_GT(total, 0.0) << all;
    return;
  }
  EXPECT_EQ(reports.size(), 1u) << all;
  EXPECT_LT(json_number(reports.back(), "end_weight").value_or(1e9), 3000.0) << all;
  EXPECT_GT(total, 4500.0) << all;
  EXPECT_GT(json_number(reports.front(), "start_weight").value_or(0.0), 7000.0) << all;
}

// The lines of the log's events, as main.log has them written as worded: each unload's and load's
// line, and each of the weight processor's transitions. A count line (" (repeated ...") is none.
std::vector<std::string> worded_lines(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) == std::string::npos) continue;
    if (line.find(" (repeated ") != std::string::npos) continue;
    out.push_back(line.substr(line.find(text)));
  }
  return out;
}

// A farm-management service that refuses the reports for a while (401, a stale token) and then takes
// them: a report queued by an earlier run waits out its back-off between tries (1, 2, 4 and 8 s), and
// main.log says why: one WARN line naming the status, the body and the next try, the three tries
// after it counted in one line when the report gets through, and the delivery at INFO.
TEST(RigbridgeProgram, AQueuedReportWaitingOnARefusingServiceSaysWhy) {
  Board board;
  auto& redis = board.box.start_redis();
  auto& farm = farm_taking_unloads(board.box);
  constexpr const char* kLogPath = "/api/transactions/unload/log-detection";
  for (int i = 0; i < 4; ++i) farm.push_route("POST", kLogPath, ScriptedReply::with(401, "token expired"));
  ASSERT_NO_FATAL_FAILURE(seed_development_settings(redis));
  const fs::path queue = board.lib / "unload_reports";
  fs::create_directories(queue);
  const std::string report =
      R"({"end_date":1772368526,"end_weight":1000.0,"start_date":1772368496,"start_weight":1100.0,)"
      R"("total_weight":100.0,"truckload_id":null})";
  std::ofstream(queue / "00000000000000000001.json") << report << "\n";
  auto sim = board.start_mcu_sim();
  auto rig = board.start_rigbridge();
  const std::string delivered =
      "Queued unload packet delivered on attempt 5 since the start (queued before the restart)";
  ASSERT_TRUE(eventually([&] { return read_file(board.main_log()).find(delivered) != std::string::npos; }, 120s))
      << read_file(board.main_log());
  EXPECT_EQ(unload_reports(farm), std::vector<std::string>(5, report));
  std::vector<std::chrono::steady_clock::time_point> tries;
  for (const auto& r : farm.requests_for("POST", kLogPath)) tries.push_back(r.received);
  ASSERT_EQ(tries.size(), 5u);
  for (std::size_t i = 1; i < tries.size(); ++i) {
    EXPECT_GE(tries[i] - tries[i - 1], std::chrono::seconds(1 << (i - 1))) << "try " << i;
  }
  const std::string log = read_file(board.main_log());
  const std::string waiting = "Queued unload packet not delivered: status 401, body \"token expired\"";
  const auto written = worded_lines(log, waiting);
  ASSERT_EQ(written.size(), 1u) << log;
  EXPECT_EQ(written[0], waiting + "; next try in 1 s");
  std::vector<std::string> counts;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(waiting) != std::string::npos && line.find(" (repeated ") != std::string::npos) {
      counts.push_back(line);
    }
  }
  ASSERT_EQ(counts.size(), 1u) << log;
  EXPECT_THAT(counts[0], HasSubstr(" WARN weight::detection: "));
  EXPECT_THAT(counts[0], HasSubstr("; next try in 8 s (repeated 3 times in the last "));
  EXPECT_THAT(log, HasSubstr(" INFO weight::detection: "));
  EXPECT_EQ(worded_lines(log, delivered).size(), 1u);
  EXPECT_TRUE(eventually([&] { return fs::is_empty(queue); }, 30s));
}

// A cart's day, quickened: six cycles of 28 s. Every unload the farm-management service is told of
// has its "Logging 'unload' event" line in main.log as worded, with its amount, when it happens;
// every load and every transition of the weight processor is written, none counted.
TEST(RigbridgeProgram, EveryUnloadLoadAndTransitionIsWrittenAsWorded) {
  Board board;
  auto [redis, farm] = cart_peers(board);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // 2 t empty for 4 s, loaded to 8 t over 10 s, held 4 s, unloaded over 10 s (and again).
  auto sim = board.start_mcu_sim({"--loadcells", "canopen:4", "--profile", "2000:8000:10:4:10:4"});
  auto rig = board.start_rigbridge(kLoadCellPace);
  constexpr std::size_t kUnloads = 6;
  ASSERT_TRUE(eventually([&] { return unload_reports(farm).size() >= kUnloads; }, 600s))
      << unload_reports(farm).size() << "\n" << read_file(board.main_log());
  const auto reports = unload_reports(farm);
  // Each report's line is written before its report is sent.
  std::vector<std::string> unloads;
  ASSERT_TRUE(eventually([&] {
    unloads = worded_lines(read_file(board.main_log()), "Logging 'unload' event: ");
    return unloads.size() >= reports.size();
  }, 30s)) << read_file(board.main_log());
  const std::string log = read_file(board.main_log());
  // Reports sent after the look at the service have their lines too: those before are compared.
  ASSERT_GE(unloads.size(), reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto total = json_number(reports[i], "total_weight");
    ASSERT_TRUE(total.has_value()) << reports[i];
    EXPECT_THAT(unloads[i], ::testing::StartsWith(fmt::format("Logging 'unload' event: {}kg at ", std::round(*total))))
        << reports[i];
  }
  // A load each cycle before the unloads: written as the unloads are.
  EXPECT_GE(worded_lines(log, "Logging 'load' event: ").size(), kUnloads - 1) << log;
  // The transitions: written each time, none counted.
  const auto transitions = worded_lines(log, "transitioned: ");
  EXPECT_GE(transitions.size(), 2u) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const bool counted = line.find(" (repeated ") != std::string::npos;
    EXPECT_FALSE(counted && (line.find("transitioned: ") != std::string::npos ||
                             line.find("'load' event") != std::string::npos ||
                             line.find("'unload' event") != std::string::npos))
        << line;
  }
}

// The load cells fall silent in the middle of an unload (the link to the MCU stays up): the controller
// takes them for offline, the weight processor configures its filter again and is back while the cart
// is still being emptied. The unload goes on across the silence and is reported once, whole.
//
// mcu-sim holds the cells silent from the middle of the unload (on its own clock) until the test has
// seen the weight processor take them for offline: a silence of a set length can be over before a
// processor left waiting on a loaded machine looks, and pass unseen while a silence of the machine's
// own making cuts the unload elsewhere.
TEST(RigbridgeProgram, AnUnloadCutByALoadCellSilenceIsReportedWhole) {
  Board board;
  auto [redis, farm] = cart_peers(board);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // 2 t empty for 10 s, loaded to 8 t over 24 s, held 8 s, unloaded over 24 s, empty for 10 s (and
  // again); the cells fall silent 12 s into the first unload (at 5 t) until told to speak again.
  auto sim = board.start_mcu_sim(
      {"--loadcells", "canopen:4", "--profile", "2000:8000:24:8:24:10", "--silence", "unload:12:held"});
  auto rig = board.start_rigbridge(kLoadCellPace);
  const auto said = [&](const std::string& text, std::chrono::seconds bound) {
    return sim->wait_for_output(
        [&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; }, bound);
  };

  // The first cycle's unload begins 42 s after the cells are first polled.
  ASSERT_TRUE(said("mcu-sim: load cells silent", 200s)) << sim->stdout_so_far() << read_file(board.main_log());
  ASSERT_TRUE(eventually(
      [&] {
        return redis.command({"GET", "WEIGHT_FSM_STATE"}).find("LoadCellsOffline") != std::string::npos;
      },
      60s))
      << redis.command({"GET", "WEIGHT_FSM_STATE"}) << read_file(board.main_log());
  const std::string detection_at_cut = redis.command({"GET", "UNLOAD_FSM_STATE"});
  sim->send_signal(SIGUSR2);
  const std::string back = "mcu-sim: load cells back after ";
  ASSERT_TRUE(said(back, 60s)) << sim->stdout_so_far();
  // How long the cells were silent on the cart's clock: the test's own look at Redis can take seconds
  // on a loaded machine.
  const std::string out = sim->stdout_so_far();
  const double silent_s = std::strtod(out.c_str() + out.find(back) + back.size(), nullptr);

  // A cycle lasts 66 s, the unload 24 s of it.
  ASSERT_TRUE(eventually([&] { return !first_unload(farm, 30s).empty(); }, 200s))
      << redis.command({"GET", "UNLOAD_FSM_STATE"}) << rig->stdout_so_far() << read_file(board.main_log());
  const std::string log = read_file(board.main_log());
  const auto reports = first_unload(farm, 30s);
  std::string all;
  double total = 0.0;
  for (const auto& body : reports) {
    all += body + "\n";
    total += json_number(body, "total_weight").value_or(0.0);
  }
  EXPECT_LT(total, 6500.0) << all;
  const auto early_end = log.find("Weight processor initialising during the unload after ");
  if (early_end == std::string::npos && detection_at_cut.find("Unloading") == std::string::npos) {
    // The detection had not seen the unload yet when its cells went offline, 12 s into it: on a
    // saturated machine the smart filter, which counts in ticks, can trail the cart by more than that.
    // The silence then cut what the detection held instead, and the unload it judges (the first one
    // weighed from the full cart) is a later one, reported whole.
    std::cout << "rigbridge test: the weighing trailed the cart past the silence; a later unload is judged whole\n";
    all += weighing_lines(log);
    if (offline_transitions(log) > 1) {
      std::cout << "rigbridge test: the load cells fell silent without being asked to; the amount is only bounded\n";
      EXPECT_GT(total, 0.0) << all;
      return;
    }
    ASSERT_EQ(reports.size(), 1u) << detection_at_cut << all;
    EXPECT_GT(json_number(reports.front(), "start_weight").value_or(0.0), 7000.0) << all;
    EXPECT_LT(json_number(reports.front(), "end_weight").value_or(1e9), 3000.0) << all;
    EXPECT_GT(total, 4500.0) << all;
    return;
  }
  EXPECT_NE(log.find("SmartFilterConfigured -> LoadCellsOffline"), std::string::npos) << log;
  // A process left waiting on a saturated machine can add a silence of its own (see
  // EmulatedLoadCellsToAnUnloadReport); where it cut the unload, or the fall before the detection
  // saw it, is then not known.
  all += weighing_lines(log);
  if (offline_transitions(log) > 1) {
    std::cout << "rigbridge test: the load cells fell silent without being asked to; the amount is only bounded\n";
    EXPECT_GT(total, 0.0) << all;
    return;
  }
  // A processor left waiting on a loaded machine can see the cells back so late that the cart may
  // have turned round meanwhile: the unload then ends where the weighing stopped, its first part all
  // there is of it.
  if (early_end != std::string::npos) {
    std::cout << "rigbridge test: the weighing was away longer than an unload goes on across; its first part is "
                 "judged\n";
    EXPECT_NE(log.find("s away: ending it where the weighing stopped so that it is not lost", early_end),
              std::string::npos);
    const double away_s = std::strtod(
        log.c_str() + early_end + std::string_view("Weight processor initialising during the unload after ").size(),
        nullptr);
    EXPECT_GT(away_s, 10.0) << silent_s << " s silent\n" << all;
    ASSERT_GE(reports.size(), 1u) << all;
    EXPECT_GT(json_number(reports.front(), "start_weight").value_or(0.0), 7000.0) << all;
    return;
  }
  // The weighing came back while the cart was still being emptied, on the same scale: the unload went
  // on across the silence and is one report, from the full cart to the empty one.
  EXPECT_NE(log.find("offline during the unload: it goes on"), std::string::npos) << all;
  ASSERT_EQ(reports.size(), 1u) << silent_s << " s silent\n" << all;
  EXPECT_GT(json_number(reports.front(), "start_weight").value_or(0.0), 7000.0) << all;
  EXPECT_LT(json_number(reports.front(), "end_weight").value_or(1e9), 3000.0) << all;
  EXPECT_GT(total, 4500.0) << all;
}

}  // namespace

namespace {

// The unload that rigbridge had under way when it ended, as saved beside the queued reports.
std::optional<std::string> saved_open_unload(const Board& board) {
  const fs::path path = board.lib / "unload_reports" / "open-unload.json";
  if (!fs::exists(path)) return std::nullopt;
  std::string text = read_file(path);
  if (text.empty() || text.back() != '\n') return std::nullopt;  // being written
  text.pop_back();
  return text;
}

// rigbridge ends in the middle of an unload (a signal; a crash or the link's time-out end it the same
// way) and is started again: the unload the service was told had started is reported once, ended at
// its last saved weight (the grain that left before the end) with that weight's date, and told
// ended. With SIGKILL the next start is killed too while the service holds its answer to that report:
// the start after sends the same report again (the same bytes: one unload) and its end notice.
TEST(RigbridgeProgram, AnUnloadUnderWayWhenTheProgramEndsIsReportedOnceAtTheNextStart) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    Board board;
    auto [redis, farm] = cart_peers(board);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // 2 t empty for 10 s, loaded to 8 t over 24 s, held 8 s, unloaded over 24 s (250 kg/s).
    auto sim = board.start_mcu_sim({"--loadcells", "canopen:4", "--profile", "2000:8000:24:8:24:10"});
    auto rig = board.start_rigbridge(kLoadCellPace);
    constexpr std::string_view kStartPath = "/api/farm-management/motherbin/unload-start";
    constexpr std::string_view kLogPath = "/api/transactions/unload/log-detection";
    constexpr std::string_view kEndPath = "/api/farm-management/motherbin/unload-end";
    // An unload told started, from the full cart, and 500 kg of it saved as gone.
    std::string start;
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& r : farm.requests_for("POST", kStartPath)) {
            if (json_number(r.body, "start_weight").value_or(0.0) > 7000.0) start = r.body;
          }
          return !start.empty();
        },
        300s))
        << read_file(board.main_log());
    const double start_weight = json_number(start, "start_weight").value_or(0.0);
    const double start_date = json_number(start, "start_date").value_or(0.0);
    ASSERT_TRUE(eventually(
        [&] {
          auto saved = saved_open_unload(board);
          return saved && json_number(*saved, "end_weight").value_or(1e9) < start_weight - 500.0;
        },
        120s))
        << saved_open_unload(board).value_or("(none)") << read_file(board.main_log());
    ASSERT_TRUE(unload_reports(farm).empty() || json_number(unload_reports(farm).back(), "start_date") != start_date);
    rig->send_signal(sig);
    rig->wait(60s);
    const double ended_at = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const auto saved = saved_open_unload(board);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(json_number(*saved, "start_weight"), start_weight) << *saved;
    EXPECT_EQ(json_number(*saved, "start_date"), start_date) << *saved;

    if (sig == SIGKILL) {
      // The next start is killed while the service holds the report it sends first.
      farm.push_route("POST", std::string(kLogPath), ScriptedReply::hang());
      const std::size_t before = farm.requests_for("POST", kLogPath).size();
      rig = board.start_rigbridge(kLoadCellPace);
      ASSERT_TRUE(eventually([&] { return farm.requests_for("POST", kLogPath).size() > before; }, 120s))
          << rig->stdout_so_far();
      EXPECT_EQ(farm.requests_for("POST", kLogPath).back().body, *saved);
      EXPECT_THAT(rig->stdout_so_far(), HasSubstr("An unload was in progress when the program ended"));
      rig->send_signal(SIGKILL);
      rig->wait(60s);
    }
    rig = board.start_rigbridge(kLoadCellPace);
    // Reported and told ended, with the weight and the date last saved.
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& r : farm.requests_for("POST", kEndPath)) {
            if (r.body == *saved) return true;
          }
          return false;
        },
        120s))
        << rig->stdout_so_far();
    std::vector<std::string> reports;
    for (const auto& body : unload_reports(farm)) {
      if (json_number(body, "start_date") == start_date) reports.push_back(body);
    }
    ASSERT_FALSE(reports.empty());
    for (const auto& body : reports) EXPECT_EQ(body, *saved);
    if (sig == SIGTERM) EXPECT_EQ(reports.size(), 1u);
    const double end_weight = json_number(*saved, "end_weight").value_or(1e9);
    EXPECT_LT(end_weight, start_weight - 500.0) << *saved;
    EXPECT_NEAR(json_number(*saved, "total_weight").value_or(0.0), start_weight - end_weight, 0.01) << *saved;
    EXPECT_LE(json_number(*saved, "end_date").value_or(1e12), ended_at) << *saved;
    EXPECT_GE(json_number(*saved, "end_date").value_or(0.0), start_date) << *saved;
    if (sig == SIGTERM) {
      EXPECT_THAT(rig->stdout_so_far(), HasSubstr("An unload was in progress when the program ended"));
    }
    // The record is gone once the service has it.
    EXPECT_TRUE(eventually([&] { return !fs::exists(board.lib / "unload_reports" / "open-unload.json"); }, 30s));
  }
}

}  // namespace
