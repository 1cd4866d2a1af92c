// The built programs, each in its own testing::Sandbox, in a fault that lasts: what a steady fault
// costs main.log once its first minute is over (goal: under 2 lines a minute, whatever lines the
// fault makes). The cases:
//
//   rigbridge against mcu-sim (four CANopen cells on a cart standing empty, the fault held until they
//   are online):
//     ChipIdChanges         a new chip ID in every exchange (identity bytes never set),
//     HardwareVersionCycles a hardware version cycling through 256 values,
//     HeartbeatFlaps        a heartbeat counter that stands still every other second;
//   cellwatch with a tool script first on its PATH (every other call to the simulated modem):
//     LocationReadFails     `mmcli --location-get` failing (location not enabled),
//     SignalReadFails       `mmcli --signal-get` failing (not supported);
//   FarmServiceDown         farmmirror with nothing on the farm service's port and one "Unknown"
//                           CLOUD_SYNC_STATUS a second;
//   ChannelGreetsAndCloses  eventrelay against a channel service that answers the subscriptions and
//                           closes each connection;
//   steady states of several lines:
//     CellwatchWithoutNetworkManager, CellkeeperWithoutNetworkManager (every nmcli call: "Error:
//     NetworkManager is not running.", status 8), CellkeeperOnAFlappingConnection (the monitor:
//     disconnected and connected in turn, every second), CellkeeperWithAChattyMonitor (a new line
//     every 2.5 s, the monitor ending after eight and started again), CellwatchWithNoModemFitted.
//
// Per case, from the fault's first line: the first minute is let pass, then for --window seconds
// (default 240) the lines a minute of the whole main.log and of the fault's own line (a count line
// is one line, whatever it quotes). The first minute's lines are printed too.
//
//   unshare -n ... or scripts/userns.sh build/bench/bench/steady_fault_bench [--window=S] [--first=S]
//
// The cases are independent: --benchmark_filter runs some of them, and several processes may run
// side by side.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/log_lines.hpp"
#include "bench/rigbridge_board.hpp"
#include "devtools/models/simulated_board.hpp"
#include "devtools/models/simulated_modem.hpp"
#include "eventrelay/tests/relay_board.hpp"
#include "testing/fake_channel_server.hpp"
#include "testing/fake_commands.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_board.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vardel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vardel::bench::line_count;
using vardel::bench::lines_with;

// Before any sandbox is made (the sandbox finds its helpers in the build folder).
const bool kBuildDirFound = (vardel::bench::build_dir(), true);

std::chrono::seconds g_first{60};
std::chrono::seconds g_window{240};

fs::path stand_in(const char* tool) { return built_program(std::string("devtools/bin/") + tool); }

// Waits for the fault's first line, lets the first minute pass, and counts over the window. `tick`
// runs once a second meanwhile (a peer that sends something each second).
void measure(benchmark::State& state, const char* what, const fs::path& main_log, const std::string& line,
             RunningProcess& program, const std::function<void()>& tick = {}) {
  const auto wait = [&](Clock::duration span) {
    for (const auto end = Clock::now() + span; Clock::now() < end;) {
      if (tick) tick();
      std::this_thread::sleep_for(std::min<Clock::duration>(1s, end - Clock::now()));
    }
  };
  const auto first_limit = Clock::now() + 120s;
  while (read_or_empty(main_log).find(line) == std::string::npos) {
    if (Clock::now() > first_limit) {
      state.SkipWithError(fmt::format("no line '{}': {}", line, program.stderr_so_far()).c_str());
      return;
    }
    if (tick) tick();
    std::this_thread::sleep_for(200ms);
  }
  const std::string at_first = read_or_empty(main_log);
  wait(g_first);
  const std::string before = read_or_empty(main_log);
  wait(g_window);
  const std::string after = read_or_empty(main_log);
  const double minutes = std::chrono::duration<double>(g_window).count() / 60.0;
  const double first_minute = static_cast<double>(line_count(before) - line_count(at_first));
  const double all = static_cast<double>(line_count(after) - line_count(before)) / minutes;
  const double own = static_cast<double>(lines_with(after, line) - lines_with(before, line)) / minutes;
  state.counters["first_minute_lines"] = first_minute;
  state.counters["lines_per_min_after_first"] = all;
  state.counters["fault_lines_per_min_after_first"] = own;
  std::printf(
      "%s: %.0f lines in the first minute; then over %.0f s %.2f lines/min in main.log (goal < 2), %.2f of its "
      "own line '%s'\n",
      what, first_minute, std::chrono::duration<double>(g_window).count(), all, own, line.c_str());
  // What the window took (its first lines).
  const std::string added = after.substr(std::min(before.size(), after.size()));
  std::size_t from = 0;
  for (int n = 0; n < 60 && from < added.size(); ++n) {
    const auto end = added.find('\n', from);
    std::printf("  %.240s\n", added.substr(from, end == std::string::npos ? end : end - from).c_str());
    if (end == std::string::npos) break;
    from = end + 1;
  }
  std::fflush(stdout);
  if (!program.wait(1ms).timed_out) state.SkipWithError("the program ended during the run");
}

// rigbridge against mcu-sim with a fault held until its four cells are online.
void run_rigbridge(benchmark::State& state, const char* what, const std::string& fault, const std::string& line) {
  for (auto _ : state) {
    const fs::path build = vardel::bench::build_dir();
    Sandbox box;
    const fs::path logs = box.mount_empty("/var/log/ostrand");
    box.mount_empty("/var/lib/ostrand");
    box.mount_empty("/dev", {.keep_entries = true});
    RedisServer& redis = box.start_redis();
    box.http_peer(7650);
    vardel::bench::seed(redis, build.parent_path().parent_path());
    // A cart standing still, neither loaded nor unloaded: its weighing is a steady state too, so
    // what main.log gets is the fault's cost alone.
    auto sim = box.start(built_program("devtools/mcu-sim/mcu-sim"),
                         {.args = {"--loadcells", "canopen:4", "--profile", "2000:2000:80:45:40:45", "--fault", fault,
                                   "--faults-held"}});
    if (!sim->wait_for_output(
            [](const std::string& out, const std::string&) { return out.find("serving") != std::string::npos; })) {
      state.SkipWithError("mcu-sim did not start");
      return;
    }
    auto rig = box.start(built_program("rigbridge/rigbridge"), {.inherit_env = false});
    if (!eventually([&] {
          return redis.command({"GET", "LOADCELLS_ONLINE"}).find("[true,true,true,true]") != std::string::npos;
        })) {
      state.SkipWithError("the load cells did not come online");
      return;
    }
    sim->send_signal(SIGHUP);
    measure(state, what, logs / "tarn_spi" / "main.log", line, *rig);
  }
}

void BM_ChipIdChanges(benchmark::State& state) {
  run_rigbridge(state, "rigbridge, chip ID new in every exchange", "chip-id-changing", "Unique chip ID: ");
}
void BM_HardwareVersionCycles(benchmark::State& state) {
  run_rigbridge(state, "rigbridge, hardware version cycling", "hardware-version-cycling", "Controller version: ");
}
void BM_HeartbeatFlaps(benchmark::State& state) {
  run_rigbridge(state, "rigbridge, heartbeat flapping", "heartbeat-flap", "MCU heartbeat ");
}

// A modem program with the simulated modem (and, for cellkeeper, the simulated board) behind the
// stand-in tools, and a tool script first on its PATH.
struct ModemRun {
  Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  TempDir scratch{"steady-fault-bench"};
  FakeCommands tools;
  std::optional<vardel::devtools::SimulatedModem> modem;
  std::unique_ptr<vardel::devtools::SimulatedBoard> board;
  std::unique_ptr<RunningProcess> program;

  explicit ModemRun(const std::string& name, bool modem_fitted = true) {
    vardel::devtools::ModemState s;
    s.present = modem_fitted;
    s.track = vardel::devtools::default_track();
    modem.emplace(s);
    modem->serve(scratch.path() / "modem.sock");
    if (name == "cellkeeper") {
      vardel::devtools::BoardOptions options;
      options.initially_on = true;
      options.gpio_folder = box.mount_empty("/sys/class/gpio");
      options.dev_folder = box.mount_empty("/dev", {.keep_entries = true});
      board = std::make_unique<vardel::devtools::SimulatedBoard>(options, &*modem);
    } else {
      box.start_redis();
      box.http_peer(7650).route("GET", "/api/farm-management/fields", ScriptedReply::with(200, "[]"));
    }
  }
  ~ModemRun() {
    if (program) program->wait(1ms);
    program.reset();
    board.reset();
    modem->stop();
  }

  // The tool answers a call whose arguments contain `match` with `body`, every other call through
  // the stand-in; with no match, every call.
  void fake(const char* tool, const std::string& match, const std::string& body) {
    if (match.empty()) {
      tools.add_script(tool, body);
      return;
    }
    tools.add_script(
        tool, fmt::format("case \"$*\" in *{}*) {} ;; esac\nexec '{}' \"$@\"", match, body, stand_in(tool).string()));
  }

  void start(const std::string& name) {
    ProcessOptions o;
    o.inherit_env = false;
    o.env["PATH"] = tools.dir().string() + ":" + stand_in("mmcli").parent_path().string() + ":/usr/bin:/bin";
    o.env[vardel::devtools::kModemSimSocketEnv] = (scratch.path() / "modem.sock").string();
    program = box.start(built_program(fmt::format("{0}/{0}", name)), o);
  }
  fs::path main_log(const std::string& name) const {
    return logs / (name == "cellkeeper" ? "tarn_modem" : "tarn_modem_status") / "main.log";
  }
};

void run_modem(benchmark::State& state, const char* what, const std::string& name, const char* tool,
               const std::string& match, const std::string& body, const std::string& line, bool modem_fitted = true) {
  for (auto _ : state) {
    ModemRun run(name, modem_fitted);
    if (tool != nullptr) run.fake(tool, match, body);
    run.start(name);
    measure(state, what, run.main_log(name), line, *run.program);
  }
}

constexpr const char* kNetworkManagerDown = "echo 'Error: NetworkManager is not running.' >&2; exit 8";

void BM_LocationReadFails(benchmark::State& state) {
  run_modem(state, "cellwatch, location read failing", "cellwatch", "mmcli", "--location-get",
            "echo \"error: couldn't get location: 'Location not enabled'\" >&2; exit 1", "Unable to read GPS data");
}
void BM_SignalReadFails(benchmark::State& state) {
  run_modem(state, "cellwatch, signal read failing", "cellwatch", "mmcli", "--signal-get",
            "echo \"error: couldn't get signal: 'not supported'\" >&2; exit 1", "Signal Strength Error");
}
void BM_CellwatchWithoutNetworkManager(benchmark::State& state) {
  run_modem(state, "cellwatch, NetworkManager not running", "cellwatch", "nmcli", "", kNetworkManagerDown,
            "NetworkManager");
}
void BM_CellkeeperWithoutNetworkManager(benchmark::State& state) {
  run_modem(state, "cellkeeper, NetworkManager not running", "cellkeeper", "nmcli", "", kNetworkManagerDown,
            "NetworkManager");
}
void BM_CellkeeperOnAFlappingConnection(benchmark::State& state) {
  run_modem(state, "cellkeeper, connection flapping", "cellkeeper", "nmcli", "monitor",
            "while :; do echo 'ostrandModem: disconnected'; sleep 1; echo 'ostrandModem: connected'; sleep 1; done",
            "NM Monitor: ");
}
void BM_CellkeeperWithAChattyMonitor(benchmark::State& state) {
  run_modem(state, "cellkeeper, monitor printing a new line every 2.5 s", "cellkeeper", "nmcli", "monitor",
            "i=0; while [ $i -lt 8 ]; do i=$((i+1)); echo \"wwan0: event $$-$i\"; sleep 2.5; done; exit 0",
            "NM Monitor: ");
}
void BM_CellwatchWithNoModemFitted(benchmark::State& state) {
  run_modem(state, "cellwatch, no modem fitted", "cellwatch", nullptr, "", "", "Failure Count", false);
}

void BM_FarmServiceDown(benchmark::State& state) {
  for (auto _ : state) {
    LoggingBoard board;
    const fs::path main_log = board.logs / "tarn_cloud_sync" / "main.log";
    auto mirror = board.box.start(built_program("farmmirror/farmmirror"));
    measure(state, "farmmirror, farm service down, one Unknown status a second", main_log, "failed to request status",
            *mirror, [&] {
              board.redis.command({"SET", "CLOUD_SYNC_STATUS", R"("Unknown")"});
            });
  }
}

void BM_ChannelGreetsAndCloses(benchmark::State& state) {
  for (auto _ : state) {
    ChannelScript script;
    script.close_after_subscribes = 2;
    RelayBoard board(script);
    board.sign_in();
    auto relay = board.box.start(RelayBoard::program(), without_quarantine());
    measure(state, "eventrelay, channel service greeting and closing each connection", board.main_log(),
            "Received unexpected message: Close", *relay);
  }
}

}  // namespace

BENCHMARK(BM_ChipIdChanges)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HardwareVersionCycles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HeartbeatFlaps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_LocationReadFails)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SignalReadFails)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FarmServiceDown)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ChannelGreetsAndCloses)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CellwatchWithoutNetworkManager)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CellkeeperWithoutNetworkManager)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CellkeeperOnAFlappingConnection)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CellkeeperWithAChattyMonitor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CellwatchWithNoModemFitted)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  return vardel::bench::run_benchmarks(argc, argv, {{"window", &g_window}, {"first", &g_first}});
}
