/*
 * Times building one CAN frame from an extended identifier and eight data bytes; the identifier is
 * made once, outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "domain/can_frame.hpp"

static void BM_CanFrameMake(benchmark::State& state) {
  const auto id = *vardel::utils::CanId::extended(0x18FF0001);
  std::array<std::uint8_t, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    auto frame = vardel::utils::CanFrame::make(id, data);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_CanFrameMake);

BENCHMARK_MAIN();
