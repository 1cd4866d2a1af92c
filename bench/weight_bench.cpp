// The weight processor's pure core: one tick (budget: under 1 µs) and one smart-filter step.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "weight/filters.hpp"
#include "weight/processor_core.hpp"

namespace {

using vardel::weight::MonoClock;
using vardel::weight::ProcessorInputs;
using vardel::weight::SmartFilter;
using vardel::weight::WeightProcessorSupervisor;

// A clock that moves 125 ms per reading pair, so the filter sees a realistic interval.
struct BenchClock {
  MonoClock::time_point now{};
  vardel::weight::MonoNow fn() {
    return [this] {
      now += std::chrono::microseconds(62'500);
      return now;
    };
  }
};

ProcessorInputs four_cells() {
  ProcessorInputs in;
  in.loadcell_count = 4;
  in.loadcells_online = {true, true, true, true};
  in.loadcells_weight = {1012.0f, 990.5f, -1003.0f, 402.25f};
  in.loadcells_reversal = {false, false, true, false};
  in.loadcells_offset = {800.0f, 790.0f, -805.0f, 400.0f};
  in.weight_ema_alpha = 0.1f;
  in.calibration_factor = 1.02f;
  in.overload_threshold_rear = -400.0f;
  in.overload_threshold_front = 4000.0f;
  in.active_crop_density = 721.5f;
  in.loadcell_hitch_position = 3;
  return in;
}

void BM_SmartFilterStep(benchmark::State& state) {
  BenchClock clock;
  SmartFilter filter({}, clock.fn());
  filter.preload(1000.0f);
  float x = 1000.0f;
  for (auto _ : state) {
    x = x > 1100.0f ? 1000.0f : x + 7.0f;
    benchmark::DoNotOptimize(filter.step(x));
  }
}
BENCHMARK(BM_SmartFilterStep);

// Four online cells, nine ticks: the supervisor leaves configuration and the filter is seeded.
bool configure(WeightProcessorSupervisor& sup, SmartFilter& filter, ProcessorInputs& in) {
  in.loadcells_weight_tared = {0.0f, 0.0f, 0.0f, 0.0f};
  sup.apply(in);
  sup.on_loadcells_online(in.loadcells_online);
  for (int i = 0; i < 9; ++i) sup.tick(filter);
  return sup.state_machine.processor_state() == vardel::utils::WeightProcessorState::SmartFilterConfigured;
}

// The tick as the task runs it in the configured state: the read values taken in, the filter
// stepped, the six calculations, the values to write taken out.
void BM_ProcessorTick(benchmark::State& state) {
  BenchClock clock;
  SmartFilter filter({}, clock.fn());
  WeightProcessorSupervisor sup;
  ProcessorInputs in = four_cells();
  if (!configure(sup, filter, in)) {
    state.SkipWithError("not configured");
    return;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    in.loadcells_weight[0] = 1012.0f + static_cast<float>(n++ % 50);
    in.weight_cart = sup.weight_cart;  // what the previous tick wrote
    in.loadcells_weight_tared = sup.loadcells_weight_tared;
    sup.apply(in);
    sup.tick(filter);
    benchmark::DoNotOptimize(sup.outputs());
  }
}
BENCHMARK(BM_ProcessorTick);

// The tick's computation alone (no copies in or out).
void BM_ProcessorTickCore(benchmark::State& state) {
  BenchClock clock;
  SmartFilter filter({}, clock.fn());
  WeightProcessorSupervisor sup;
  ProcessorInputs in = four_cells();
  if (!configure(sup, filter, in)) {
    state.SkipWithError("not configured");
    return;
  }
  for (auto _ : state) {
    sup.tick(filter);
    benchmark::DoNotOptimize(sup.weight_ema);
  }
}
BENCHMARK(BM_ProcessorTickCore);

}  // namespace

BENCHMARK_MAIN();
