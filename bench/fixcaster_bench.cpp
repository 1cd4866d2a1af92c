// fixcaster: the memory a full backlog (86,400 points, a day of outage at one point a second) adds,
// measured with mallinfo2 around filling it. Target: under 8 MiB.
//
// For comparison, the same day kept as whole packets (three texts and seven numbers each).
//
// The drainer's pace against the fake cloud API on loopback: the requests in 3 s while every send
// is answered 429, below the backlog's bound and at it (the same count: the waits grow across
// points); and how long a point the service answers 500 holds the newer ones while live points are
// delivered (target: about 20 minutes at the program's durations, measured at a thousandth of them).
//
// A link up 3 s in every minute, at a hundredth of the program's durations, for 100 of its minutes:
// every request that arrives while it is up is answered 200, the others get none (they hang until
// the send's time limit, or their connection is dropped at once), and the live task delivers a point
// every tick while the link is up. The points the drainer dropped (target: none, since the service
// would have taken every one) and the windows in which a backlog point reached the service. Also a
// link up 3 s in every 70: the rhythm of a send that hangs until its limit and a wait of a minute.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "api_client/packets.hpp"
#include "fixcaster/backlog.hpp"
#include "fixcaster/location_broadcast.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/flapping_link.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"

namespace {

using namespace vardel;

double allocated_mib() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

fixcaster::LocationBroadcast signed_in() {
  fixcaster::LocationBroadcast broadcast;
  broadcast.update({.serial = "VC-0042-ABCDEFGH",
                    .token = "tok",
                    .location_enabled = true,
                    .subscription_active = true,
                    .gps_online = true,
                    .latitude = 49.5F,
                    .longitude = -97.25F,
                    .course = 90.0F,
                    .speed = 3.5F,
                    .weight = 1234.5F});
  return broadcast;
}

void BM_FullBacklogMemory(benchmark::State& state) {
  const auto broadcast = signed_in();
  double added = 0;
  for (auto _ : state) {
    const double before = allocated_mib();
    {
      fixcaster::Backlog backlog;
      for (std::size_t i = 0; i < fixcaster::kBacklogCapacity; ++i) backlog.push_back(broadcast.build_point());
      added = allocated_mib() - before;
      benchmark::DoNotOptimize(backlog);
    }
  }
  state.counters["added_mib"] = added;
  state.counters["bytes_per_point"] = added * 1024 * 1024 / static_cast<double>(fixcaster::kBacklogCapacity);
}
BENCHMARK(BM_FullBacklogMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FullBacklogAsWholePackets(benchmark::State& state) {
  const auto broadcast = signed_in();
  double added = 0;
  for (auto _ : state) {
    const double before = allocated_mib();
    {
      std::deque<api_client::LocationPacket> packets;
      for (std::size_t i = 0; i < fixcaster::kBacklogCapacity; ++i) packets.push_back(broadcast.build_packet());
      added = allocated_mib() - before;
      benchmark::DoNotOptimize(packets);
    }
  }
  state.counters["added_mib"] = added;
}
BENCHMARK(BM_FullBacklogAsWholePackets)->Iterations(3)->Unit(benchmark::kMillisecond);

// Turning a kept point back into its packet (once per drained point).
void BM_PointToPacketJson(benchmark::State& state) {
  const auto point = signed_in().build_point();
  for (auto _ : state) benchmark::DoNotOptimize(point.packet().to_json());
}
BENCHMARK(BM_PointToPacketJson);

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardel::testing::ScriptedReply;
constexpr std::string_view kPath = "/api/messaging/location";

// The drainer over `backlog`, and the live task's part played by the caller: both cancelled and
// run to their end when the run goes.
class DrainRun {
 public:
  DrainRun(asio::io_context& io, const std::string& url, std::shared_ptr<fixcaster::Backlog> backlog,
           fixcaster::BroadcastTimes times)
      : io_(io), client_(url) {
    drain_ = vardel::testing::spawn(
        io, fixcaster::run_backlog_drain(client_, {std::move(backlog), wake_.second, token_.second}, times),
        stop_drain_.slot());
  }
  ~DrainRun() {
    if (live_ && !live_->finished) stop_live_.emit(asio::cancellation_type::terminal);
    if (!drain_->finished) stop_drain_.emit(asio::cancellation_type::terminal);
    vardel::testing::run_until(
        io_, [&] { return drain_->finished && (!live_ || live_->finished); }, 10s);
  }
  DrainRun(const DrainRun&) = delete;
  DrainRun& operator=(const DrainRun&) = delete;

  // A live delivery: the wake-up signal.
  void delivered() { wake_.first.send(fixcaster::Wake{}); }
  void live(asio::awaitable<void> task) { live_ = vardel::testing::spawn(io_, std::move(task), stop_live_.slot()); }
  api_client::CloudClient& client() { return client_; }

 private:
  asio::io_context& io_;
  api_client::CloudClient client_;
  std::pair<async::WatchSender<fixcaster::Wake>, async::WatchReceiver<fixcaster::Wake>> wake_ =
      async::make_watch<fixcaster::Wake>(fixcaster::Wake{});
  std::pair<async::WatchSender<std::string>, async::WatchReceiver<std::string>> token_ =
      async::make_watch<std::string>("tok");
  std::shared_ptr<vardel::testing::Outcome<fixcaster::BroadcastResult>> drain_;
  std::shared_ptr<vardel::testing::Outcome<void>> live_;
  asio::cancellation_signal stop_drain_;
  asio::cancellation_signal stop_live_;
};

// The live task during the outage: a point a tick, sent, and on no answer added to the backlog.
asio::awaitable<void> live_outage(api_client::CloudClient client, std::shared_ptr<fixcaster::Backlog> backlog,
                                  std::chrono::milliseconds tick) {
  const auto broadcast = signed_in();
  for (;;) {
    co_await vardel::testing::sleep_for(tick);
    auto point = broadcast.build_point();
    auto answer = co_await client.broadcast_location("tok", point.packet());
    if (!answer || fixcaster::classify(answer->status) == fixcaster::AnswerKind::NoAnswer)
      backlog->push_back(std::move(point));
  }
}

// Every send answered 429, the first wait 20 ms: the requests in the 3 s after the drainer was
// woken, all of them and the drainer's alone. Arguments: the points held, 100 (below the bound) or
// 86,400 (at it: each tick of the live task drops the oldest point); the live task's tick in ms,
// 1000 (the program's) or 20 (everything at a fiftieth of the program's durations, the ceiling 6 s).
void BM_DrainRequestsIn3sAllAnswered429(benchmark::State& state) {
  vardel::testing::FakeHttpPeer cloud;
  cloud.route("POST", std::string(kPath), ScriptedReply::with(429));
  const auto held = static_cast<std::size_t>(state.range(0));
  const std::chrono::milliseconds tick(state.range(1));
  const fixcaster::BroadcastTimes times{.retry = {.first = 20ms, .ceiling = tick == 1s ? 300s : 6s}};
  std::size_t requests = 0;
  std::size_t drained = 0;
  for (auto _ : state) {
    const std::size_t before = cloud.requests_for("POST", kPath).size();
    asio::io_context io{1};
    auto backlog = std::make_shared<fixcaster::Backlog>();
    const auto held_serial = std::make_shared<const std::string>("HELD");
    const auto broadcast = signed_in();
    for (std::size_t i = 0; i < held; ++i) {
      auto point = broadcast.build_point();
      point.serial = held_serial;
      backlog->push_back(std::move(point));
    }
    {
      DrainRun run(io, cloud.url(), backlog, times);
      run.live(live_outage(run.client(), backlog, tick));
      run.delivered();
      vardel::testing::run_until(
          io, [] { return false; }, 3s);
    }
    const auto all = cloud.requests_for("POST", kPath);
    requests = all.size() - before;
    drained = 0;
    for (std::size_t i = before; i < all.size(); ++i)
      if (all[i].body.find(R"("serial":"HELD")") != std::string::npos) ++drained;
  }
  state.counters["requests_in_3s"] = static_cast<double>(requests);
  state.counters["drainer_requests_in_3s"] = static_cast<double>(drained);
}
BENCHMARK(BM_DrainRequestsIn3sAllAnswered429)
    ->Args({100, 1000})
    ->Args({86'400, 1000})
    ->Args({100, 20})
    ->Args({86'400, 20})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A point answered 500 every time while live points are delivered (one a second), everything at a
// thousandth of the program's durations (first wait 1 ms, ceiling 300 ms, point ceiling 60 ms): the
// time from its first send to the first send of the next point, in seconds at the program's
// durations (the milliseconds measured).
void BM_RefusedPointHoldsTheNewerOnes(benchmark::State& state) {
  double held_for = 0;
  for (auto _ : state) {
    vardel::testing::FakeHttpPeer cloud;
    for (std::uint32_t i = 0; i <= fixcaster::kPointFailureLimit; ++i)
      cloud.push_route("POST", std::string(kPath), ScriptedReply::with(500));
    cloud.route("POST", std::string(kPath), ScriptedReply::with(200));
    asio::io_context io{1};
    auto backlog = std::make_shared<fixcaster::Backlog>();
    const auto broadcast = signed_in();
    for (int i = 0; i < 2; ++i) backlog->push_back(broadcast.build_point());
    {
      DrainRun run(io, cloud.url(), backlog,
                   {.retry = {.first = 1ms, .ceiling = 300ms}, .point_ceiling = 60ms, .send_limit = 10s});
      auto deliveries = [](DrainRun& r) -> asio::awaitable<void> {
        for (;;) {
          r.delivered();
          co_await vardel::testing::sleep_for(1ms);
        }
      };
      run.live(deliveries(run));
      vardel::testing::run_until(
          io, [&] { return cloud.requests_for("POST", kPath).size() >= fixcaster::kPointFailureLimit + 2; }, 60s);
    }
    const auto requests = cloud.requests_for("POST", kPath);
    if (requests.size() < fixcaster::kPointFailureLimit + 2) {
      state.SkipWithError("the point was not dropped within 60 s");
      return;
    }
    held_for = std::chrono::duration<double, std::milli>(requests[fixcaster::kPointFailureLimit + 1].received -
                                                         requests[0].received)
                   .count();
  }
  state.counters["held_s_at_program_durations"] = held_for;
}
BENCHMARK(BM_RefusedPointHoldsTheNewerOnes)->Iterations(1)->Unit(benchmark::kSecond);

// The live task's deliveries on a flapping link: one a tick while the link is up.
asio::awaitable<void> live_while_up(DrainRun& run, const vardel::testing::FlappingLink& link,
                                    std::chrono::milliseconds tick) {
  for (;;) {
    co_await vardel::testing::sleep_for(tick);
    if (link.up()) run.delivered();
  }
}

// Arguments: 0 for a link whose requests hang while it is down, 1 for one that drops them at once;
// the link's period in seconds at the program's durations.
void BM_FlappingLinkDrops(benchmark::State& state) {
  static constexpr int kScale = 100;
  constexpr std::size_t kMinutes = 100;
  const auto scaled = [](std::chrono::milliseconds d) { return d / kScale; };
  const fixcaster::BroadcastTimes program;
  const fixcaster::BroadcastTimes times{
      .tick = scaled(program.tick),
      .retry = {.first = scaled(program.retry.first), .ceiling = scaled(program.retry.ceiling)},
      .point_ceiling = scaled(program.point_ceiling),
      .send_limit = scaled(program.send_limit)};
  const vardel::testing::FlappingLink::Schedule minute{.period = scaled(std::chrono::seconds(state.range(1))),
                                                       .up = scaled(3s)};
  std::size_t dropped = 0;
  std::size_t used = 0;
  std::size_t windows = 0;
  for (auto _ : state) {
    vardel::testing::LogCapture logs(vardel::log::Level::Warn);
    vardel::testing::FakeHttpPeer cloud;
    asio::io_context io{1};
    auto backlog = std::make_shared<fixcaster::Backlog>();
    const auto broadcast = signed_in();
    for (std::size_t i = 0; i < 10'000; ++i) backlog->push_back(broadcast.build_point());
    std::vector<vardel::testing::FlappingLink::Window> opened;
    {
      vardel::testing::FlappingLink link(cloud, "POST", std::string(kPath), minute, ScriptedReply::with(200),
                                         state.range(0) == 0 ? ScriptedReply::hang() : ScriptedReply::drop());
      {
        DrainRun run(io, cloud.url(), backlog, times);
        run.live(live_while_up(run, link, times.tick));
        vardel::testing::run_for(io, kMinutes * minute.period);
      }
      opened = link.windows();
    }
    dropped = 0;
    for (const auto& [level, message] : logs.lines_for(fixcaster::kBroadcastTarget))
      if (level == vardel::log::Level::Warn && message.starts_with("Backlog point of ")) ++dropped;
    const auto requests = cloud.requests_for("POST", kPath);
    windows = opened.size();
    used = 0;
    for (const auto& w : opened) {
      if (!w.close) continue;
      for (const auto& r : requests) {
        if (r.received >= w.open && r.received < *w.close) {
          ++used;
          break;
        }
      }
    }
  }
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["windows_used"] = static_cast<double>(used);
}
BENCHMARK(BM_FlappingLinkDrops)->Args({0, 60})->Args({1, 60})->Args({0, 70})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
