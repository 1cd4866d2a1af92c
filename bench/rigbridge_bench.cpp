// rigbridge against mcu-sim in one testing::Sandbox (its redis-server on 6379, a farm-management
// peer on 7650, mcu-sim with four CANopen load cells on /dev/spidev3.0, the development settings
// seeded as ./run.sh does) at the default 1,000 exchanges a second for 30 s, after a 5 s warm-up:
// exchanges served per second (goal: at least 99 % of 1,000), rigbridge's resident memory at the
// end (goal: under 10 MiB) and its CPU time per second of wall time (goal: under 5 % of a core).
//
// mcu-sim counts the exchanges (SPI transfers) and prints the count on SIGUSR1. The process's
// figures come from /proc. It needs the namespaces of testing::Sandbox: run it as root or through
// scripts/userns.sh.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <iterator>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bench/rigbridge_board.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vardel::testing;
using vardel::bench::build_dir;
using vardel::bench::cpu_seconds;
using vardel::bench::seed;

constexpr auto kWarmUp = 5s;
constexpr auto kRun = 30s;
constexpr double kRate = 1000.0;

// Each thread's name and CPU seconds (/proc/<pid>/task/<tid>/stat).
std::map<std::string, double> thread_cpu_seconds(pid_t pid) {
  std::map<std::string, double> threads;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads[name + "/" + task.path().filename().string()] = cpu_seconds(task.path() / "stat");
  }
  return threads;
}

// A "VmRSS:" or "VmHWM:" line of /proc/<pid>/status (or of another file of that form), in KiB.
double status_kib(pid_t pid, const std::string& key, const char* file = "status") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size()));
  }
  return 0;
}

// The count that mcu-sim prints on SIGUSR1 ("mcu-sim: exchanges: N"), the nth such line.
std::optional<double> exchanges(RunningProcess& sim, std::size_t nth) {
  sim.send_signal(SIGUSR1);
  const std::string tag = "mcu-sim: exchanges: ";
  std::optional<double> count;
  sim.wait_for_output([&](const std::string& out, const std::string&) {
    std::size_t at = 0;
    for (std::size_t seen = 0; (at = out.find(tag, at)) != std::string::npos; at += tag.size()) {
      if (++seen == nth) {
        count = std::stod(out.substr(at + tag.size()));
        return true;
      }
    }
    return false;
  });
  return count;
}

void BM_RigbridgeAgainstMcuSim(benchmark::State& state) {
  const fs::path build = build_dir();
  Sandbox box;
  box.mount_empty("/var/log/ostrand");
  box.mount_empty("/var/lib/ostrand");
  box.mount_empty("/dev", {.keep_entries = true});
  RedisServer& redis = box.start_redis();
  box.http_peer(7650);
  seed(redis, build.parent_path().parent_path());
  auto sim = box.start(built_program("devtools/mcu-sim/mcu-sim"), {.args = {"--loadcells", "canopen:4"}});
  if (!sim->wait_for_output(
          [](const std::string& out, const std::string&) { return out.find("serving") != std::string::npos; })) {
    state.SkipWithError("mcu-sim did not start");
    return;
  }
  auto rig = box.start(built_program("rigbridge/rigbridge"), {.inherit_env = false});
  if (!rig->wait_for_output([](const std::string& out, const std::string&) {
        return out.find("Opening SPI device") != std::string::npos;
      })) {
    state.SkipWithError("rigbridge did not open the device");
    return;
  }
  std::this_thread::sleep_for(kWarmUp);

  for (auto _ : state) {
    const auto before = exchanges(*sim, 1);
    const auto threads_before = thread_cpu_seconds(rig->pid());
    const double cpu_before = cpu_seconds("/proc/" + std::to_string(rig->pid()) + "/stat");
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    const auto after = exchanges(*sim, 2);
    const auto threads_after = thread_cpu_seconds(rig->pid());
    const double cpu_after = cpu_seconds("/proc/" + std::to_string(rig->pid()) + "/stat");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!before || !after) {
      state.SkipWithError("mcu-sim did not report its exchanges");
      return;
    }
    const double rate = (*after - *before) / seconds;
    const double rss_kib = status_kib(rig->pid(), "VmRSS:");
    const double peak_kib = status_kib(rig->pid(), "VmHWM:");
    const double anon_kib = status_kib(rig->pid(), "RssAnon:");
    // The proportional share: pages of the shared libraries count divided by the processes mapping them.
    const double pss_kib = status_kib(rig->pid(), "Pss:", "smaps_rollup");
    const double cpu_percent = (cpu_after - cpu_before) / seconds * 100.0;
    state.counters["exchanges_per_s"] = rate;
    state.counters["rate_percent"] = rate / kRate * 100.0;
    state.counters["rss_mib"] = rss_kib / 1024.0;
    state.counters["rss_peak_mib"] = peak_kib / 1024.0;
    state.counters["rss_anon_mib"] = anon_kib / 1024.0;
    state.counters["pss_mib"] = pss_kib / 1024.0;
    state.counters["cpu_percent"] = cpu_percent;
    std::printf(
        "rigbridge against mcu-sim for %.1f s: %.1f exchanges/s (%.2f %% of 1000; goal >= 99 %%), RSS %.2f MiB "
        "(peak %.2f MiB, anonymous %.2f MiB, proportional %.2f MiB; goal < 10 MiB), CPU %.2f %% of a core (goal < 5 "
        "%%)\n",
        seconds, rate, rate / kRate * 100.0, rss_kib / 1024.0, peak_kib / 1024.0, anon_kib / 1024.0, pss_kib / 1024.0,
        cpu_percent);
    for (const auto& [thread, after_s] : threads_after) {
      const auto before_it = threads_before.find(thread);
      const double used = after_s - (before_it == threads_before.end() ? 0.0 : before_it->second);
      std::printf("  thread %s: %.2f %% of a core\n", thread.c_str(), used / seconds * 100.0);
    }
  }
  const std::string out = rig->stdout_so_far();
  std::size_t behind = 0;
  for (std::size_t at = 0; (at = out.find("Unable to keep up", at)) != std::string::npos; ++at) ++behind;
  state.counters["behind_warnings"] = static_cast<double>(behind);
  std::printf("rigbridge warned %zu times that the exchange loop fell behind\n", behind);
  if (rig->stderr_so_far().find("Error:") != std::string::npos) state.SkipWithError("rigbridge ended during the run");
}

}  // namespace

BENCHMARK(BM_RigbridgeAgainstMcuSim)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
