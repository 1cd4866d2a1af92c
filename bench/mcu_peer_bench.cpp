// rigbridge against an MCU that misbehaves for good, the worst cases of a faulty peer: a chip id in
// every exchange (the same, or a new one each time), a hardware version cycling through 256 values,
// a heartbeat that flaps every second, and packets whose checksums are all wrong while the
// acknowledgements are right (nothing reaches the tasks, the heartbeat holds). One testing::Sandbox per case (redis-server on
// 6379, a farm-management peer on 7650, mcu-sim with four CANopen cells on /dev/spidev3.0, the
// development settings seeded as ./run.sh does), rigbridge at its defaults (1,000 exchanges a
// second). The fault begins once the cells are online (mcu-sim --faults-held, SIGHUP); from the
// first line that says it, for 65 s:
// - lines a minute of the fault's own line after its first (goal: under 2; the repeat rule's count
//   comes once a minute), and of the whole main.log;
// - rigbridge's RSS growth (goal: under 16 MiB);
// - Redis writes a second (SET and MSET; the weight processor alone makes about 16 + 16 a second);
// - rigbridge's CPU time per second of wall time.
//
// It needs the namespaces of testing::Sandbox: run it as root or through scripts/userns.sh.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/log_lines.hpp"
#include "bench/rigbridge_board.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vardel::testing;
using vardel::bench::build_dir;
using vardel::bench::cpu_seconds;
using vardel::bench::line_count;
using vardel::bench::lines_with;
using vardel::bench::seed;

constexpr auto kRun = 65s;

// The calls of one command in INFO commandstats ("cmdstat_set:calls=123,...").
double calls(const RedisServer& redis, const std::string& command) {
  const std::string info = redis.command({"INFO", "commandstats"});
  const std::string tag = "cmdstat_" + command + ":calls=";
  const auto at = info.find(tag);
  return at == std::string::npos ? 0.0 : std::strtod(info.c_str() + at + tag.size(), nullptr);
}

void run_case(benchmark::State& state, const std::string& fault, const std::string& line) {
  const fs::path build = build_dir();
  Sandbox box;
  const fs::path logs = box.mount_empty("/var/log/ostrand");
  box.mount_empty("/var/lib/ostrand");
  box.mount_empty("/dev", {.keep_entries = true});
  RedisServer& redis = box.start_redis();
  box.http_peer(7650);
  seed(redis, build.parent_path().parent_path());
  const fs::path main_log = logs / "tarn_spi" / "main.log";
  auto sim = box.start(built_program("devtools/mcu-sim/mcu-sim"),
                       {.args = {"--loadcells", "canopen:4", "--fault", fault, "--faults-held"}});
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
  if (!eventually([&] { return read_or_empty(main_log).find(line) != std::string::npos; })) {
    state.SkipWithError("rigbridge did not say the fault");
    return;
  }

  for (auto _ : state) {
    const std::string before = read_or_empty(main_log);
    const long rss_before = status_kib(rig->pid(), "VmRSS");
    const double cpu_before = cpu_seconds("/proc/" + std::to_string(rig->pid()) + "/stat");
    const double writes_before = calls(redis, "set") + calls(redis, "mset");
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double writes = calls(redis, "set") + calls(redis, "mset") - writes_before;
    const double cpu = cpu_seconds("/proc/" + std::to_string(rig->pid()) + "/stat") - cpu_before;
    const long rss_after = status_kib(rig->pid(), "VmRSS");
    const std::string after = read_or_empty(main_log);
    const double minutes = seconds / 60.0;
    const double fault_lines = static_cast<double>(lines_with(after, line) - lines_with(before, line)) / minutes;
    const double all_lines = static_cast<double>(line_count(after) - line_count(before)) / minutes;
    const double growth_mib = static_cast<double>(rss_after - rss_before) / 1024.0;
    state.counters["fault_lines_per_min"] = fault_lines;
    state.counters["log_lines_per_min"] = all_lines;
    state.counters["rss_growth_mib"] = growth_mib;
    state.counters["rss_mib"] = static_cast<double>(rss_after) / 1024.0;
    state.counters["redis_writes_per_s"] = writes / seconds;
    state.counters["cpu_percent"] = cpu / seconds * 100.0;
    std::printf(
        "rigbridge, MCU fault %s, %.0f s after its first line: %.1f lines/min of it (goal < 2), %.1f lines/min in "
        "main.log, RSS %.2f -> %.2f MiB (growth %.2f MiB; goal < 16), %.1f Redis writes/s, CPU %.1f %% of a core\n",
        fault.c_str(), seconds, fault_lines, all_lines, static_cast<double>(rss_before) / 1024.0,
        static_cast<double>(rss_after) / 1024.0, growth_mib, writes / seconds, cpu / seconds * 100.0);
    // What else main.log took meanwhile (the first lines of it).
    std::istringstream added(after.substr(std::min(before.size(), after.size())));
    std::string written;
    for (int n = 0; n < 12 && std::getline(added, written); ++n) std::printf("  %.200s\n", written.c_str());
  }
  if (rig->stderr_so_far().find("Error:") != std::string::npos) state.SkipWithError("rigbridge ended during the run");
}

void BM_ChipIdInEveryExchange(benchmark::State& state) { run_case(state, "chip-id", "Unique chip ID: "); }
// Identity bytes never set, a version read from loose pins: a new text at every exchange.
void BM_ChipIdChangesInEveryExchange(benchmark::State& state) {
  run_case(state, "chip-id-changing", "Unique chip ID: ");
}
void BM_HardwareVersionCycles(benchmark::State& state) {
  run_case(state, "hardware-version-cycling", "Controller version: ");
}
// OK and timed out in turn, every second.
void BM_HeartbeatFlaps(benchmark::State& state) { run_case(state, "heartbeat-flap", "MCU heartbeat "); }
void BM_PacketChecksumsWrong(benchmark::State& state) {
  run_case(state, "checksum", "Discarding incoming SPI buffer because checksum is incorrect");
}

}  // namespace

BENCHMARK(BM_ChipIdInEveryExchange)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ChipIdChangesInEveryExchange)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HardwareVersionCycles)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HeartbeatFlaps)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PacketChecksumsWrong)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
