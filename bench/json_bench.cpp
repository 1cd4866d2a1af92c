// The strict JSON reader (duplicate keys refused, depth and size budgets) next to nlohmann's own
// parse of the same text into the same tree type, in interleaved rounds: a 1 kB parameter-sized
// document and a 100 kB one (a field list from the farm-management service). Ratio = ours / nlohmann,
// per parse. Goal: at most 1.0.
//
// Then the typed reads of the small stored values the parameter store decodes all day:
// from_json_text<T> against nlohmann's json::parse(text).get<T>(), for a double, a string, an
// enumeration by name and a small record (which still goes through the tree).

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bench/peer_ratio.hpp"
#include "domain/enums.hpp"
#include "formats/json.hpp"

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

// A small record as the store keeps them (an object of a few members).
struct Calibration {
  std::string name;
  double offset = 0;
  double gain = 0;
  bool enabled = false;
};

void from_json(const nlohmann::json& j, Calibration& c) {
  j.at("name").get_to(c.name);
  j.at("offset").get_to(c.offset);
  j.at("gain").get_to(c.gain);
  j.at("enabled").get_to(c.enabled);
}

// Our decoders read with nlohmann's names of the same types.
std::optional<vardel::utils::SyncStatus> sync_status_named(const std::string& name) {
  return vardel::utils::variant_named<vardel::utils::SyncStatus>(name);
}

template <class Ours, class Peer>
void compare_typed(benchmark::State& state, std::string_view text, Ours&& ours, Peer&& peer) {
  constexpr int kReadsPerRound = 200'000;
  for (auto _ : state) {
    auto figures = vardel::bench::interleaved_rounds(
        15, [&] { return ns_per_parse(kReadsPerRound, [&] { benchmark::DoNotOptimize(ours(text)); }); },
        [&] { return ns_per_parse(kReadsPerRound, [&] { benchmark::DoNotOptimize(peer(text)); }); });
    vardel::bench::report_ratio(state, figures, "ours_ns", "nlohmann_ns");
  }
}

}  // namespace

template <>
struct vardel::utils::JsonCodec<Calibration> {
  static std::expected<Calibration, JsonError> read(const Json& v) {
    RecordReader r(v, "Calibration", 4);
    Calibration c;
    r.required("name", c.name);
    r.required("offset", c.offset);
    r.required("gain", c.gain);
    r.required("enabled", c.enabled);
    return r.finish(std::move(c));
  }
};

static void BM_TypedDoubleAgainstNlohmann(benchmark::State& state) {
  compare_typed(
      state, "-12.375", [](std::string_view t) { return *vardel::utils::from_json_text<double>(t); },
      [](std::string_view t) { return nlohmann::json::parse(t).get<double>(); });
}
BENCHMARK(BM_TypedDoubleAgainstNlohmann)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_TypedStringAgainstNlohmann(benchmark::State& state) {
  compare_typed(
      state, R"("67e55044-10b1-426f-9247-bb680e5fe0a8")",
      [](std::string_view t) { return *vardel::utils::from_json_text<std::string>(t); },
      [](std::string_view t) { return nlohmann::json::parse(t).get<std::string>(); });
}
BENCHMARK(BM_TypedStringAgainstNlohmann)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_TypedEnumAgainstNlohmann(benchmark::State& state) {
  compare_typed(
      state, R"("Syncing")",
      [](std::string_view t) { return *vardel::utils::from_json_text<vardel::utils::SyncStatus>(t); },
      [](std::string_view t) { return *sync_status_named(nlohmann::json::parse(t).get<std::string>()); });
}
BENCHMARK(BM_TypedEnumAgainstNlohmann)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_TypedRecordAgainstNlohmann(benchmark::State& state) {
  compare_typed(
      state, R"({"name":"left","offset":-0.25,"gain":1.0125,"enabled":true})",
      [](std::string_view t) { return *vardel::utils::from_json_text<Calibration>(t); },
      [](std::string_view t) { return nlohmann::json::parse(t).get<Calibration>(); });
}
BENCHMARK(BM_TypedRecordAgainstNlohmann)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_StrictParseAgainstNlohmann1k(benchmark::State& state) { compare(state, 1000, 2000); }
BENCHMARK(BM_StrictParseAgainstNlohmann1k)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_StrictParseAgainstNlohmann100k(benchmark::State& state) { compare(state, 100'000, 40); }
BENCHMARK(BM_StrictParseAgainstNlohmann100k)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
