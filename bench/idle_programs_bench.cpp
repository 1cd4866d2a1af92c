// The built programs at rest: each one, unmodified, in its own testing::Sandbox with its
// redis-server, fake peers and stand-ins; once it has reached its steady state and settled, its
// memory and the CPU time it uses over 10 s, from /proc. A one-shot program (spacereaper) reports the
// peak RSS and CPU time of one run instead. The memory counters:
//
//   rss_kib        VmRSS: every resident page, the shared libraries' included
//   pss_kib        Pss of /proc/<pid>/smaps_rollup: each page shared out among the processes that map
//                  it. This benchmark maps our libraries too (through the test fixtures), so the pages
//                  of theirs that both touch count half; bench/idle_store_bench gives a program alone.
//   anonymous_kib  Anonymous of smaps_rollup: heap, stacks, and the relocated pages of the libraries
//
// Budget: idle RSS under 8 MiB per program, idle CPU near zero.
//
//   build/bench/bench/idle_programs_bench                        every row
//   build/bench/bench/idle_programs_bench --benchmark_filter=farmmirror
//
// It needs the namespaces of testing::Sandbox: run it as root or through scripts/userns.sh. A row
// whose program is not built is reported as skipped.
//
// Adding a program: one row in kRows below: its built path, its log folder, and a prepare step that
// seeds Redis, starts its peers and stand-ins and says when it is up.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/build_dir.hpp"
#include "bench/proc_stat.hpp"
#include "bench/smaps.hpp"
#include "testing/fake_channel_server.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vardel::testing;

constexpr auto kSettle = 2s;
constexpr auto kSample = 10s;
constexpr auto kUpLimit = 30s;

using vardel::bench::cpu_seconds;

using vardel::bench::build_dir;

fs::path built(const std::string& relative) { return build_dir() / relative; }

// One program's sandbox: redis-server on 6379, an empty /var/log/ostrand, what the row adds.
struct Board {
  Sandbox box;
  RedisServer& redis = box.start_redis();
  fs::path logs = box.mount_empty("/var/log/ostrand");
  TempDir scratch{"idle-bench"};
  std::vector<std::unique_ptr<RunningProcess>> stand_ins;
  std::vector<std::shared_ptr<void>> keep;  // peers made inside the sandbox
  ProcessOptions options;                   // the program's
  std::function<bool()> up;                 // the sign of its steady state

  void set(const std::string& key, const std::string& json) { redis.command({"SET", key, json}); }
  // Starts a built stand-in inside and waits for its "serving" line.
  bool stand_in(const std::string& relative, std::vector<std::string> args = {}) {
    auto process = box.start(built(relative), {.args = std::move(args)});
    const bool serving = process->wait_for_output(
        [](const std::string& out, const std::string&) { return out.find("serving") != std::string::npos; }, kUpLimit);
    stand_ins.push_back(std::move(process));
    return serving;
  }
  // Up once this text is in the main.log of the program's folder.
  void up_when_logged(const std::string& folder, std::string text) {
    up = [this, folder, text = std::move(text)] {
      return read_or_empty(logs / folder / "main.log").find(text) != std::string::npos;
    };
  }
};

struct IdleRow {
  const char* name;
  const char* program;  // below the build folder
  bool one_shot = false;
  // Seeds Redis, starts peers and stand-ins, sets the program's options and its `up` sign; false
  // when the board cannot be made.
  std::function<bool(Board&)> prepare;
};

const std::vector<IdleRow> kRows = {
    {"farmmirror", "farmmirror/farmmirror", false,
     [](Board& b) {
       b.box.http_peer(7650).set_default(ScriptedReply::with(200, "{}"));
       b.set("CLOUD_SYNC_STATUS", R"("Success")");
       b.up_when_logged("tarn_cloud_sync", "Connected to redis");
       return true;
     }},
    {"eventrelay", "eventrelay/eventrelay", false,
     [](Board& b) {
       b.box.http_peer(7650);
       FakeHttpPeer& cloud = b.box.http_peer(8080);
       cloud.route("POST", "/broadcasting/auth", ScriptedReply::with(200, R"({"auth":"key:sig"})"));
       std::shared_ptr<FakeChannelServer> channel = b.box.inside([] { return std::make_shared<FakeChannelServer>(); });
       b.keep.push_back(channel);
       b.set("CLOUD_API_URL", R"("http://127.0.0.1:8080")");
       b.set("PUSHER_APP_URL", "\"" + channel->url() + "/app\"");
       b.set("PUSHER_APP_KEY", R"("key")");
       b.set("CLOUD_AUTHORIZATION_TOKEN", R"("tok")");
       b.set("CLOUD_USER_PROFILE_ID", R"("p")");
       b.set("CLOUD_SUBSCRIPTION_ACTIVE", "true");
       b.set("ASSET_SERIAL", R"("s")");
       // Connected and both channels subscribed.
       b.up = [channel] { return channel->received().size() >= 2; };
       return true;
     }},
    {"fixcaster", "fixcaster/fixcaster", false,
     [](Board& b) {
       FakeHttpPeer& cloud = b.box.http_peer(8080);
       cloud.route("POST", "/api/messaging/location", ScriptedReply::with(200, "{}"));
       b.set("CLOUD_API_URL", R"("http://127.0.0.1:8080")");
       b.set("ASSET_SERIAL", R"("s")");
       b.set("CLOUD_AUTHORIZATION_TOKEN", R"("tok")");
       b.set("CLOUD_LOCATION_ENABLED", "true");
       b.set("CLOUD_SUBSCRIPTION_ACTIVE", "true");
       b.set("GPS_ONLINE", "true");
       for (const char* key : {"GPS_LATITUDE", "GPS_LONGITUDE", "GPS_COURSE", "GPS_SPEED", "SMART_FILTER_WEIGHT"})
         b.set(key, "1.5");
       // Its steady state sends one point a second.
       b.up = [&cloud] { return cloud.requests().size() >= 2; };
       return true;
     }},
    {"rigbridge", "rigbridge/rigbridge", false,
     [](Board& b) {
       b.box.mount_empty("/dev", {.keep_entries = true});
       b.box.mount_empty("/var/lib/ostrand");
       b.box.http_peer(7650);
       // The development settings that run.sh seeds for its watchers.
       std::ifstream settings(fs::path(VARDEL_SOURCE_DIR) / "devtools/mcu-sim/dev_settings.txt");
       std::string line;
       while (std::getline(settings, line)) {
         if (line.empty() || line[0] == '#') continue;
         const auto blank = line.find(' ');
         if (blank != std::string::npos) b.set(line.substr(0, blank), line.substr(blank + 1));
       }
       if (!b.stand_in("devtools/mcu-sim/mcu-sim")) return false;
       b.options.inherit_env = false;
       b.up = [&b] { return b.redis.command({"EXISTS", "TOTAL_CPU_PERCENT"}) == ":1\r\n"; };
       return true;
     }},
    {"cellwatch", "cellwatch/cellwatch", false,
     [](Board& b) {
       b.box.http_peer(7650).route("GET", "/api/farm-management/fields", ScriptedReply::with(200, "[]"));
       const std::string socket = (b.scratch.path() / "modem.sock").string();
       if (!b.stand_in("devtools/modem-sim/modem-sim", {"--socket", socket})) return false;
       // The stand-in mmcli / nmcli first on PATH, and where they find the simulated modem.
       const char* path = std::getenv("PATH");
       b.options.inherit_env = false;
       b.options.env["PATH"] = (build_dir() / "devtools/bin").string() + ":" + (path ? path : "/usr/bin:/bin");
       b.options.env["VARDEL_MODEM_SIM_SOCKET"] = socket;
       b.up = [&b] { return b.redis.command({"EXISTS", "GPS_ONLINE"}) == ":1\r\n"; };
       return true;
     }},
    {"samplejournal", "samplejournal/samplejournal", false,
     [](Board& b) {
       // Redis only: its first lines written, it waits for changes.
       b.up_when_logged("samplejournal", "Connected to redis");
       return true;
     }},
    {"spacereaper", "spacereaper/spacereaper", true,
     [](Board& b) {
       b.options.env["FREE_BYTES"] = "1";
       return true;
     }},
};

void set_memory_counters(benchmark::State& state, pid_t pid) {
  state.counters["rss_kib"] = static_cast<double>(status_kib(pid, "VmRSS"));
  state.counters["rss_anon_kib"] = static_cast<double>(status_kib(pid, "RssAnon"));
  state.counters["rss_file_kib"] = static_cast<double>(status_kib(pid, "RssFile"));
  state.counters["rss_peak_kib"] = static_cast<double>(status_kib(pid, "VmHWM"));
  const vardel::bench::Smaps smaps = vardel::bench::smaps_rollup(std::to_string(pid));
  state.counters["pss_kib"] = static_cast<double>(smaps.pss_kib);
  state.counters["anonymous_kib"] = static_cast<double>(smaps.anonymous_kib);
}

// A one-shot program: peak RSS and CPU time of one run, through /usr/bin/time.
void measure_one_shot(benchmark::State& state, Board& board, const fs::path& program) {
  ProcessOptions options = board.options;
  options.args.insert(options.args.begin(), {"-f", "idle-bench %M %U %S", program.string()});
  for (auto _ : state) {
    auto result = board.box.run("/usr/bin/time", options, 60s);
    const auto at = result.stderr_text.rfind("idle-bench ");
    if (at == std::string::npos) {
      state.SkipWithError("no figures from /usr/bin/time");
      return;
    }
    std::istringstream figures(result.stderr_text.substr(at + 11));
    double max_rss_kib = 0, user = 0, system = 0;
    figures >> max_rss_kib >> user >> system;
    state.counters["rss_peak_kib"] = max_rss_kib;
    state.counters["cpu_ms"] = (user + system) * 1000.0;
    state.counters["exit_status"] = result.exit_status.value_or(-1);
  }
}

void BM_Idle(benchmark::State& state, const IdleRow* row) {
  const fs::path program = built(row->program);
  if (!fs::exists(program)) {
    state.SkipWithError("not built");
    return;
  }
  Board board;
  if (!row->prepare(board)) {
    state.SkipWithError("its stand-in did not start");
    return;
  }
  if (row->one_shot) {
    measure_one_shot(state, board, program);
    return;
  }
  auto child = board.box.start(program, board.options);
  if (!eventually([&] { return board.up() || !fs::exists("/proc/" + std::to_string(child->pid())); }, kUpLimit) ||
      !board.up()) {
    state.SkipWithError(("did not reach its steady state: " + child->stderr_so_far()).c_str());
    return;
  }
  std::this_thread::sleep_for(kSettle);
  for (auto _ : state) {
    const double before = cpu_seconds(child->pid());
    std::this_thread::sleep_for(kSample);
    const double used = cpu_seconds(child->pid()) - before;
    state.counters["cpu_ms_per_10s"] = used * 1000.0 * (10s / kSample);
    state.counters["cpu_percent"] = used / std::chrono::duration<double>(kSample).count() * 100.0;
    set_memory_counters(state, child->pid());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const IdleRow& row : kRows) {
    benchmark::RegisterBenchmark((std::string("BM_Idle/") + row.name).c_str(), BM_Idle, &row)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
