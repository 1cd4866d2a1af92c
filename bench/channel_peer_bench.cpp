// The built eventrelay, in its own testing::Sandbox, against channel services that are broken or
// hostile (the activity timeout of their greeting: 5 s):
//   - location-message events as fast as the relay takes them, each a new machine with 4 KiB of
//     info, for 60 s: RSS growth at the peak (target: < 16 MiB), events taken and ASSET_LOCATIONS
//     writes a second;
//   - websocket pings as fast as it takes them for 10 s, then no more reading (and more pings); one
//     frame with a reserved opcode and RSV bits, then silence: how long until the relay has left the
//     connection and connected again (target: < the activity timeout + 10 s), over sockets that hold
//     16 KiB (loopback's megabytes would take the pongs of minutes before a write waits);
//   - websocket pings, and non-JSON texts of ~1 MiB, as fast as it takes them, for 125 s each:
//     lines of main.log that the frames make the relay write, a minute after the first (target: < 2),
//     main.log's growth and RSS growth at the peak;
//   - one sync status ("Unknown") as fast as the relay takes it for 20 s, with farmmirror beside it:
//     CLOUD_SYNC_STATUS writes and the farm service's status requests (target: 1 per status change);
//   - ten re-sync events a second for 60 s on a farm service that takes 5 s per sync: connections
//     lost (target: 0), farm sync requests and how long a status sent afterwards takes to land.
// Run from the bench preset, as root or through scripts/userns.sh:
//   build/bench/bench/channel_peer_bench
// VARDEL_BENCH_LOG_SECONDS shortens the log floods (a relay that writes every line fills gigabytes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench/build_dir.hpp"
#include "eventrelay/tests/relay_board.hpp"
#include "testing/fake_channel_server.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vardel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Before any sandbox is made (the sandbox finds its helpers in the build folder, this program's).
const bool kBuildDirSet = (vardel::bench::build_dir(), true);

constexpr auto kActivityTimeout = 5s;

std::string location_event(std::uint64_t machine) {
  // The data is a JSON text holding the record: its quotes escaped once.
  return R"({"event":"location-message","data":"{\"id\":\"1\",\"serial\":\"S)" + std::to_string(machine) +
         R"(\",\"name\":\"n\",\"type\":1,\"live\":true,\"fill\":{\"amount\":1.5,\"capacity\":10,\"unit\":\"kg\"},)"
         R"(\"gps\":{\"latitude\":51.5,\"longitude\":-0.1,\"course\":3,\"speed\":0.1},\"timestamp\":\"t\",\"info\":\")" +
         std::string(4096, 'i') + R"(\"}","channel":"private-p"})";
}

std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

long redis_stat(const RedisServer& redis, const std::string& command) {
  const std::string info = redis.command({"INFO", "commandstats"});
  const std::string key = "cmdstat_" + command + ":calls=";
  const auto at = info.find(key);
  return at == std::string::npos ? 0 : std::atol(info.c_str() + at + key.size());
}

// The relay signed in and subscribed on its first connection. With small buffers, the sockets of the
// sandbox hold some kilobytes (as the path over a cellular link does), not loopback's megabytes.
struct Relay {
  RelayBoard board;
  std::unique_ptr<RunningProcess> child;

  explicit Relay(bool small_buffers = false) : board(script()) {
    if (small_buffers) {
      board.box.inside([] {
        for (const char* knob : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
          std::ofstream(knob) << "4096 8192 16384\n";
        }
      });
    }
    board.sign_in();
    child = board.box.start(RelayBoard::program());
    if (!eventually([&] { return board.channel->received().size() >= 2; }))
      throw std::runtime_error("the relay did not subscribe: " + child->stderr_so_far());
    std::this_thread::sleep_for(500ms);  // settled
  }
  static ChannelScript script() {
    ChannelScript s;
    s.activity_timeout = std::to_string(kActivityTimeout.count());
    return s;
  }
  long rss_kib() const { return status_kib(child->pid(), "VmRSS"); }
};

// Samples the RSS every 100 ms for `span`; returns the peak.
long peak_rss_over(const Relay& relay, std::chrono::milliseconds span) {
  long peak = relay.rss_kib();
  for (const auto end = Clock::now() + span; Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, relay.rss_kib());
  }
  return peak;
}

void BM_LocationFlood(benchmark::State& state) {
  for (auto _ : state) {
    Relay relay;
    const long before = relay.rss_kib();
    const long writes_before = redis_stat(relay.board.redis, "set");
    relay.board.channel->flood([](std::uint64_t i) { return ServerFrame::text(location_event(i)); });
    const long peak = peak_rss_over(relay, 60s);
    relay.board.channel->stop_flood();
    const double events = static_cast<double>(relay.board.channel->flooded());
    state.counters["rss_growth_mib"] = static_cast<double>(peak - before) / 1024.0;
    state.counters["events_per_s"] = events / 60.0;
    state.counters["asset_location_writes_per_s"] =
        static_cast<double>(redis_stat(relay.board.redis, "set") - writes_before) / 60.0;
    state.counters["still_running"] = relay.rss_kib() > 0;
  }
}
BENCHMARK(BM_LocationFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Seconds from the peer's getting stuck until the relay has left the connection (its worker's end in
// main.log) and until it has connected again (-1: not within 2 minutes). `stick` returns when the
// peer is stuck. A connection that lived less than 10 s is followed by the relay's 10 s pause.
void stuck_peer(benchmark::State& state, const std::function<void(FakeChannelServer&)>& stick) {
  for (auto _ : state) {
    Relay relay(true);
    stick(*relay.board.channel);
    const auto stuck_at = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - stuck_at).count(); };
    const bool left = eventually(
        [&] { return read_or_empty(relay.board.main_log()).find("Pusher worker exited") != std::string::npos; }, 120s);
    state.counters["left_after_s"] = left ? since() : -1;
    const bool again = eventually([&] { return relay.board.channel->connections().size() >= 2; }, 120s);
    state.counters["connected_again_after_s"] = again ? since() : -1;
    state.counters["target_s"] = static_cast<double>(kActivityTimeout.count() + 10);
  }
}

// Websocket pings for 10 s, answered; then the peer reads nothing more and goes on sending pings (as
// they are: its websocket no longer reads, so it writes the frames itself).
void BM_PingFloodThenNoReading(benchmark::State& state) {
  stuck_peer(state, [](FakeChannelServer& server) {
    server.flood([](std::uint64_t i) { return ServerFrame::ping(std::to_string(i)); });
    std::this_thread::sleep_for(10s);
    server.stop_flood();
    server.stop_reading();
    server.flood([](std::uint64_t) { return ServerFrame::raw("\x89\x7d" + std::string(125, 'p')); });
  });
}
BENCHMARK(BM_PingFloodThenNoReading)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ReservedOpcodeThenSilence(benchmark::State& state) {
  stuck_peer(state, [](FakeChannelServer& server) {
    server.stop_reading();
    // FIN, RSV1-3 and the reserved opcode 0xB; no payload.
    server.send(ServerFrame::raw(std::string("\xFB\x00", 2)));
  });
}
BENCHMARK(BM_ReservedOpcodeThenSilence)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The lines `line` that the frames make the relay write over 125 s: the first, then at most one a
// minute.
void log_flood(benchmark::State& state, const std::function<ServerFrame(std::uint64_t)>& frame,
               const std::string& line) {
  const char* seconds = std::getenv("VARDEL_BENCH_LOG_SECONDS");
  const long span_s = seconds != nullptr ? std::atol(seconds) : 125;
  for (auto _ : state) {
    Relay relay;
    const long before = relay.rss_kib();
    const std::size_t log_before = read_or_empty(relay.board.main_log()).size();
    relay.board.channel->flood(frame);
    const long peak = peak_rss_over(relay, std::chrono::seconds(span_s));
    relay.board.channel->stop_flood();
    const std::string log = read_or_empty(relay.board.main_log());
    const double lines = static_cast<double>(lines_with(log, line));
    state.counters["frames"] = static_cast<double>(relay.board.channel->flooded());
    state.counters["lines"] = lines;
    state.counters["lines_a_minute_after_the_first"] = std::max(0.0, lines - 1) / (static_cast<double>(span_s) / 60.0);
    state.counters["main_log_growth_kib"] = static_cast<double>(log.size() - log_before) / 1024.0;
    state.counters["rss_growth_mib"] = static_cast<double>(peak - before) / 1024.0;
    state.counters["connections"] = static_cast<double>(relay.board.channel->connections().size());
    for (const auto& text : lines_starting_with(log, "")) {
      if (text.find(line) != std::string::npos) std::fprintf(stderr, "%s\n", text.substr(0, 200).c_str());
    }
  }
}

void BM_PingFloodLog(benchmark::State& state) {
  log_flood(
      state, [](std::uint64_t i) { return ServerFrame::ping(std::to_string(i)); },
      "Received unexpected message: Ping(");
}
BENCHMARK(BM_PingFloodLog)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_NonJsonTextsLog(benchmark::State& state) {
  log_flood(
      state, [](std::uint64_t i) { return ServerFrame::text(std::to_string(i) + std::string((1 << 20) - 100, '<')); },
      "Failed to parse message as 'PusherEvent'");
}
BENCHMARK(BM_NonJsonTextsLog)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

std::string status_event(const std::string& status) {
  return R"({"event":"sync-status-message","data":"{\"status\":\")" + status +
         R"(\",\"status_date\":\"2026-03-01T08:05:09Z\",\"errors\":1}","channel":"private-p"})";
}

void BM_SyncStatusFlood(benchmark::State& state) {
  for (auto _ : state) {
    Relay relay;
    relay.board.farm.route("GET", "/api/cloud/sync-status", ScriptedReply::with(200, "{}"));
    auto mirror = relay.board.box.start(built_program("farmmirror/farmmirror"));
    eventually([&] {
      return read_or_empty(relay.board.logs / "tarn_cloud_sync" / "main.log").find("Working directory") !=
             std::string::npos;
    });
    const long sets_before = redis_stat(relay.board.redis, "set");
    relay.board.channel->flood([](std::uint64_t) { return ServerFrame::text(status_event("Unknown")); });
    // Within farmmirror's 30 s watchdog, whose expiry brings a request of its own.
    std::this_thread::sleep_for(20s);
    relay.board.channel->stop_flood();
    std::this_thread::sleep_for(1s);
    const double events = static_cast<double>(relay.board.channel->flooded());
    const double requests = static_cast<double>(relay.board.farm.requests_for("GET", "/api/cloud/sync-status").size());
    state.counters["events_per_s"] = events / 20.0;
    state.counters["cloud_sync_status_sets"] = static_cast<double>(redis_stat(relay.board.redis, "set") - sets_before);
    state.counters["status_changes"] = 1;
    state.counters["farm_status_requests"] = requests;
    state.counters["farm_requests_target"] = 1;
    state.counters["mirror_running"] = status_kib(mirror->pid(), "VmRSS") > 0;
  }
}
BENCHMARK(BM_SyncStatusFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ReSyncEventsOnASlowFarmService(benchmark::State& state) {
  for (auto _ : state) {
    Relay relay;
    auto slow = ScriptedReply::with(200, "{}");
    slow.delay = 5s;
    relay.board.farm.route("GET", "/api/cloud/sync", slow);
    const auto start = Clock::now();
    for (auto next = start; next < start + 60s; next += 100ms) {
      std::this_thread::sleep_until(next);
      relay.board.channel->send_event("re-sync-message", "private-p", R"({"triggered_by":"other"})");
    }
    const auto sent = Clock::now();
    relay.board.channel->send(ServerFrame::text(status_event("Success")));
    const bool landed = eventually(
        [&] {
          return relay.board.redis.command({"GET", "CLOUD_SYNC_STATUS"}).find("Success") != std::string::npos;
        },
        120s);
    state.counters["status_landed_after_s"] = landed ? std::chrono::duration<double>(Clock::now() - sent).count() : -1;
    state.counters["connections_lost"] = static_cast<double>(relay.board.channel->connections().size() - 1);
    state.counters["connections_lost_target"] = 0;
    state.counters["farm_syncs"] = static_cast<double>(relay.board.farm.requests_for("GET", "/api/cloud/sync").size());
  }
}
BENCHMARK(BM_ReSyncEventsOnASlowFarmService)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
