// eventrelay: location events per second from the websocket to ASSET_LOCATIONS in Redis (a fleet of
// 20 machines). Its idle RSS and CPU while connected: idle_programs_bench.
//
// Target: at least 2,000 location events/s.
//
// BM_Flood: a channel peer floods one kind of event for 3 s as fast as the relay takes it (a farm
// service answering at once); the counters give the events taken and the work they started, each a
// second: Redis SETs and GETs, farm requests, and the relay thread's CPU. The work follows the
// relay's paces, not the flood's speed.
// Run from the build tree: VARDEL_BUILD_DIR=build/release build/release/bench/eventrelay_bench

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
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

// Events go round the machines by i % kFleet: a batch of 2,000 gives each of the 20 machines 100
// updates.
constexpr int kFleet = 20;

// Machine 7 becomes id "7" and serial "S7". The stamp is written as a quoted string, and the
// benchmark later looks for that text in Redis to know that the event has landed.
std::string location(int machine, long stamp) {
  return "{\"id\":\"" + std::to_string(machine) + "\",\"serial\":\"S" + std::to_string(machine) +
         R"(","name":"n","type":1,"live":true,"fill":{"amount":1.5,"capacity":10,"unit":"kg"},)"
         R"("gps":{"latitude":51.5,"longitude":-0.1,"course":3,"speed":0.1},"timestamp":")" +
         std::to_string(stamp) + R"(","info":null})";
}

// The URLs are taken by value because the coroutine is spawned detached and runs on after the
// caller's temporary strings are gone. If the store can't be opened or watched it just returns,
// which the benchmarks notice only as a connection that never comes.
asio::awaitable<void> relay(std::string redis_url, std::string channel_url, std::string cloud_url,
                            std::string farm_url = "http://127.0.0.1:1") {
  auto store = co_await parameter_store::ParameterStore::from_url(redis_url);
  if (!store) co_return;
  auto data = co_await store->start_watching();
  if (!data) co_return;
  async::TaskGroup group(co_await asio::this_coro::executor);
  group.spawn(store->run_watchers(std::move(*data), parameter_store::lookup_parameter), "run_watchers");
  group.spawn(eventrelay::run_pusher(*store, channel_url, "key", api_client::CloudClient(cloud_url),
                                     api_client::FarmManagementClient(farm_url)),
              "run_pusher");
  // The store and the group live in this coroutine's frame, so waiting here keeps both alive while
  // the two tasks run.
  co_await group.wait();
}

// Must run before the relay starts, so that it finds the account in place. The values are JSON
// texts, hence the quotes inside the strings. Other parts depend on them: profile "p" goes with
// the channel "private-p", and serial "s" is the one flood pattern 3 names.
void sign_in(const testing::RedisServer& redis) {
  redis.command({"SET", "CLOUD_AUTHORIZATION_TOKEN", R"("tok")"});
  redis.command({"SET", "CLOUD_USER_PROFILE_ID", R"("p")"});
  redis.command({"SET", "CLOUD_SUBSCRIPTION_ACTIVE", "true"});
  redis.command({"SET", "ASSET_SERIAL", R"("s")"});
}

// The condition is tested before the deadline, so one that already holds succeeds at once. The
// deadline is only looked at between calls: a slow done() can overrun the limit.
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
  // Declared after the fake peers, so it is destroyed before them, along with whatever is left of
  // the relay's coroutine.
  asio::io_context io{1};
  // Spawned before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(io, relay(redis.url(), server.url() + "/app", cloud.url()), asio::detached);
  std::thread loop([&] { io.run(); });
  // Subscribed: the bindings are in place.
  if (!wait_for([&] { return server.received().size() >= 2; })) state.SkipWithError("the relay did not connect");
  const long batch = state.range(0);
  // Never reset between iterations: the first batch of 2,000 ends at stamp 2000, the second at
  // 4000, so what an earlier batch left in Redis can't satisfy a later wait.
  long stamp = 0;
  // After a failed connect the loop body doesn't run, but the code below it still does; returning
  // early would destroy a joinable thread and end the program.
  for (auto _ : state) {
    for (long i = 0; i < batch; ++i) server.send_event("location-message", "private-p", location(i % kFleet, ++stamp));
    // The event is stored as text inside JSON, so its quotes appear there as \". The closing quote
    // is part of the search so that stamp 200 doesn't match 2000.
    const std::string last = "\\\"timestamp\\\":\\\"" + std::to_string(stamp) + "\\\"";
    if (!wait_for([&] { return redis.command({"GET", "ASSET_LOCATIONS"}).find(last) != std::string::npos; }))
      state.SkipWithError("the last event did not land");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  // The relay doesn't finish by itself, so the context has to be stopped before the join, which
  // would otherwise wait on it.
  io.stop();
  loop.join();
}
// Wall time, because the work is done on the relay's thread and in Redis while this thread mostly
// sleeps.
BENCHMARK(BM_LocationEventsToRedis)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Finds a line such as "cmdstat_set:calls=41,usec=..." and returns 41, since atol stops at the
// comma. The ":calls=" in the key keeps "set" from matching "setex". Redis lists no command that
// was never called, hence 0. The count is for the whole server since its start, so callers take
// differences.
long redis_calls(const testing::RedisServer& redis, const std::string& command) {
  const std::string info = redis.command({"INFO", "commandstats"});
  const std::string key = "cmdstat_" + command + ":calls=";
  const auto at = info.find(key);
  return at == std::string::npos ? 0 : std::atol(info.c_str() + at + key.size());
}

// The thread must not have been joined yet, as its handle is needed to find its CPU clock. Gives 0
// when there is no such clock.
double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The data field is JSON carried as a string, so {"a":1} goes out as "{\"a\":1}". Only quotes and
// backslashes are escaped: the text must hold no line breaks or other control characters.
std::string frame_of(const std::string& event, const std::string& data_text) {
  std::string quoted;
  for (char c : data_text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return R"({"event":")" + event + R"(","data":")" + quoted + R"(","channel":"private-p"})";
}

std::string status_frame(const char* status) {
  return frame_of("sync-status-message",
                  std::string(R"({"status":")") + status + R"(","status_date":"2026-03-01T08:05:09Z","errors":1})");
}

// 0: Unknown and Syncing in turn; 1: Failed and Success in turn; 2: re-syncs naming other machines;
// 3: re-syncs naming this cart; 4: locations of 20,000 machines with 2 kB of info each.
testing::ServerFrame flood_frame(long pattern, std::uint64_t i) {
  switch (pattern) {
    case 0: return testing::ServerFrame::text(status_frame(i % 2 == 0 ? "Unknown" : "Syncing"));
    case 1: return testing::ServerFrame::text(status_frame(i % 2 == 0 ? "Failed" : "Success"));
    // The names run m0, m1, m2 and so on, so none equals the serial "s" set by sign_in.
    case 2: return testing::ServerFrame::text(frame_of("re-sync-message", R"({"triggered_by":"m)" + std::to_string(i) + R"("})"));
    case 3: return testing::ServerFrame::text(frame_of("re-sync-message", R"({"triggered_by":"s"})"));
    default: {
      // Only the serial changes from frame to frame; it comes round again after 20,000 frames.
      const std::string data = R"({"id":"1","serial":"m)" + std::to_string(i % 20'000) +
                               R"(","name":"n","type":1,"live":true,"fill":{"amount":1.5,"capacity":10,"unit":"kg"},)"
                               R"("gps":{"latitude":51.5,"longitude":-0.1,"course":3,"speed":0.1},"timestamp":"t","info":")" +
                               std::string(2048, 'i') + R"("})";
      return testing::ServerFrame::text(frame_of("location-message", data));
    }
  }
}

void BM_Flood(benchmark::State& state) {
  const long pattern = state.range(0);
  testing::RedisServer redis;
  testing::FakeChannelServer server;
  testing::FakeHttpPeer cloud;
  testing::FakeHttpPeer farm;
  cloud.route("POST", "/broadcasting/auth", testing::ScriptedReply::with(200, R"({"auth":"key:sig"})"));
  farm.route("GET", "/api/cloud/sync", testing::ScriptedReply::with(200, "{}"));
  sign_in(redis);
  asio::io_context io{1};
  asio::co_spawn(io, relay(redis.url(), server.url() + "/app", cloud.url(), farm.url()), asio::detached);
  std::thread loop([&] { io.run(); });
  if (!wait_for([&] { return server.received().size() >= 2; })) state.SkipWithError("the relay did not connect");
  double events = 0, sets = 0, gets = 0, requests = 0, cpu = 0, seconds = 0;
  for (auto _ : state) {
    // Redis, the farm peer and the thread clock all keep running totals, so each is read before
    // the flood and subtracted afterwards; connecting and signing in are left out that way.
    const long sets_before = redis_calls(redis, "set");
    const long gets_before = redis_calls(redis, "get") + redis_calls(redis, "mget");
    const std::size_t requests_before = farm.requests().size();
    const std::uint64_t flooded_before = server.flooded();
    const double cpu_before = thread_cpu_seconds(loop);
    const auto start = std::chrono::steady_clock::now();
    server.flood([pattern](std::uint64_t i) { return flood_frame(pattern, i); });
    std::this_thread::sleep_for(3s);
    server.stop_flood();
    // The time actually elapsed, stopping the flood included, is what the rates are divided by,
    // not the nominal 3 s.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    events += static_cast<double>(server.flooded() - flooded_before);
    sets += static_cast<double>(redis_calls(redis, "set") - sets_before);
    gets += static_cast<double>(redis_calls(redis, "get") + redis_calls(redis, "mget") - gets_before);
    requests += static_cast<double>(farm.requests().size() - requests_before);
    cpu += thread_cpu_seconds(loop) - cpu_before;
  }
  state.counters["events/s"] = events / seconds;
  state.counters["redis_sets/s"] = sets / seconds;
  state.counters["redis_gets/s"] = gets / seconds;
  state.counters["farm_requests/s"] = requests / seconds;
  // Share of one core: 1.5 s of CPU time over 3 s shows as 50.
  state.counters["relay_cpu_%"] = 100 * cpu / seconds;
  io.stop();
  loop.join();
}
// One case for each of the five patterns. A pass lasts a fixed 3 s, so the count is set to one
// instead of being left to the library.
BENCHMARK(BM_Flood)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
