// Memory of an idle Redis-only program: bench/idle_store_probe (the program shell, the parameter store
// with client tracking, its watcher loop and heartbeat, one watcher held; the core library only)
// against bench/idle_hiredis_probe (the same on hiredis), each against a private redis-server. Each
// probe reads its own /proc/self/smaps_rollup once it has idled SETTLE_MS:
//
//   rss_kib        resident pages
//   pss_kib        resident pages shared out among the processes that map them
//   anonymous_kib  pages of no file (heap, stacks, relocated library data)
//
// Goal: the vardel probe under 4 MiB PSS and under 1 MiB anonymous memory. This benchmark links none
// of our libraries (it starts redis-server and the probes itself), so the probe's PSS is what it
// costs alone: no other process shares the pages of our libraries (on the board the programs share
// them, and each pays less).
//
//   build/bench/bench/idle_store_bench
//   IDLE_MAPS=1 build/bench/bench/idle_store_bench     also each mapped object's Rss / Pss / Anonymous

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/smaps.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child started with posix_spawn, its standard output into a file; killed and reaped at the end.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
        const fs::path& out) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The figures of the probe's line "idle-store rss_kib=... pss_kib=... anonymous_kib=...".
std::map<std::string, double> parse_line(const std::string& out) {
  std::map<std::string, double> figures;
  const auto at = out.find("idle-store ");
  if (at == std::string::npos || out.find('\n', at) == std::string::npos) return figures;
  std::istringstream fields(out.substr(at + 11, out.find('\n', at) - at - 11));
  std::string field;
  while (fields >> field) {
    const auto eq = field.find('=');
    if (eq != std::string::npos) figures[field.substr(0, eq)] = std::stod(field.substr(eq + 1));
  }
  return figures;
}

void print_objects(const char* probe, pid_t pid) {
  std::fprintf(stderr, "\n%s: mapped objects (kB)\n%8s %8s %8s  %s\n", probe, "Rss", "Pss", "Anon", "object");
  for (const auto& [object, figures] : vardel::bench::smaps_by_object(std::to_string(pid))) {
    if (figures.rss_kib <= 0) continue;
    std::fprintf(stderr, "%8ld %8ld %8ld  %s\n", figures.rss_kib, figures.pss_kib, std::max(0L, figures.anonymous_kib),
                 object.c_str());
  }
}

void BM_IdleStore(benchmark::State& state, const char* probe) {
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path program = here / probe;
  if (!fs::exists(program)) {
    state.SkipWithError("not built");
    return;
  }
  char scratch_template[] = "/tmp/idle-store-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(scratch_template);
  const std::uint16_t port = free_port();
  std::map<std::string, double> figures;
  {
    Child redis("redis-server",
                {"--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                 scratch.string()},
                {}, scratch / "redis.out");
    if (redis.pid() <= 0 || !wait_until([port] { return accepts(port); }, 10s)) {
      state.SkipWithError("redis-server did not start");
      fs::remove_all(scratch);
      return;
    }
    // The watched key holds a value, so the watcher's first read gives one.
    Child seed("redis-cli", {"-p", std::to_string(port), "SET", "WEIGHT_EMA", "1.5"}, {}, scratch / "seed.out");
    const pid_t seeded = seed.pid();
    if (seeded > 0) ::waitpid(seeded, nullptr, 0);

    const bool show_maps = std::getenv("IDLE_MAPS") != nullptr;
    const std::vector<std::string> env{"REDIS_URL=redis://127.0.0.1:" + std::to_string(port),
                                       "REDIS_PORT=" + std::to_string(port),
                                       "LOG_FOLDER=" + (scratch / "logs").string(), "SETTLE_MS=2000",
                                       std::string("HOLD=") + (show_maps ? "true" : "false")};
    for (auto _ : state) {
      const fs::path out = scratch / "probe.out";
      Child child(program.string(), {}, env, out);
      std::string text;
      const bool reported = wait_until(
          [&] {
            text = vardel::bench::read_proc_file(out.string());
            return !parse_line(text).empty();
          },
          30s);
      if (!reported) {
        state.SkipWithError("the probe gave no figures");
        break;
      }
      figures = parse_line(text);
      if (show_maps) print_objects(probe, child.pid());
    }
  }
  fs::remove_all(scratch);
  if (figures.empty()) return;
  for (const char* name : {"rss_kib", "pss_kib", "anonymous_kib", "private_dirty_kib"})
    state.counters[name] = figures[name];
}

}  // namespace

BENCHMARK_CAPTURE(BM_IdleStore, vardel, "idle_store_probe")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_IdleStore, hiredis, "idle_hiredis_probe")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
