// The built logferry and fixcaster against hostile HTTP peers, each run in its own testing::Sandbox
// (redis-server on 6379, the peer on the program's real port), at the programs' own periods:
//   - logferry, the check of its first file answered with the head and then a byte a second, and the
//     upload of its second file likewise: when each ended after its request was sent (targets: the
//     check within its limit, 30 s; the upload within its limit, 30 s + its 4 KiB at 4 KiB/s), and
//     whether the third file was uploaded in the same pass (target: 1);
//   - logferry, every check of its ten files answered 500 with 16 MiB of body, for three passes: RSS
//     growth at the peak (target: < 16 MiB) and the lines logged a minute after the first one
//     (target: < 2);
//   - fixcaster, its points answered 200 and 400 with 16 MiB of body in turn, for two and a half
//     minutes: RSS growth at the peak (target: < 16 MiB) and the lines logged a minute after the
//     first one (target: < 2).
// A wait that a program does not bound is cut at kGiveUp and counted as that long, "ended" 0.
// Run from the bench preset, as root or through scripts/userns.sh (VARDEL_BUILD_DIR names the build
// tree whose programs are measured):
//   VARDEL_BUILD_DIR=build/bench build/bench/bench/http_peer_bench
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_board.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace vardel::testing;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kGiveUp = 120s;
const std::string kHuge(16 * 1024 * 1024, 'x');

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Polls `done` every 100 ms, noting the program's largest VmRSS meanwhile; false after `limit`.
bool watch(pid_t pid, long& peak_kib, const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    peak_kib = std::max(peak_kib, status_kib(pid, "VmRSS"));
    if (done()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// The lines of `log` from the first one holding `first` on (that one included), and how many.
std::size_t lines_from(const std::string& log, const std::string& first) {
  const auto at = log.find(first);
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::count(log.begin() + static_cast<long>(at), log.end(), '\n'));
}

struct Logferry : LoggingBoard {
  FakeHttpPeer& service = box.http_peer(8090);
  fs::path spi = logs / "tarn_spi";

  Logferry() {
    for (const char* folder : {"fieldhub", "samplejournal", "tarn_modem", "tarn_modem_status", "tarn_spi"})
      fs::create_directories(logs / folder);
    service.route("GET", "/api/upload/status", ScriptedReply::with(204));
    service.route("POST", "/api/upload/device", ScriptedReply::with(201));
    redis.command({"SET", "BRENIC_API_URL", R"("http://127.0.0.1:8090")"});
    redis.command({"SET", "BRENIC_UPLOAD_FILTERS", R"(["main"])"});
    redis.command({"SET", "ASSET_SERIAL", R"("S1")"});
    redis.command({"SET", "BRENIC_TAG", R"("T1")"});
  }
  fs::path main_log() const { return logs / "tarn_brenic_upload" / "main.log"; }
  std::size_t requests(std::string_view method, std::string_view path) const {
    return service.requests_for(method, path).size();
  }
};

void BM_LogferryDrippingCheckAndUpload(benchmark::State& state) {
  double check_s = 0;
  double upload_s = 0;
  double check_ended = 0;
  double upload_ended = 0;
  double third_uploaded = 0;
  for (auto _ : state) {
    Logferry board;
    const std::string drip(600, 'x');
    board.service.push_route("GET", "/api/upload/status", ScriptedReply::with(200, drip).dripping());
    board.service.push_route("POST", "/api/upload/device", ScriptedReply::with(201, drip).dripping());
    for (int i = 1; i <= 3; ++i)
      write_file(board.spi / ("main.log." + std::to_string(i) + ".gz"), std::string(4096, 'z'));
    auto child = board.box.start(built_program("logferry/logferry"), {.env = {{"BRENIC_TOKEN", "tok"}}});
    long peak = 0;
    const pid_t pid = child->pid();
    if (!watch(
            pid, peak, [&] { return board.requests("GET", "/api/upload/status") >= 1; }, 100s)) {
      return state.SkipWithError("logferry made no check");
    }
    const auto checked = Clock::now();
    check_ended = watch(
                      pid, peak, [&] { return board.requests("GET", "/api/upload/status") >= 2; }, kGiveUp)
                      ? 1
                      : 0;
    check_s = seconds(Clock::now() - checked);
    // A check that never ended leaves the upload untried.
    if (check_ended == 1 && watch(
                                pid, peak, [&] { return board.requests("POST", "/api/upload/device") >= 1; }, 30s)) {
      const auto uploading = Clock::now();
      upload_ended = watch(
                         pid, peak, [&] { return board.requests("GET", "/api/upload/status") >= 3; }, kGiveUp)
                         ? 1
                         : 0;
      upload_s = seconds(Clock::now() - uploading);
      third_uploaded = watch(
                           pid, peak, [&] { return board.requests("POST", "/api/upload/device") >= 2; }, 30s)
                           ? 1
                           : 0;
    }
  }
  state.counters["check_ended"] = check_ended;
  state.counters["check_s"] = check_s;
  state.counters["check_target_s"] = 30;
  state.counters["upload_ended"] = upload_ended;
  state.counters["upload_s"] = upload_s;
  state.counters["upload_target_s"] = 31;
  state.counters["third_uploaded"] = third_uploaded;
}
BENCHMARK(BM_LogferryDrippingCheckAndUpload)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LogferryHugeErrorBodies(benchmark::State& state) {
  long before = 0;
  long peak = 0;
  double lines_a_minute = 0;
  double log_kib = 0;
  for (auto _ : state) {
    Logferry board;
    board.service.route("GET", "/api/upload/status", ScriptedReply::with(500, kHuge));
    for (int i = 1; i <= 10; ++i) write_file(board.spi / ("main.log." + std::to_string(i) + ".gz"), "z");
    auto child = board.box.start(built_program("logferry/logferry"), {.env = {{"BRENIC_TOKEN", "tok"}}});
    const pid_t pid = child->pid();
    if (!watch(
            pid, peak, [&] { return read_or_empty(board.main_log()).find("Queuing") != std::string::npos; }, 30s)) {
      return state.SkipWithError("logferry did not start");
    }
    std::this_thread::sleep_for(1s);
    before = status_kib(pid, "VmRSS");
    peak = before;
    if (!watch(
            pid, peak, [&] { return board.requests("GET", "/api/upload/status") >= 1; }, 100s)) {
      return state.SkipWithError("logferry made no check");
    }
    const auto first = Clock::now();
    watch(
        pid, peak, [] { return false; }, 150s);  // the passes at 60, 120 and 180 s
    const std::string log = read_or_empty(board.main_log());
    const std::size_t after_first = lines_from(log, "Response from server (500)");
    lines_a_minute = after_first > 0 ? static_cast<double>(after_first - 1) / (seconds(Clock::now() - first) / 60) : 0;
    log_kib = static_cast<double>(log.size()) / 1024;
  }
  state.counters["rss_before_mib"] = mib(before);
  state.counters["rss_growth_peak_mib"] = mib(peak - before);
  state.counters["rss_target_mib"] = 16;
  state.counters["lines_a_minute_after_first"] = lines_a_minute;
  state.counters["lines_target"] = 2;
  state.counters["main_log_kib"] = log_kib;
}
BENCHMARK(BM_LogferryHugeErrorBodies)->Iterations(1)->Unit(benchmark::kSecond);

struct Fixcaster : LoggingBoard {
  FakeHttpPeer& cloud = box.http_peer(8080);

  Fixcaster() {
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"CLOUD_API_URL", R"("http://127.0.0.1:8080")"},
             {"ASSET_SERIAL", R"("S1")"},
             {"CLOUD_AUTHORIZATION_TOKEN", R"("tok")"},
             {"CLOUD_LOCATION_ENABLED", "true"},
             {"CLOUD_SUBSCRIPTION_ACTIVE", "true"},
             {"GPS_ONLINE", "true"},
             {"GPS_LATITUDE", "49.5"},
             {"GPS_LONGITUDE", "-97.25"},
             {"GPS_COURSE", "90"},
             {"GPS_SPEED", "3.5"},
             {"SMART_FILTER_WEIGHT", "1234.5"},
         })
      redis.command({"SET", key, value});
  }
  fs::path main_log() const { return logs / "tarn_location_broadcast" / "main.log"; }
};

void BM_FixcasterHugeRefusalsInTurn(benchmark::State& state) {
  long before = 0;
  long peak = 0;
  double lines_a_minute = 0;
  double log_kib = 0;
  double points = 0;
  for (auto _ : state) {
    Fixcaster board;
    board.cloud.route("POST", "/api/messaging/location", ScriptedReply::with(200, "{}"));
    auto child = board.box.start(built_program("fixcaster/fixcaster"));
    const pid_t pid = child->pid();
    if (!watch(
            pid, peak, [&] { return board.cloud.requests().size() >= 3; }, 30s)) {
      return state.SkipWithError("fixcaster sent nothing");
    }
    before = status_kib(pid, "VmRSS");
    peak = before;
    board.cloud.route_cycle("POST", "/api/messaging/location",
                            {ScriptedReply::with(400, kHuge), ScriptedReply::with(200, "{}")});
    const std::size_t sent_before = board.cloud.requests().size();
    const auto first = Clock::now();
    watch(
        pid, peak, [] { return false; }, 150s);
    const std::string log = read_or_empty(board.main_log());
    const std::size_t after_first = lines_from(log, "Bad response from server (400");
    lines_a_minute = after_first > 0 ? static_cast<double>(after_first - 1) / (seconds(Clock::now() - first) / 60) : 0;
    log_kib = static_cast<double>(log.size()) / 1024;
    points = static_cast<double>(board.cloud.requests().size() - sent_before);
  }
  state.counters["rss_before_mib"] = mib(before);
  state.counters["rss_growth_peak_mib"] = mib(peak - before);
  state.counters["rss_target_mib"] = 16;
  state.counters["lines_a_minute_after_first"] = lines_a_minute;
  state.counters["lines_target"] = 2;
  state.counters["main_log_kib"] = log_kib;
  state.counters["points_sent"] = points;
}
BENCHMARK(BM_FixcasterHugeRefusalsInTurn)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
