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
//     first one (target: < 2);
//   - eventrelay, answers far longer than what it reads of them: four channel authorisations of
//     16 MiB (a JSON array of empty objects), four farm sync answers of 16 MiB, two websocket upgrades
//     answered 200 with a body without end: RSS growth at the peak (target: < 16 MiB) and after (target: < 4 MiB);
//   - farmmirror, its status requests and notifications answered with 16 MiB for 65 s (a request
//     at start, then the watchdog's cycle): RSS growth at the peak and after.
// A wait that a program does not bound is cut at kGiveUp and counted as that long, "ended" 0.
// Run from the bench preset, as root or through scripts/userns.sh (VARDEL_BUILD_DIR names the build
// tree whose programs are measured):
//   VARDEL_BUILD_DIR=build/bench build/bench/bench/http_peer_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "eventrelay/tests/relay_board.hpp"
#include "fixcaster/tests/program_board.hpp"
#include "logferry/tests/program_board.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_board.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"

using namespace std::chrono_literals;
using namespace vardel::testing;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kGiveUp = 120s;
const std::string kStatus = "/api/upload/status";
const std::string kDevice = "/api/upload/device";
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

struct Logferry : LogferryBoard {
  fs::path spi = logs / "tarn_spi";
  std::size_t requests(std::string_view method, std::string_view path) const {
    return service.requests_for(method, path).size();
  }
};

// What a hostile peer cost a program over a stretch: its RSS, and the lines logged from the first
// one the peer brought about.
struct Cost {
  long before_kib = 0;
  long peak_kib = 0;
  double lines_a_minute = 0;
  double log_kib = 0;

  // Watches `pid` for `span` from now (the peer's first effect); `first` is in its first line.
  void watch_for(pid_t pid, Clock::duration span, const fs::path& log, const std::string& first) {
    const auto from = Clock::now();
    const auto never = [] { return false; };
    watch(pid, peak_kib, never, span);
    const std::string text = read_or_empty(log);
    const std::size_t lines = lines_from(text, first);
    lines_a_minute = lines > 0 ? static_cast<double>(lines - 1) / (seconds(Clock::now() - from) / 60) : 0;
    log_kib = static_cast<double>(text.size()) / 1024;
  }
  void report(benchmark::State& state) const {
    state.counters["rss_before_mib"] = mib(before_kib);
    state.counters["rss_growth_peak_mib"] = mib(peak_kib - before_kib);
    state.counters["rss_target_mib"] = 16;
    state.counters["lines_a_minute_after_first"] = lines_a_minute;
    state.counters["lines_target"] = 2;
    state.counters["main_log_kib"] = log_kib;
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
    board.service.push_route("GET", kStatus, ScriptedReply::with(200, drip).dripping());
    board.service.push_route("POST", kDevice, ScriptedReply::with(201, drip).dripping());
    for (int i = 1; i <= 3; ++i)
      write_file(board.spi / ("main.log." + std::to_string(i) + ".gz"), std::string(4096, 'z'));
    auto child = board.box.start(built_program("logferry/logferry"), {.env = {{"BRENIC_TOKEN", "tok"}}});
    long peak = 0;
    const pid_t pid = child->pid();
    // Until the service has had n requests of this method and path.
    const auto until_requests = [&](std::string_view method, std::string_view path, std::size_t n,
                                    Clock::duration limit) {
      return watch(
          pid, peak, [&] { return board.requests(method, path) >= n; }, limit);
    };
    if (!until_requests("GET", kStatus, 1, 100s)) return state.SkipWithError("logferry made no check");
    const auto checked = Clock::now();
    check_ended = until_requests("GET", kStatus, 2, kGiveUp) ? 1 : 0;
    check_s = seconds(Clock::now() - checked);
    // A check that never ended leaves the upload untried.
    if (check_ended == 1 && until_requests("POST", kDevice, 1, 30s)) {
      const auto uploading = Clock::now();
      upload_ended = until_requests("GET", kStatus, 3, kGiveUp) ? 1 : 0;
      upload_s = seconds(Clock::now() - uploading);
      third_uploaded = until_requests("POST", kDevice, 2, 30s) ? 1 : 0;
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
  Cost cost;
  for (auto _ : state) {
    Logferry board;
    board.service.route("GET", kStatus, ScriptedReply::with(500, kHuge));
    for (int i = 1; i <= 10; ++i) write_file(board.spi / ("main.log." + std::to_string(i) + ".gz"), "z");
    auto child = board.box.start(built_program("logferry/logferry"), {.env = {{"BRENIC_TOKEN", "tok"}}});
    const pid_t pid = child->pid();
    const auto queued = [&] { return read_or_empty(board.main_log()).find("Queuing") != std::string::npos; };
    if (!watch(pid, cost.peak_kib, queued, 30s)) return state.SkipWithError("logferry did not start");
    std::this_thread::sleep_for(1s);
    cost.before_kib = cost.peak_kib = status_kib(pid, "VmRSS");
    const auto checked = [&] { return board.requests("GET", kStatus) >= 1; };
    if (!watch(pid, cost.peak_kib, checked, 100s)) return state.SkipWithError("logferry made no check");
    cost.watch_for(pid, 150s, board.main_log(), "Response from server (500)");  // passes at +0, 60 and 120 s
  }
  cost.report(state);
}
BENCHMARK(BM_LogferryHugeErrorBodies)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FixcasterHugeRefusalsInTurn(benchmark::State& state) {
  Cost cost;
  double points = 0;
  for (auto _ : state) {
    FixcasterBoard board;
    auto child = board.box.start(built_program("fixcaster/fixcaster"));
    const pid_t pid = child->pid();
    const auto sending = [&] { return board.cloud.requests().size() >= 3; };
    if (!watch(pid, cost.peak_kib, sending, 30s)) return state.SkipWithError("fixcaster sent nothing");
    cost.before_kib = cost.peak_kib = status_kib(pid, "VmRSS");
    board.cloud.route_cycle("POST", "/api/messaging/location",
                            {ScriptedReply::with(400, kHuge), ScriptedReply::with(200, "{}")});
    const std::size_t sent_before = board.cloud.requests().size();
    cost.watch_for(pid, 150s, board.main_log(), "Bad response from server (400");
    points = static_cast<double>(board.cloud.requests().size() - sent_before);
  }
  cost.report(state);
  state.counters["points_sent"] = points;
}
BENCHMARK(BM_FixcasterHugeRefusalsInTurn)->Iterations(1)->Unit(benchmark::kSecond);

// 16 MiB of a JSON array of empty objects: an answer that builds a large tree when it is parsed.
std::string huge_json_array() {
  std::string body = "[";
  while (body.size() < kHuge.size()) body += "{},";
  body.back() = ']';
  return body;
}

// RSS before, at the peak while `make_big` and the calls it brings run (until `done`), and after.
void big_answers(benchmark::State& state, pid_t pid, const std::function<void()>& make_big,
                 const std::function<bool()>& done) {
  std::this_thread::sleep_for(1s);
  long peak = status_kib(pid, "VmRSS");
  const long before = peak;
  make_big();
  const bool ended = watch(pid, peak, done, kGiveUp);
  watch(
      pid, peak, [] { return false; }, 2s);
  const long after = status_kib(pid, "VmRSS");
  state.counters["calls_made"] = ended;
  state.counters["rss_before_mib"] = mib(before);
  state.counters["rss_growth_peak_mib"] = mib(peak - before);
  state.counters["rss_growth_after_mib"] = mib(after - before);
  state.counters["rss_peak_target_mib"] = 16;
  state.counters["rss_after_target_mib"] = 4;
}

void BM_EventrelayAuthorisationsOf16MiB(benchmark::State& state) {
  for (auto _ : state) {
    RelayBoard board;
    auto child = board.box.start(RelayBoard::program());
    if (!eventually([&] {
          return board.redis.command({"GET", "PUSHER_CONNECTION"}).find("true") != std::string::npos;
        }))
      return state.SkipWithError("eventrelay did not connect");
    const auto asked = [&] { return board.cloud.requests_for("POST", "/broadcasting/auth").size(); };
    big_answers(
        state, child->pid(),
        [&] {
          board.cloud.route("POST", "/broadcasting/auth", ScriptedReply::with(200, huge_json_array()));
          board.sign_in();
          eventually([&] { return asked() >= 2; }, kGiveUp);
          board.redis.command({"SET", "CLOUD_AUTHORIZATION_TOKEN", R"("t2")"});
        },
        [&] { return asked() >= 4; });
  }
}
BENCHMARK(BM_EventrelayAuthorisationsOf16MiB)->Iterations(1)->Unit(benchmark::kSecond);

void BM_EventrelaySyncAnswersOf16MiB(benchmark::State& state) {
  for (auto _ : state) {
    RelayBoard board;
    board.sign_in();
    auto child = board.box.start(RelayBoard::program());
    if (!eventually([&] { return board.channel->received().size() >= 2; }))
      return state.SkipWithError("eventrelay did not subscribe");
    const auto syncs = [&] { return board.farm.requests_for("GET", "/api/cloud/sync").size(); };
    big_answers(
        state, child->pid(),
        [&] {
          board.farm.route("GET", "/api/cloud/sync", ScriptedReply::with(200, kHuge));
          for (std::size_t i = 0; i < 4; ++i) {
            board.channel->send_event("re-sync-message", "private-p",
                                      R"({"triggered_by":"x)" + std::to_string(i) + R"("})");
            eventually([&] { return syncs() >= i + 1; }, kGiveUp);
          }
        },
        [&] { return syncs() >= 4; });
  }
}
BENCHMARK(BM_EventrelaySyncAnswersOf16MiB)->Iterations(1)->Unit(benchmark::kSecond);

void BM_EventrelayUpgradesAnsweredWithoutEnd(benchmark::State& state) {
  for (auto _ : state) {
    RelayBoard board;
    WebServer web(board.box, 9090);
    board.redis.command({"SET", "PUSHER_APP_URL", R"("ws://127.0.0.1:9090/app")"});
    auto child = board.box.start(RelayBoard::program());
    if (!eventually([&] { return web.upgrades >= 1; })) return state.SkipWithError("eventrelay did not try");
    big_answers(
        state, child->pid(), [&] { web.endless = true; }, [&] { return web.upgrades >= 3; });
  }
}
BENCHMARK(BM_EventrelayUpgradesAnsweredWithoutEnd)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FarmmirrorAnswersOf16MiB(benchmark::State& state) {
  for (auto _ : state) {
    LoggingBoard board;
    FakeHttpPeer& farm = board.box.http_peer(7650);
    auto child = board.box.start(built_program("farmmirror/farmmirror"));
    if (!eventually([&] {
          return read_or_empty(board.logs / "tarn_cloud_sync" / "main.log").find("Working directory") !=
                 std::string::npos;
        }))
      return state.SkipWithError("farmmirror did not start");
    big_answers(
        state, child->pid(),
        [&] {
          farm.set_default(ScriptedReply::with(200, kHuge));
          board.redis.command({"SET", "CLOUD_SYNC_STATUS", R"("Unknown")"});
        },
        [&] { return farm.requests().size() >= 3; });
  }
}
BENCHMARK(BM_FarmmirrorAnswersOf16MiB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
