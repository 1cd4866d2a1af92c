// The parameter store against a private redis-server, in one run:
//  - pipelined SET and GET throughput of ParameterStore next to redis-benchmark -P 16 for the same
//    commands (run as a child process, its -q output parsed): one connection with 16 requests in
//    flight against "-c 1 -P 16", and 800 in flight against the default "-c 50 -P 16";
//  - the latency from a SET on another connection to the watcher's delivery (median, p90, p99).
//  - side by side with hiredis (linked here only, as the peer), over the Unix socket, in interleaved
//    rounds: our RESP3 client keeping 16 SETs, 16 GETs and 256 GETs in flight against hiredis'
//    asynchronous API (on a small epoll loop of ours, through its adapter hooks) keeping as many in
//    flight, and against its blocking API pipelining batches of the same depth; the typed store's GET
//    against our client's raw GET; one GET round trip (p50, p99) against hiredis' (both APIs).
// Goals (medians of the per-round ratio): our client at least 1.0x hiredis async at 16 and 256 in
// flight; the typed GET at least 0.85x our raw GET.
// Goals: at least 0.9x redis-benchmark's throughput; median watcher latency under 1 ms on loopback.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/epoll.h>
#include <unistd.h>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "tasks/task_group.hpp"
#include "bench/peer_ratio.hpp"
#include "parameter_store/parameter_store.hpp"
#include "parameter_store/resp3_client.hpp"
#include "testing/process_runner.hpp"
#include "testing/redis_server.hpp"
#include "testing/run_async.hpp"

namespace asio = boost::asio;
using namespace vardel::parameter_store;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPipeline = 16;
constexpr int kRequests = 100000;

vardel::testing::RedisServer& redis() {
  static vardel::testing::RedisServer server;  // stopped when the program ends
  return server;
}

std::filesystem::path find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = std::filesystem::path(dir) / name;
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return "/usr/bin/" + name;
}

// Requests per second that redis-benchmark reports for one command ("SET" or "GET").
double redis_benchmark_rps(const std::string& command, int clients) {
  vardel::testing::ProcessOptions options;
  options.args = {"-h", "127.0.0.1",
                  "-p", std::to_string(redis().port()),
                  "-t", command,
                  "-P", std::to_string(kPipeline),
                  "-c", std::to_string(clients),
                  "-n", std::to_string(kRequests),
                  "-d", "6",
                  "-q"};
  auto result = vardel::testing::run_process(find_in_path("redis-benchmark"), options, std::chrono::minutes(2));
  // -q prints e.g. "SET: 512820.50 requests per second, p50=1.359 msec" (progress lines end in \r).
  double rps = 0;
  std::string text = result.stdout_text;
  std::replace(text.begin(), text.end(), '\r', '\n');
  std::stringstream lines(text);
  std::string line;
  const std::string prefix = command + ": ";
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) != 0 || line.find("requests per second") == std::string::npos) continue;
    rps = std::strtod(line.c_str() + prefix.size(), nullptr);
  }
  return rps;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

asio::awaitable<void> set_loop(ParameterStore store, int count, int offset) {
  for (int i = 0; i < count; ++i) co_await store.set(params::LOADCELL_COUNT, offset + i);
}

asio::awaitable<void> get_loop(ParameterStore store, int count) {
  for (int i = 0; i < count; ++i) {
    auto v = co_await store.get(params::LOADCELL_COUNT);
    benchmark::DoNotOptimize(v);
  }
}

asio::awaitable<std::optional<ParameterStore>> connect(std::string url) {
  auto store = co_await ParameterStore::from_url(url);
  if (!store) co_return std::nullopt;
  co_await store->set(params::LOADCELL_COUNT, 1);
  co_return std::move(*store);
}

// Operations per second of `tasks` tasks sharing one store, kRequests operations in all.
double store_rps(bool write, int tasks) {
  asio::io_context io(1);
  auto store = vardel::testing::run_async(io, connect(redis().url()));
  if (!store || !*store) return 0;
  const int per_task = kRequests / tasks;
  // Run the loop as a program does (io_context::run), and stop it when the last task ends.
  auto done = std::make_shared<int>(0);
  const auto start = Clock::now();
  for (int t = 0; t < tasks; ++t) {
    auto body = write ? set_loop(**store, per_task, t * per_task) : get_loop(**store, per_task);
    asio::co_spawn(io, std::move(body), [done, tasks, &io](std::exception_ptr) {
      if (++*done == tasks) io.stop();
    });
  }
  io.restart();
  io.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return per_task * tasks / seconds;
}

// The machine is shared and noisy: both sides run in alternation, five rounds each, and the
// medians are compared.
void report_throughput(benchmark::State& state, bool write) {
  const int clients = static_cast<int>(state.range(0));
  const std::string command = write ? "SET" : "GET";
  std::vector<double> theirs;
  std::vector<double> ours;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      theirs.push_back(redis_benchmark_rps(command, clients));
      ours.push_back(store_rps(write, clients * kPipeline));
    }
    state.SetIterationTime(5 * kRequests / std::max(median(ours), 1.0));
  }
  const double t = median(theirs);
  const double o = median(ours);
  state.counters["store_ops_per_s"] = o;
  state.counters["redis_benchmark_ops_per_s"] = t;
  state.counters["ratio"] = t > 0 ? o / t : 0;
  state.SetLabel(command + " vs redis-benchmark -c " + std::to_string(clients) + " -P 16");
}

void BM_PipelinedSet(benchmark::State& state) { report_throughput(state, true); }
void BM_PipelinedGet(benchmark::State& state) { report_throughput(state, false); }

BENCHMARK(BM_PipelinedSet)->Arg(1)->Arg(50)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelinedGet)->Arg(1)->Arg(50)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Latencies of `rounds` changes, each from the SET of another connection to the delivery.
asio::awaitable<void> measure_watcher(std::string url, int rounds, std::vector<double>* micros) {
  auto store = co_await ParameterStore::from_url(url);
  auto other = co_await ParameterStore::from_url(url);
  if (!store || !other) co_return;
  auto data = co_await store->start_watching();
  if (!data) co_return;
  vardel::async::TaskGroup loop(co_await asio::this_coro::executor);
  loop.spawn(store->run_watchers(std::move(*data), lookup_parameter), "run_watchers");
  co_await other->set(params::WEIGHT_EMA, 0.0f);
  auto watch = store->get_watch(params::WEIGHT_EMA);
  if (!watch) co_return;
  co_await watch->recv_ignore_lagged();  // the current value
  for (int i = 1; i <= rounds; ++i) {
    const auto start = Clock::now();
    co_await other->set(params::WEIGHT_EMA, static_cast<float>(i));
    for (;;) {
      auto got = co_await watch->recv_ignore_lagged();
      if (!got || *got == static_cast<float>(i)) break;
    }
    micros->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  store->client().close();
  co_await loop.wait();
}

void BM_WatcherLatency(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    asio::io_context io(1);
    vardel::testing::run_async(io, measure_watcher(redis().url(), 2000, &micros), std::chrono::minutes(2));
    double total = 0;
    for (double m : micros) total += m;
    state.SetIterationTime(total / 1e6);
  }
  if (micros.empty()) {
    state.SkipWithError("no deliveries");
    return;
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["median_us"] = at(0.5);
  state.counters["p90_us"] = at(0.9);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
  state.SetLabel("SET on another connection -> watcher delivery");
}

BENCHMARK(BM_WatcherLatency)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- side by side with hiredis ------------------------------------------------------------------

constexpr int kPeerRequests = 100'000;
constexpr int kPeerRounds = 9;

std::string unix_url() { return "unix://" + redis().socket_path().string(); }

// Requests per second of hiredis' blocking API keeping `depth` requests in flight: append `depth`
// commands, read `depth` replies, again.
double hiredis_pipelined_rps(const char* command, int depth) {
  redisContext* ctx = redisConnectUnix(redis().socket_path().c_str());
  if (ctx == nullptr || ctx->err) {
    if (ctx) redisFree(ctx);
    return 0;
  }
  const auto start = Clock::now();
  for (int done = 0; done < kPeerRequests; done += depth) {
    for (int i = 0; i < depth; ++i) redisAppendCommand(ctx, command);
    for (int i = 0; i < depth; ++i) {
      void* reply = nullptr;
      if (redisGetReply(ctx, &reply) != REDIS_OK) {
        redisFree(ctx);
        return 0;
      }
      freeReplyObject(reply);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  redisFree(ctx);
  return kPeerRequests / seconds;
}

// hiredis' asynchronous API driven by an epoll loop of our own through its adapter hooks. Like
// libev's adapter (the one most users pick), interest changes are applied once before each wait, and
// the descriptor is level-triggered.
class HiredisEpoll {
 public:
  explicit HiredisEpoll(redisAsyncContext* ac) : ac_(ac), epfd_(epoll_create1(EPOLL_CLOEXEC)) {
    ac->ev.data = this;
    ac->ev.addRead = [](void* p) { static_cast<HiredisEpoll*>(p)->want_read_ = true; };
    ac->ev.delRead = [](void* p) { static_cast<HiredisEpoll*>(p)->want_read_ = false; };
    ac->ev.addWrite = [](void* p) { static_cast<HiredisEpoll*>(p)->want_write_ = true; };
    ac->ev.delWrite = [](void* p) { static_cast<HiredisEpoll*>(p)->want_write_ = false; };
    ac->ev.cleanup = [](void* p) {
      auto* self = static_cast<HiredisEpoll*>(p);
      self->want_read_ = self->want_write_ = false;
      self->gone_ = true;
    };
  }
  HiredisEpoll(const HiredisEpoll&) = delete;
  HiredisEpoll& operator=(const HiredisEpoll&) = delete;
  ~HiredisEpoll() { ::close(epfd_); }

  // Runs until done(); false when the connection failed or nothing happened for 5 s.
  template <class Done>
  bool run(Done&& done) {
    while (!done()) {
      if (gone_ || ac_->err) return false;
      const std::uint32_t want = (want_read_ ? EPOLLIN : 0u) | (want_write_ ? EPOLLOUT : 0u);
      if (want != registered_) {
        epoll_event ev{};
        ev.events = want;
        if (epoll_ctl(epfd_, added_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, ac_->c.fd, &ev) != 0) return false;
        added_ = true;
        registered_ = want;
      }
      epoll_event events[1];
      if (epoll_wait(epfd_, events, 1, 5000) != 1) return false;
      if (events[0].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) redisAsyncHandleRead(ac_);
      if (!gone_ && (events[0].events & EPOLLOUT)) redisAsyncHandleWrite(ac_);
    }
    return true;
  }

 private:
  redisAsyncContext* ac_;
  int epfd_;
  bool want_read_ = false;
  bool want_write_ = false;
  bool gone_ = false;
  bool added_ = false;
  std::uint32_t registered_ = 0;
};

// Keeps `depth` requests in flight: every reply sends the next request until `total` were sent.
struct AsyncDrive {
  const char* command;
  int total = 0;
  int sent = 0;
  int answered = 0;
  bool failed = false;
  Clock::time_point sent_at;
  std::vector<double>* micros = nullptr;  // round trips, when measured

  void send(redisAsyncContext* ac) {
    ++sent;
    if (micros) sent_at = Clock::now();
    if (redisAsyncCommand(ac, &AsyncDrive::on_reply, this, command) != REDIS_OK) failed = true;
  }
  static void on_reply(redisAsyncContext* ac, void* reply, void* data) {
    auto* self = static_cast<AsyncDrive*>(data);
    if (reply == nullptr) {
      self->failed = true;
      return;
    }
    ++self->answered;
    if (self->micros) {
      self->micros->push_back(std::chrono::duration<double, std::micro>(Clock::now() - self->sent_at).count());
    }
    if (self->sent < self->total) self->send(ac);
  }
};

// Runs `drive` on a fresh asynchronous connection; the seconds it took, or nothing on failure.
std::optional<double> run_hiredis_async(AsyncDrive& drive, int depth) {
  redisAsyncContext* ac = redisAsyncConnectUnix(redis().socket_path().c_str());
  if (ac == nullptr || ac->err) {
    if (ac) redisAsyncFree(ac);
    return std::nullopt;
  }
  std::optional<double> seconds;
  {
    HiredisEpoll loop(ac);
    const auto start = Clock::now();
    for (int i = 0; i < depth && drive.sent < drive.total; ++i) drive.send(ac);
    const bool ok = loop.run([&] { return drive.failed || drive.answered == drive.total; });
    if (ok && !drive.failed) seconds = std::chrono::duration<double>(Clock::now() - start).count();
    redisAsyncFree(ac);  // fails whatever is still pending (nothing, when all went well)
  }
  return seconds;
}

double hiredis_async_rps(const char* command, int depth) {
  AsyncDrive drive{command, kPeerRequests};
  auto seconds = run_hiredis_async(drive, depth);
  return seconds ? kPeerRequests / *seconds : 0;
}

using vardel::parameter_store::resp3::Client;

asio::awaitable<std::optional<Client>> connect_client() {
  auto client = co_await Client::connect(unix_url());
  if (!client) co_return std::nullopt;
  co_return std::move(*client);
}

asio::awaitable<std::optional<ParameterStore>> connect_store() {
  auto store = co_await ParameterStore::from_url(unix_url());
  if (!store) co_return std::nullopt;
  co_return std::move(*store);
}

// The same commands as the peers send, each encoded as a caller would.
asio::awaitable<void> client_loop(Client client, bool write, int count) {
  for (int i = 0; i < count; ++i) {
    if (write) {
      auto reply = co_await client.command("SET", "WEIGHT_EMA", "1234.5");
      benchmark::DoNotOptimize(reply);
    } else {
      auto reply = co_await client.command("GET", "WEIGHT_EMA");
      benchmark::DoNotOptimize(reply);
    }
  }
}

asio::awaitable<void> store_get_loop(ParameterStore store, int count) {
  for (int i = 0; i < count; ++i) {
    auto v = co_await store.get(params::WEIGHT_EMA);
    benchmark::DoNotOptimize(v);
  }
}

// Runs `depth` tasks made by make_task(i, per_task) on one loop and returns the operations per second.
template <class MakeTask>
double run_tasks(asio::io_context& io, int depth, MakeTask&& make_task) {
  const int per_task = kPeerRequests / depth;
  auto done = std::make_shared<int>(0);
  const auto start = Clock::now();
  for (int t = 0; t < depth; ++t) {
    asio::co_spawn(io, make_task(per_task), [done, depth, &io](std::exception_ptr) {
      if (++*done == depth) io.stop();
    });
  }
  io.restart();
  io.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return per_task * depth / seconds;
}

double client_pipelined_rps(bool write, int depth) {
  asio::io_context io(1);
  auto client = vardel::testing::run_async(io, connect_client());
  if (!client || !*client) return 0;
  return run_tasks(io, depth, [&](int count) { return client_loop(**client, write, count); });
}

void seed_weight() {
  asio::io_context io(1);
  auto store = vardel::testing::run_async(io, connect_store());
  if (store && *store) vardel::testing::run_async(io, (*store)->set(params::WEIGHT_EMA, 1234.5f));
}

// Ours, hiredis async and hiredis sync in each round, the order turning from round to round.
struct ThreeWayFigures {
  vardel::bench::RoundFigures against_async;
  std::vector<double> sync;
};

template <class Ours, class Async, class Sync>
ThreeWayFigures three_way_rounds(int rounds, Ours&& ours, Async&& async, Sync&& sync) {
  ThreeWayFigures f;
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0:
          f.against_async.ours.push_back(ours());
          break;
        case 1:
          f.against_async.peer.push_back(async());
          break;
        default:
          f.sync.push_back(sync());
      }
    }
  }
  return f;
}

// Our client against hiredis, the same command at the same depth (ratio: ours / hiredis in requests
// per second, so above 1.0 is ahead): "ratio" against the asynchronous API, "sync_ratio" against
// the blocking one.
void client_against_hiredis(benchmark::State& state, bool write) {
  const int depth = static_cast<int>(state.range(0));
  seed_weight();
  const char* command = write ? "SET WEIGHT_EMA 1234.5" : "GET WEIGHT_EMA";
  for (auto _ : state) {
    auto figures = three_way_rounds(
        kPeerRounds, [&] { return client_pipelined_rps(write, depth); },
        [&] { return hiredis_async_rps(command, depth); }, [&] { return hiredis_pipelined_rps(command, depth); });
    vardel::bench::report_ratio(state, figures.against_async, "ours_per_s", "hiredis_async_per_s");
    std::vector<double> ratios;
    for (std::size_t i = 0; i < figures.sync.size(); ++i) {
      if (figures.sync[i] > 0) ratios.push_back(figures.against_async.ours[i] / figures.sync[i]);
    }
    state.counters["hiredis_sync_per_s"] = vardel::bench::median_of(figures.sync);
    state.counters["sync_ratio"] = vardel::bench::median_of(ratios);
    if (!ratios.empty()) {
      state.counters["sync_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
      state.counters["sync_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    }
  }
  state.SetLabel(std::string(write ? "SET" : "GET") + ", Unix socket, in flight: " + std::to_string(depth));
}

void BM_ClientSetAgainstHiredis(benchmark::State& state) { client_against_hiredis(state, true); }
void BM_ClientGetAgainstHiredis(benchmark::State& state) { client_against_hiredis(state, false); }
BENCHMARK(BM_ClientSetAgainstHiredis)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientGetAgainstHiredis)->Arg(16)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

// The typed store's GET (decoding the float) against the raw client GET under it, 256 in flight.
void BM_StoreGetAgainstClient(benchmark::State& state) {
  constexpr int kDepth = 256;
  seed_weight();
  for (auto _ : state) {
    auto figures = vardel::bench::interleaved_rounds(
        kPeerRounds,
        [&] {
          asio::io_context io(1);
          auto store = vardel::testing::run_async(io, connect_store());
          if (!store || !*store) return 0.0;
          return run_tasks(io, kDepth, [&](int count) { return store_get_loop(**store, count); });
        },
        [&] { return client_pipelined_rps(false, kDepth); });
    vardel::bench::report_ratio(state, figures, "store_per_s", "client_per_s");
  }
  state.SetLabel("typed GET vs raw GET, 256 in flight");
}
BENCHMARK(BM_StoreGetAgainstClient)->Iterations(1)->Unit(benchmark::kMillisecond);

// One GET at a time: round-trip latencies, ours and hiredis', p50 and p99 in microseconds.
asio::awaitable<void> client_round_trips(Client client, int count, std::vector<double>* micros) {
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto reply = co_await client.command("GET", "WEIGHT_EMA");
    benchmark::DoNotOptimize(reply);
    micros->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

void BM_GetRoundTripAgainstHiredis(benchmark::State& state) {
  constexpr int kTrips = 20'000;
  seed_weight();
  std::vector<double> ours, theirs, theirs_async;
  for (auto _ : state) {
    for (int round = 0; round < 4; ++round) {
      {
        asio::io_context io(1);
        auto client = vardel::testing::run_async(io, connect_client());
        if (client && *client) vardel::testing::run_async(io, client_round_trips(**client, kTrips / 4, &ours));
      }
      AsyncDrive drive{"GET WEIGHT_EMA", kTrips / 4};
      drive.micros = &theirs_async;
      run_hiredis_async(drive, 1);
      redisContext* ctx = redisConnectUnix(redis().socket_path().c_str());
      if (ctx == nullptr || ctx->err) break;
      for (int i = 0; i < kTrips / 4; ++i) {
        const auto start = Clock::now();
        void* reply = redisCommand(ctx, "GET WEIGHT_EMA");
        freeReplyObject(reply);
        theirs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      redisFree(ctx);
    }
  }
  state.counters["ours_p50_us"] = percentile(ours, 0.5);
  state.counters["ours_p99_us"] = percentile(ours, 0.99);
  state.counters["hiredis_p50_us"] = percentile(theirs, 0.5);
  state.counters["hiredis_p99_us"] = percentile(theirs, 0.99);
  state.counters["hiredis_async_p50_us"] = percentile(theirs_async, 0.5);
  state.counters["hiredis_async_p99_us"] = percentile(theirs_async, 0.99);
  state.counters["ratio_p50"] = percentile(theirs, 0.5) > 0 ? percentile(ours, 0.5) / percentile(theirs, 0.5) : 0;
  state.counters["async_ratio_p50"] =
      percentile(theirs_async, 0.5) > 0 ? percentile(ours, 0.5) / percentile(theirs_async, 0.5) : 0;
  state.SetLabel("one GET at a time, Unix socket");
}
BENCHMARK(BM_GetRoundTripAgainstHiredis)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
