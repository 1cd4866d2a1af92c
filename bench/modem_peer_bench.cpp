// The built modem programs against the worst of their faulty tools, each in a testing::Sandbox with a
// tool script first on its PATH that sends those bytes (every other call goes to the simulated
// modem's stand-ins):
//
//   EndlessMonitor  cellkeeper, `nmcli -t monitor` printing one line without end;
//   DnsFlood        cellwatch, an IP4.DNS answer of 2 MB of "|" on every network pass (30 s);
//   CommaSentence   cellwatch, a location report whose $GPRMC holds 15 million commas, every second;
//   HungTool        cellwatch, a signal query that hangs after leaving a child (SIGTERM meanwhile).
//
// Per case: the lines a minute main.log gets after the fault's first line (target under 2), the
// growth of the program's RSS from the fault's first line to the end (target under 16 MiB) and its
// peak, its CPU share, and the tool processes still alive once the program has been told to end
// (SIGTERM; target 0).
//
//   build/bench/bench/modem_peer_bench [--window=S]   (S seconds after the first line; default 90)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/build_dir.hpp"
#include "bench/log_lines.hpp"
#include "bench/smaps.hpp"
#include "devtools/models/simulated_board.hpp"
#include "devtools/models/simulated_modem.hpp"
#include "modem_control/mmcli_records.hpp"
#include "testing/fake_commands.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mm = vardel::modem_control::mmcli;
using namespace vardel::testing;
using Clock = std::chrono::steady_clock;

// Before any sandbox is made (the sandbox finds its helpers in the build folder).
const bool kBuildDirFound = (vardel::bench::build_dir(), true);

std::chrono::seconds g_window{90};

fs::path stand_in(const char* tool) { return built_program(std::string("devtools/bin/") + tool); }

// Streams a log file (a faulty program's may hold gigabytes): the lines before the first that
// contains `needle` (none when no line does), and all its lines.
struct LogScan {
  std::optional<std::size_t> lines_before;
  std::size_t lines = 0;
};
LogScan scan_log(const fs::path& path, const std::string& needle, bool stop_at_needle) {
  LogScan scan;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!scan.lines_before && line.find(needle) != std::string::npos) {
      scan.lines_before = scan.lines;
      if (stop_at_needle) return scan;
    }
    ++scan.lines;
  }
  return scan;
}

long rss_kib(pid_t pid) { return vardel::bench::smaps_rollup(std::to_string(pid)).rss_kib; }

// User and system CPU time of a process so far, in seconds (/proc/PID/stat, fields 14 and 15).
double cpu_seconds(pid_t pid) {
  const std::string stat = read_or_empty("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One program under one faulty tool, sampled from the fault's first line to the end of the window.
struct Run {
  Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  TempDir scratch{"modem-peer-bench"};
  FakeCommands tools;
  vardel::devtools::SimulatedModem modem;
  std::unique_ptr<vardel::devtools::SimulatedBoard> board;
  std::unique_ptr<RunningProcess> program;
  fs::path main_log;

  Run() {
    modem.update([](vardel::devtools::ModemState& s) { s.track = vardel::devtools::default_track(); });
    modem.serve(scratch.path() / "modem.sock");
  }
  ~Run() {
    if (program) program->wait(std::chrono::milliseconds(1));
    board.reset();
    modem.stop();
  }

  // The tool answers a call whose arguments contain `match` with `body`, every other call through
  // the stand-in.
  void fake(const char* tool, const std::string& match, const std::string& body) {
    tools.add_script(
        tool, fmt::format("case \"$*\" in *{}*) {} ;; esac\nexec '{}' \"$@\"", match, body, stand_in(tool).string()));
  }

  void start(const char* name, std::map<std::string, std::string> env = {}) {
    ProcessOptions o;
    o.inherit_env = false;
    o.env = std::move(env);
    // Standard output gets ERROR lines only: this process keeps what it gets, and a faulty
    // program's flood is measured in its main.log.
    o.env["service_log_mode"] = "true";
    o.env["VARDEL_LOG"] = "error";
    o.env["PATH"] = tools.dir().string() + ":" + stand_in("mmcli").parent_path().string() + ":/usr/bin:/bin";
    o.env[vardel::devtools::kModemSimSocketEnv] = (scratch.path() / "modem.sock").string();
    program = box.start(built_program(fmt::format("{0}/{0}", name)), o);
  }

  void measure(benchmark::State& state, const std::string& first_line, const fs::path& tool_pids) {
    const auto first_limit = Clock::now() + std::chrono::seconds(120);
    LogScan first;
    while (Clock::now() < first_limit && !(first = scan_log(main_log, first_line, true)).lines_before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!first.lines_before) {
      state.SkipWithError(("no line '" + first_line + "'").c_str());
      return;
    }
    const long rss_first = rss_kib(program->pid());
    const double cpu_first = cpu_seconds(program->pid());
    long rss_peak = rss_first;
    const auto end = Clock::now() + g_window;
    while (Clock::now() < end) {
      rss_peak = std::max(rss_peak, rss_kib(program->pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const long rss_last = rss_kib(program->pid());
    const double cpu_last = cpu_seconds(program->pid());
    // The fault's first line and whatever follows it.
    const std::size_t after_first = scan_log(main_log, first_line, false).lines - *first.lines_before - 1;
    program->send_signal(SIGTERM);
    program->wait(std::chrono::seconds(60));
    std::size_t alive = 0;
    for (const pid_t pid : pids_in(tool_pids)) {
      if (process_alive(pid)) {
        ++alive;
        ::kill(pid, SIGKILL);
      }
    }
    const double minutes = std::chrono::duration<double>(g_window).count() / 60.0;
    state.counters["lines_per_min_after_first"] = static_cast<double>(after_first) / minutes;
    state.counters["rss_growth_mib"] = static_cast<double>(rss_last - rss_first) / 1024.0;
    state.counters["rss_peak_growth_mib"] = static_cast<double>(rss_peak - rss_first) / 1024.0;
    state.counters["rss_peak_mib"] = static_cast<double>(rss_peak) / 1024.0;
    state.counters["log_mib"] = static_cast<double>(fs::file_size(main_log)) / (1024.0 * 1024.0);
    state.counters["children_alive_after"] = static_cast<double>(alive);
    state.counters["cpu_percent"] = 100.0 * (cpu_last - cpu_first) / std::chrono::duration<double>(g_window).count();
  }
};

// A location report as the modem manager prints it, with one sentence.
std::string location_reply(std::string sentence) {
  mm::ModemLocation loc;
  auto& l = loc.modem.location;
  l.threegpp = {"0A1B2C3", "--", "310", "260", "00A1"};
  l.cdma_bs = {"--", "--"};
  l.gps.altitude = "212.400000";
  l.gps.latitude = "48.117300";
  l.gps.longitude = "11.516667";
  l.gps.utc = "120000.00";
  l.gps.nmea = {std::move(sentence)};
  return vardel::modem_control::write_mmcli_reply(loc);
}

void BM_EndlessMonitor(benchmark::State& state) {
  for (auto _ : state) {
    Run run;
    const fs::path gpio = run.box.mount_empty("/sys/class/gpio");
    const fs::path dev = run.box.mount_empty("/dev", {.keep_entries = true});
    vardel::devtools::BoardOptions options;
    options.initially_on = true;
    options.gpio_folder = gpio;
    options.dev_folder = dev;
    run.board = std::make_unique<vardel::devtools::SimulatedBoard>(options, &run.modem);
    const fs::path pids = run.scratch.path() / "monitor.pids";
    run.fake("nmcli", "monitor",
             fmt::format("echo $$ >> '{}'; while :; do echo 'ostrandModem: connected'; done", pids.string()));
    run.main_log = run.logs / "tarn_modem" / "main.log";
    run.start("cellkeeper", {{"DISABLE", "monitor_modem_state"}});
    run.measure(state, "NM Monitor: ", pids);
  }
}

// cellwatch with its Redis and the farm service, `tool` answering calls that contain `match` with
// `body` (a shell body; $PIDS is the file of the tool's process ids), measured from `first_line` on.
void run_cellwatch(benchmark::State& state, const char* tool, const std::string& match, const std::string& body,
                   const std::string& first_line, const std::string& reply = {}) {
  for (auto _ : state) {
    Run run;
    run.box.start_redis();
    run.box.http_peer(7650).route("GET", "/api/farm-management/fields", ScriptedReply::with(200, "[]"));
    const fs::path pids = run.scratch.path() / "tool.pids";
    const fs::path reply_file = run.scratch.path() / "reply";
    write_file(reply_file, reply);
    run.fake(tool, match,
             fmt::format("PIDS='{}'; REPLY='{}'; echo $$ >> \"$PIDS\"; {}", pids.string(), reply_file.string(), body));
    run.main_log = run.logs / "tarn_modem_status" / "main.log";
    run.start("cellwatch");
    run.measure(state, first_line, pids);
  }
}

void BM_DnsFlood(benchmark::State& state) {
  run_cellwatch(state, "nmcli", "IP4.DNS", "head -c 2000000 /dev/zero | tr '\\0' '|'; exit 0", "DNS address");
}

void BM_CommaSentence(benchmark::State& state) {
  run_cellwatch(state, "mmcli", "--location-get", "cat \"$REPLY\"; exit 0", "NmeaGprmc::pre_parse_date invalid length",
                location_reply("$GPRMC" + std::string(15'000'000, ',')));
}

// A signal query that hangs after leaving a child of its own (both holding its output), and the
// program told to end meanwhile: nothing it started may outlive it.
void BM_HungTool(benchmark::State& state) {
  run_cellwatch(state, "mmcli", "--signal-get", "sleep 600 & echo $! >> \"$PIDS\"; exec sleep 600",
                "Bypassing gpsd socket creation");
}

BENCHMARK(BM_EndlessMonitor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DnsFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CommaSentence)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HungTool)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return vardel::bench::run_benchmarks(argc, argv, {{"window", &g_window}}); }
