// The whole system as ./run.sh starts it (every program with its stand-ins, development settings,
// nobody signed in, no active field, nothing on 7650), left running: lines written per program per
// minute in the steady state (target: under 2), and whether every count line of the repeat rule
// follows a first occurrence written as worded.
//
// ./run.sh is started as it is (its program table is the one used), and only the log files under
// run/var/log/ostrand are read, never its terminal output. It uses ports 2470 and 6379, so this
// benchmark runs only inside a private network namespace:
//
//   unshare -n bash -c 'ip link set lo up; build/bench/bench/system_log_rate_bench'
//
// (as root, or with -r for a user namespace). The first minute (start-up) is not counted; the next
// five are.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartUp = 60s;
constexpr auto kMeasured = 300s;
// run.sh builds the release preset first.
constexpr auto kBuildLimit = 3600s;
constexpr double kTargetPerMinute = 2.0;

bool in_private_network_namespace() {
  struct stat own {};
  struct stat init {};
  if (::stat("/proc/self/ns/net", &own) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return false;
  return own.st_ino != init.st_ino;
}

// main.log of every program folder under the log root, by folder name, with its line count.
std::map<std::string, std::size_t> line_counts(const fs::path& root) {
  std::map<std::string, std::size_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const fs::path log = entry.path() / "main.log";
    std::ifstream in(log);
    if (!in) continue;
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    out[entry.path().filename().string()] = n;
  }
  return out;
}

// Count lines (" (repeated N time(s) in the last ...)") whose text was never written as worded
// before them in the same file.
std::size_t counts_without_first(const fs::path& log) {
  std::ifstream in(log);
  std::set<std::string> written;
  std::size_t missing = 0;
  std::string line;
  while (std::getline(in, line)) {
    // The message follows the source location: "<time> LEVEL target: file:line: message".
    const auto location = line.find(".cpp:");
    const auto start = location == std::string::npos ? std::string::npos : line.find(": ", location);
    const std::string message = start == std::string::npos ? line : line.substr(start + 2);
    const auto mark = message.rfind(" (repeated ");
    if (mark != std::string::npos && message.ends_with(")")) {
      // A keyed line carries its latest figures: compare what comes before the first digit.
      const std::string text = message.substr(0, mark);
      bool found = written.count(text) > 0;
      if (!found) {
        const std::string head = text.substr(0, text.find_first_of("0123456789"));
        for (const auto& w : written) {
          if (w.starts_with(head)) {
            found = true;
            break;
          }
        }
      }
      if (!found) ++missing;
    } else {
      written.insert(message);
    }
  }
  return missing;
}

void BM_SystemLogLinesPerProgram(benchmark::State& state) {
  // Where it cannot tell (/proc/1 hidden, as in some containers), it makes a network of its own.
  if (!in_private_network_namespace() && (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)) {
    state.SkipWithError("run inside a private network namespace (unshare -n): run.sh takes ports 2470 and 6379");
    return;
  }
  const fs::path source = VARDEL_SOURCE_DIR;
  const fs::path log_root = source / "run/var/log/ostrand";
  for (auto _ : state) {
    const fs::path output = fs::temp_directory_path() / "system_log_rate_run.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      std::FILE* out = std::fopen(output.c_str(), "w");
      if (out != nullptr) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
      }
      ::chdir(source.c_str());
      ::execlp("bash", "bash", "run.sh", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Started once every program of the table has written its first line: the build is done.
    const auto give_up = std::chrono::steady_clock::now() + kBuildLimit;
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < give_up) {
      const auto counts = line_counts(log_root);
      seen = counts.size();
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (seen > 0 && fs::exists(source / "run/modem-sim.sock")) break;
      std::this_thread::sleep_for(1s);
    }
    std::this_thread::sleep_for(kStartUp);
    const auto before = line_counts(log_root);
    std::this_thread::sleep_for(kMeasured);
    const auto after = line_counts(log_root);
    ::kill(-pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);

    const double minutes = std::chrono::duration<double>(kMeasured).count() / 60.0;
    std::size_t over = 0;
    for (const auto& [program, lines] : after) {
      const auto it = before.find(program);
      const std::size_t start = it == before.end() ? 0 : it->second;
      const double per_minute = static_cast<double>(lines - std::min(lines, start)) / minutes;
      const std::size_t missing = counts_without_first(log_root / program / "main.log");
      state.counters[program + "_per_min"] = per_minute;
      if (per_minute >= kTargetPerMinute) ++over;
      std::printf("%-20s %8.2f lines/min%s%s\n", program.c_str(), per_minute,
                  per_minute >= kTargetPerMinute ? "  (over the target of 2)" : "",
                  missing > 0 ? "  count lines without their first occurrence!" : "");
      if (missing > 0) state.SkipWithError("a count line without its first occurrence");
    }
    state.counters["programs_over_target"] = static_cast<double>(over);
  }
}

}  // namespace

BENCHMARK(BM_SystemLogLinesPerProgram)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
