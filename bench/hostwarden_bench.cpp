// The built hostwarden under load: wrk (16 keep-alive connections on one thread, 5 s) on GET
// /api/online at the default log level (info), both inside one testing::Sandbox (port 2470 inside).
// Targets: at least 10,000 requests/s and a 99th percentile of at most 5 ms on 2 cores, so run it
// pinned to two cores (the service and wrk inherit the affinity):
//   taskset -c 2,3 build/release/bench/hostwarden_bench
// It needs the namespaces of testing::Sandbox: run it as root or through scripts/userns.sh.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/process_runner.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vardel::testing;

// The build folder from this program's own path (build/<preset>/bench/hostwarden_bench).
void find_build_dir() {
  if (std::getenv("VARDEL_BUILD_DIR") != nullptr) return;
  fs::path self = fs::read_symlink("/proc/self/exe");
  ::setenv("VARDEL_BUILD_DIR", self.parent_path().parent_path().c_str(), 0);
}

// "Latency   1.23ms" / "99%  850.00us" as milliseconds.
double to_ms(const std::string& number, const std::string& unit) {
  double value = std::stod(number);
  if (unit == "us") return value / 1000.0;
  if (unit == "s") return value * 1000.0;
  return value;
}

void BM_OnlineUnderWrk(benchmark::State& state) {
  find_build_dir();
  Sandbox box;
  box.mount_empty("/var/log/ostrand");
  box.mount_empty("/etc/hostapd");
  TempDir work("hostwarden-bench");
  fs::create_directories(work.path() / "hwd_assets");
  auto service = box.start(built_program("hostwarden/hostwarden"), {.working_directory = work.path()});
  bool online = false;
  for (int i = 0; i < 200 && !online; ++i) {
    online =
        box.run("/usr/bin/curl", {.args = {"-s", "--max-time", "2", "http://127.0.0.1:2470/api/online"}}).stdout_text ==
        "true";
    if (!online) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!online) {
    state.SkipWithError("hostwarden did not come up");
    return;
  }
  double requests_per_second = 0;
  double p99_ms = 0;
  for (auto _ : state) {
    auto result =
        box.run("/usr/bin/wrk", {.args = {"-t1", "-c16", "-d5s", "--latency", "http://127.0.0.1:2470/api/online"}},
                std::chrono::seconds(60));
    std::smatch m;
    static const std::regex rps(R"(Requests/sec:\s+([0-9.]+))");
    static const std::regex p99(R"(99%\s+([0-9.]+)(us|ms|s))");
    if (std::regex_search(result.stdout_text, m, rps)) requests_per_second = std::stod(m[1]);
    if (std::regex_search(result.stdout_text, m, p99)) p99_ms = to_ms(m[1], m[2]);
    if (requests_per_second == 0)
      state.SkipWithError(("wrk gave no result: " + result.stdout_text + result.stderr_text).c_str());
  }
  state.counters["requests_per_s"] = requests_per_second;
  state.counters["p99_ms"] = p99_ms;
  service->send_signal(SIGTERM);
  service->wait(std::chrono::seconds(40));
}
BENCHMARK(BM_OnlineUnderWrk)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
