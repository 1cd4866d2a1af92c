// eventrelay: location events per second from the websocket to ASSET_LOCATIONS in Redis (a fleet of
// 20 machines). Its idle RSS and CPU while connected: idle_programs_bench.
//
// Target: at least 2,000 location events/s.
// Run from the build tree: VARDEL_BUILD_DIR=build/release build/release/bench/eventrelay_bench
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "tasks/task_group.hpp"
#include "eventrelay/pusher.hpp"
#include "testing/fake_channel_server.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/redis_server.hpp"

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

}  // namespace

BENCHMARK_MAIN();
