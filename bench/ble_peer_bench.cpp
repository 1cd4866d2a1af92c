// beaconhand against a faulty BlueZ: the built program in one testing::Sandbox (its redis-server on
// 6379, a private dbus-daemon on /run/dbus/system_bus_socket with FakeBluez on it, from this
// process), switched on and advertising, then BlueZ turns faulty for 100 s while the weight
// changes every 5 s:
//   RefusesWithABigMessage   every registration refused with a 4 MiB error message
//   DropsEachAdvertisement   every registration taken and Release called on it at once
//   HugeOddAnswers           every registration answered with success of the wrong signature,
//                            24 MiB of bytes (the system bus takes messages up to 32 MiB)
//   MessagesToTheBeacon      signals and calls sent to the beacon as fast as the bus takes them,
//                            among them a NameOwnerChanged that says BlueZ left (not the bus's)
//   ReleaseFlood             Release after Release on the advertisement, as fast as the bus
//                            takes them
//   ReleaseFloodWhileWaiting the same on an advertisement whose registration is never answered
// Figures: the beacon's main.log lines a minute after the first, its log bytes, its RSS growth,
// its CPU and its calls to BlueZ. Goals: under 2 lines a minute after the first, RSS growth under
// 16 MiB.
//
// It needs the namespaces of testing::Sandbox: run it as root or through scripts/userns.sh, from the
// build tree (build/bench/bench/ble_peer_bench).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/build_dir.hpp"
#include "bench/proc_stat.hpp"
#include "testing/dbus_daemon.hpp"
#include "testing/fake_bluez.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vardel::testing;
using Answer = FakeBluez::Answer;
using Flood = FakeBluez::Flood;

constexpr auto kFault = 100s;
constexpr auto kWeightEvery = 5s;

using vardel::bench::build_dir;

std::size_t count_lines(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::size_t register_calls(const FakeBluez& bluez) {
  std::size_t n = 0;
  for (const auto& e : bluez.events()) n += e.kind == FakeBluez::Event::Kind::Register ? 1 : 0;
  return n;
}

struct Peer {
  Answer answer;
  Flood flood;
  std::size_t message_bytes;  // Refuse: its message's length; Odd: its answer's byte count
};

void run_peer(benchmark::State& state, const char* name, const Peer& peer) {
  build_dir();
  Sandbox box;
  const fs::path logs = box.mount_empty("/var/log/ostrand");
  const fs::path dbus = box.mount_empty("/run/dbus");
  TempDir conf;
  RedisServer& redis = box.start_redis();
  write_dbus_daemon_config(conf / "bus.conf", "/run/dbus/system_bus_socket");
  auto daemon = box.start(kDbusDaemonProgram, {.args = dbus_daemon_arguments(conf / "bus.conf")});
  if (!daemon->wait_for_output(
          [](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; })) {
    state.SkipWithError("dbus-daemon did not start");
    return;
  }
  FakeBluez bluez("unix:path=" + (dbus / "system_bus_socket").string());
  redis.command({"SET", "ASSET_SERIAL", "\"42\""});
  redis.command({"SET", "BEACONHAND_ENABLED", "true"});
  redis.command({"SET", "WEIGHT_EMA", "1000.0"});
  auto beacon = box.start(built_program("beaconhand/beaconhand"), {.inherit_env = false});
  if (!bluez.wait_for([](const auto& events) { return !events.empty(); }, 30s)) {
    state.SkipWithError("beaconhand never registered");
    return;
  }
  std::this_thread::sleep_for(2s);
  const fs::path log = logs / "beaconhand" / "main.log";

  for (auto _ : state) {
    const std::size_t lines_before = count_lines(log);
    const auto bytes_before = fs::file_size(log);
    const long rss_before = status_kib(beacon->pid(), "VmRSS");
    const double cpu_before = vardel::bench::cpu_seconds(beacon->pid());
    const std::size_t calls_before = register_calls(bluez);
    if (peer.message_bytes > 0) bluez.set_refusal("org.bluez.Error.Failed", std::string(peer.message_bytes, 'x'));
    if (peer.message_bytes > 0) bluez.set_odd_reply_size(peer.message_bytes);
    bluez.set_answer(peer.answer);
    const auto start = std::chrono::steady_clock::now();
    long rss_peak = rss_before;
    std::string samples;  // the RSS every 10 s, in MiB
    int weight = 2000;
    redis.command({"SET", "WEIGHT_EMA", std::to_string(weight) + ".0"});
    if (peer.answer == Answer::Never) {
      bluez.wait_for([&](const auto& events) { return events.size() > calls_before; }, 30s);
    }
    bluez.set_flood(peer.flood);
    while (std::chrono::steady_clock::now() - start < kFault) {
      std::this_thread::sleep_for(kWeightEvery);
      weight += 100;
      redis.command({"SET", "WEIGHT_EMA", std::to_string(weight) + ".0"});
      const long rss = status_kib(beacon->pid(), "VmRSS");
      rss_peak = std::max(rss_peak, rss);
      if ((weight / 100) % 2 == 0) samples += " " + std::to_string(rss / 1024);
    }
    bluez.set_flood(Flood::None);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long rss_after = status_kib(beacon->pid(), "VmRSS");
    const double cpu = (vardel::bench::cpu_seconds(beacon->pid()) - cpu_before) / seconds * 100.0;
    const std::size_t lines = count_lines(log) - lines_before;
    const double per_minute_after_first = lines > 0 ? static_cast<double>(lines - 1) / (seconds / 60.0) : 0.0;
    const auto bytes = fs::file_size(log) - bytes_before;
    const std::size_t calls = register_calls(bluez) - calls_before;
    state.counters["lines_per_min_after_first"] = per_minute_after_first;
    state.counters["log_kib"] = static_cast<double>(bytes) / 1024.0;
    state.counters["rss_growth_mib"] = static_cast<double>(rss_peak - rss_before) / 1024.0;
    state.counters["cpu_percent"] = cpu;
    state.counters["register_calls"] = static_cast<double>(calls);
    state.counters["flood_messages"] = static_cast<double>(bluez.flood_sent());
    std::printf(
        "%s for %.0f s: %zu lines (%.2f a minute after the first; goal < 2), %.1f KiB of log, RSS %ld -> peak %ld -> "
        "%ld KiB (growth %.2f MiB; goal < 16), CPU %.1f %%, %zu RegisterAdvertisement calls, %zu flood messages\n",
        name, seconds, lines, per_minute_after_first, static_cast<double>(bytes) / 1024.0, rss_before, rss_peak,
        rss_after, static_cast<double>(rss_peak - rss_before) / 1024.0, cpu, calls, bluez.flood_sent());
    std::printf("  RSS every 10 s (MiB):%s\n", samples.c_str());
    std::fflush(stdout);
  }
  if (::access(("/proc/" + std::to_string(beacon->pid())).c_str(), F_OK) != 0) {
    state.SkipWithError("beaconhand ended during the run");
  }
}

void BM_RefusesWithABigMessage(benchmark::State& state) {
  run_peer(state, "RefusesWithABigMessage", {Answer::Refuse, Flood::None, 4u << 20});
}
void BM_DropsEachAdvertisement(benchmark::State& state) {
  run_peer(state, "DropsEachAdvertisement", {Answer::AcceptThenRelease, Flood::None, 0});
}
void BM_HugeOddAnswers(benchmark::State& state) {
  run_peer(state, "HugeOddAnswers", {Answer::Odd, Flood::None, 24u << 20});
}
void BM_MessagesToTheBeacon(benchmark::State& state) {
  run_peer(state, "MessagesToTheBeacon", {Answer::Accept, Flood::ToCaller, 0});
}
void BM_ReleaseFlood(benchmark::State& state) {
  run_peer(state, "ReleaseFlood", {Answer::Accept, Flood::ReleaseCalls, 0});
}
void BM_ReleaseFloodWhileWaiting(benchmark::State& state) {
  run_peer(state, "ReleaseFloodWhileWaiting", {Answer::Never, Flood::ReleaseCalls, 0});
}

}  // namespace

BENCHMARK(BM_RefusesWithABigMessage)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DropsEachAdvertisement)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HugeOddAnswers)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MessagesToTheBeacon)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ReleaseFlood)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ReleaseFloodWhileWaiting)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
