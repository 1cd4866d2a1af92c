// eventrelay: location events per second from the websocket to ASSET_LOCATIONS in Redis (a fleet of
// 20 machines), and the built program's idle RSS and CPU while connected.
//
// Targets: at least 2,000 location events/s; idle RSS under 8 MiB.
// Run from the build tree: VARDEL_BUILD_DIR=build/release build/release/bench/eventrelay_bench
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/task_group.hpp"
#include "eventrelay/pusher.hpp"
#include "testing/fake_channel_server.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/redis_server.hpp"
#include "testing/temp_dir.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vardel;

namespace {

constexpr int kFleet = 20;

std::string location(int machine, long stamp) {
  return "{\"id\":\"" + std::to_string(machine) + "\",\"serial\":\"S" + std::to_string(machine) +
         R"(","name":"n","type":1,"live":true,"fill":{"amount":1.5,"capacity":10,"unit":"kg"},)"
         R"("gps":{"latitude":51.5,"longitude":-0.1,"course":3,"speed":0.1},"timestamp":")" +
         std::to_string(stamp) + R"(","info":null})";
}

asio::awaitable<void> relay(std::string redis_url, std::string channel_url, std::string cloud_url) {
  auto store = co_await parameter_store::ParameterStore::from_url(redis_url);
  if (!store) co_return;
  auto data = co_await store->start_watching();
  if (!data) co_return;
  async::TaskGroup group(co_await asio::this_coro::executor);
  group.spawn(store->run_watchers(std::move(*data), parameter_store::lookup_parameter), "run_watchers");
  group.spawn(eventrelay::run_pusher(*store, channel_url, "key", api_client::CloudClient(cloud_url),
                                     api_client::FarmManagementClient("http://127.0.0.1:1")),
              "run_pusher");
  co_await group.wait();
}

void sign_in(const testing::RedisServer& redis) {
  redis.command({"SET", "CLOUD_AUTHORIZATION_TOKEN", R"("tok")"});
  redis.command({"SET", "CLOUD_USER_PROFILE_ID", R"("p")"});
  redis.command({"SET", "CLOUD_SUBSCRIPTION_ACTIVE", "true"});
  redis.command({"SET", "ASSET_SERIAL", R"("s")"});
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void BM_LocationEventsToRedis(benchmark::State& state) {
  testing::RedisServer redis;
  testing::FakeChannelServer server;
  testing::FakeHttpPeer cloud;
  cloud.route("POST", "/broadcasting/auth", testing::ScriptedReply::with(200, R"({"auth":"key:sig"})"));
  sign_in(redis);
  asio::io_context io{1};
  asio::co_spawn(io, relay(redis.url(), server.url() + "/app", cloud.url()), asio::detached);
  std::thread loop([&] { io.run(); });
  // Subscribed: the bindings are in place.
  if (!wait_for([&] { return server.received().size() >= 2; })) state.SkipWithError("the relay did not connect");
  const long batch = state.range(0);
  long stamp = 0;
  for (auto _ : state) {
    for (long i = 0; i < batch; ++i) server.send_event("location-message", "private-p", location(i % kFleet, ++stamp));
    const std::string last = "\\\"timestamp\\\":\\\"" + std::to_string(stamp) + "\\\"";
    if (!wait_for([&] { return redis.command({"GET", "ASSET_LOCATIONS"}).find(last) != std::string::npos; }))
      state.SkipWithError("the last event did not land");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  io.stop();
  loop.join();
}
BENCHMARK(BM_LocationEventsToRedis)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

long field_kib(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The built program, connected and subscribed, left idle.
void BM_IdleProgram(benchmark::State& state) {
  testing::RedisServer redis;
  testing::FakeChannelServer server;
  testing::FakeHttpPeer cloud;
  testing::TempDir logs;
  cloud.route("POST", "/broadcasting/auth", testing::ScriptedReply::with(200, R"({"auth":"key:sig"})"));
  sign_in(redis);
  redis.command({"SET", "CLOUD_API_URL", "\"" + cloud.url() + "\""});
  redis.command({"SET", "PUSHER_APP_URL", "\"" + server.url() + "/app\""});
  redis.command({"SET", "PUSHER_APP_KEY", R"("key")"});
  auto child = testing::start_process(testing::built_program("eventrelay/eventrelay"),
                                      {.env = {{"redis_url", redis.url()}, {"log_folder", logs.path().string()}}});
  if (!wait_for([&] { return server.received().size() >= 2; })) state.SkipWithError("not connected");
  double rss = 0, anon = 0, cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds(child->pid());
    std::this_thread::sleep_for(2s);
    cpu = (cpu_seconds(child->pid()) - before) / 2.0 * 100.0;
    rss = static_cast<double>(field_kib(child->pid(), "VmRSS"));
    anon = static_cast<double>(field_kib(child->pid(), "RssAnon"));
  }
  state.counters["rss_kib"] = rss;
  state.counters["rss_anon_kib"] = anon;  // without the shared library's file pages
  state.counters["cpu_percent"] = cpu;
}
BENCHMARK(BM_IdleProgram)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
