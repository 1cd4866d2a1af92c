// The strict JSON reader (duplicate keys refused, depth and size budgets) next to nlohmann's own
// parse of the same text into the same tree type, in interleaved rounds: a 1 kB parameter-sized
// document and a 100 kB one (a field list from the farm-management service). Ratio = ours / nlohmann,
// per parse. Goal: at most 1.0.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "bench/peer_ratio.hpp"
#include "utils/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Objects of mixed members (texts, numbers, a nested array), repeated up to about `bytes`.
std::string document(std::size_t bytes) {
  std::string out = "[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"id":"67e55044-10b1-426f-9247-bb680e5fe0{:02x}","name":"Field {}","area":{}.25,"crop":"wheat",)"
        R"("active":{},"points":[[{}.5,-{}.25],[1.5,2.5],[3.5,4.5]],"notes":null}})",
        i % 256, i, i * 3, i % 2 ? "true" : "false", i, i);
  }
  out += ']';
  return out;
}

template <class F>
double ns_per_parse(int count, F&& parse) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) parse();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

void compare(benchmark::State& state, std::size_t bytes, int parses_per_round) {
  const std::string text = document(bytes);
  for (auto _ : state) {
    auto figures = vardel::bench::interleaved_rounds(
        15,
        [&] {
          return ns_per_parse(parses_per_round, [&] {
            auto value = vardel::utils::parse_json(text);
            benchmark::DoNotOptimize(value);
          });
        },
        [&] {
          return ns_per_parse(parses_per_round, [&] {
            auto value = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(value);
          });
        });
    vardel::bench::report_ratio(state, figures, "ours_ns", "nlohmann_ns");
    state.counters["bytes"] = static_cast<double>(text.size());
  }
}

}  // namespace

static void BM_StrictParseAgainstNlohmann1k(benchmark::State& state) { compare(state, 1000, 2000); }
BENCHMARK(BM_StrictParseAgainstNlohmann1k)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_StrictParseAgainstNlohmann100k(benchmark::State& state) { compare(state, 100'000, 40); }
BENCHMARK(BM_StrictParseAgainstNlohmann100k)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
