// fixcaster: the memory a full backlog (86,400 points, a day of outage at one point a second) adds,
// measured with mallinfo2 around filling it. Target: under 8 MiB.
//
// For comparison, the same day kept as whole packets (three texts and seven numbers each).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <deque>
#include <string>

#include "api_client/packets.hpp"
#include "fixcaster/backlog.hpp"
#include "fixcaster/location_broadcast.hpp"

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

}  // namespace

BENCHMARK_MAIN();
