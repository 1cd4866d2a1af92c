// labels: program cellkeeper
// cost: 150
// shards: 5
//
// The built modem programs left in a state that lasts (the network manager not running, a
// connection that flaps, a monitor that prints a new line every few seconds, no modem fitted): once
// the first minute is over, such a state costs its main.log a count line now and then, however many
// lines it has. Each case runs one program in its own testing::Sandbox (Redis and the farm service
// for cellwatch, the simulated board for cellkeeper) with a tool script first on its PATH, and counts
// the lines main.log gets in the minute after its first 65 s.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "devtools/models/simulated_board.hpp"
#include "devtools/models/simulated_modem.hpp"
#include "testing/fake_commands.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace steady_state_log_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vardel::testing::eventually;
using vardel::testing::read_or_empty;

// The network manager's own answer when its daemon is down, to every call.
constexpr const char* kNetworkManagerDown = "echo 'Error: NetworkManager is not running.' >&2; exit 8";

struct SteadyCase {
  const char* name;
  const char* program;            // "cellwatch" or "cellkeeper"
  const char* nmcli = nullptr;    // a shell body for every nmcli call, else the stand-in answers
  const char* monitor = nullptr;  // a shell body for "nmcli -t monitor" only
  bool modem_fitted = true;
  // Lines the minute after the first may hold: a count line for each condition whose first window
  // ends in it. A state whose conditions all begin in the program's first seconds has had its first
  // counts before; one that begins them at its later passes (the network pass, every 30 s) or
  // restarts (the monitor) has a few.
  std::size_t at_most = 2;
};

void PrintTo(const SteadyCase& c, std::ostream* out) { *out << c.name; }

std::size_t lines_of(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += c == '\n';
  return n;
}

class SteadyState : public ::testing::TestWithParam<SteadyCase> {};

TEST_P(SteadyState, CostsAFewLinesAMinuteAfterTheFirst) {
  const SteadyCase& c = GetParam();
  vardel::testing::Sandbox box;
  const fs::path logs = box.mount_empty("/var/log/ostrand");
  vardel::testing::TempDir scratch{"steady-state-log"};
  vardel::devtools::ModemState state;
  state.present = c.modem_fitted;
  state.track = vardel::devtools::default_track();
  vardel::devtools::SimulatedModem modem(state);
  modem.serve(scratch.path() / "modem.sock");
  std::unique_ptr<vardel::devtools::SimulatedBoard> board;
  const std::string program = c.program;
  if (program == "cellkeeper") {
    vardel::devtools::BoardOptions options;
    options.initially_on = true;
    options.gpio_folder = box.mount_empty("/sys/class/gpio");
    options.dev_folder = box.mount_empty("/dev", {.keep_entries = true});
    board = std::make_unique<vardel::devtools::SimulatedBoard>(options, &modem);
  } else {
    box.start_redis();
    box.http_peer(7650).route("GET", "/api/farm-management/fields", vardel::testing::ScriptedReply::with(200, "[]"));
  }
  vardel::testing::FakeCommands tools;
  const fs::path nmcli = vardel::testing::built_program("devtools/bin/nmcli");
  if (c.nmcli != nullptr) {
    tools.add_script("nmcli", c.nmcli);
  } else if (c.monitor != nullptr) {
    tools.add_script("nmcli",
                     fmt::format("if [ \"$2\" = monitor ]; then {}; fi\nexec '{}' \"$@\"", c.monitor, nmcli.string()));
  }
  vardel::testing::ProcessOptions options;
  options.inherit_env = false;
  options.env["PATH"] = tools.dir().string() + ":" + nmcli.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin";
  options.env[vardel::devtools::kModemSimSocketEnv] = (scratch.path() / "modem.sock").string();
  auto running = box.start(vardel::testing::built_program(fmt::format("{0}/{0}", program)), options);
  const fs::path main_log = logs / (program == "cellkeeper" ? "tarn_modem" : "tarn_modem_status") / "main.log";
  ASSERT_TRUE(eventually([&] { return !read_or_empty(main_log).empty(); })) << running->stderr_so_far();

  // The minute after the first 65 s (the first counts, a minute after each condition began, are out).
  std::this_thread::sleep_for(65s);
  const std::string before = read_or_empty(main_log);
  std::this_thread::sleep_for(60s);
  const std::string after = read_or_empty(main_log);
  ASSERT_GE(after.size(), before.size());
  const std::string added = after.substr(before.size());
  EXPECT_LE(lines_of(added), c.at_most) << "the minute after the first:\n"
                                                         << added << "\nbefore it:\n"
                                                         << before.substr(0, 8000);
  // A state, not an end: the program still runs.
  EXPECT_TRUE(running->wait(10ms).timed_out) << running->stderr_so_far();
}

INSTANTIATE_TEST_SUITE_P(
    ModemPrograms, SteadyState,
    ::testing::Values(
        SteadyCase{.name = "CellwatchWithoutNetworkManager",
                   .program = "cellwatch",
                   .nmcli = kNetworkManagerDown,
                   .at_most = 4},
        SteadyCase{.name = "CellkeeperWithoutNetworkManager",
                   .program = "cellkeeper",
                   .nmcli = kNetworkManagerDown,
                   .at_most = 4},
        // The connection drops and comes back every second, as the network manager's monitor tells it.
        SteadyCase{.name = "CellkeeperOnAFlappingConnection",
                   .program = "cellkeeper",
                   .monitor = "while :; do echo 'ostrandModem: disconnected'; sleep 1; "
                              "echo 'ostrandModem: connected'; sleep 1; done"},
        // A monitor that prints a new line every 2.5 s and ends after eight, to be started again.
        SteadyCase{.name = "CellkeeperWithAChattyMonitor",
                   .program = "cellkeeper",
                   .monitor = "i=0; while [ $i -lt 8 ]; do i=$((i+1)); echo \"wwan0: event $$-$i\"; sleep 2.5; "
                              "done; exit 0",
                   .at_most = 4},
        SteadyCase{.name = "CellwatchWithNoModemFitted", .program = "cellwatch", .modem_fitted = false}),
    [](const ::testing::TestParamInfo<SteadyCase>& param) { return std::string(param.param.name); });

}  // namespace

}  // namespace steady_state_log_test
