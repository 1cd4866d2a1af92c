// The logging core's costs on the calling thread, next to spdlog (linked here only, as the peer):
//  - a filtered-out TRACE (the SPI thread's per-exchange line): only the level check runs;
//  - an accepted INFO line written to a file through the writer thread (a plain site saying a new
//    text each time: the site's memory and bucket are refilled every 1000 lines, as a real site's
//    are by time), against spdlog's async logger on a file sink with the same queue length, in
//    interleaved rounds (ratio = ours / spdlog, per line);
//  - a line its site said a moment ago, counted instead of written (its formatting, a hash and one
//    uncontended lock), against spdlog writing it;
//  - lines kept when three threads flood one output past its queue: ours never drops a line while
//    its queue has room, where spdlog's non-blocking policy overwrites the oldest.
// Goals: the accepted INFO line at most 1.0x spdlog's cost, the counted one less, with no line
// dropped below the queue limit.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "bench/peer_ratio.hpp"
#include "reloadable_log/core.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace vardel::reloadable_log;
using Clock = std::chrono::steady_clock;

// A program's usual outputs: main.log (a real file) and can.log under the base filter, with standard
// output in service mode (so the benchmark's own output stays readable).
class Outputs {
 public:
  Outputs() {
    main_ = *Writer::start("main.log", *LogFile::open(dir_ / "main.log"));
    can_ = *Writer::start("can.log", *LogFile::open(dir_ / "can.log"));
    console_ = *Writer::start("stdout", *LogFile::open("/dev/null"));
    std::vector<OutputSpec> outputs;
    outputs.push_back({.accept = OutputSpec::Accept::Prefixed, .json = true, .writer = can_, .extra_name = "can"});
    outputs.push_back({.accept = OutputSpec::Accept::Reloadable, .writer = main_});
    outputs.push_back({.accept = OutputSpec::Accept::Fixed,
                       .layout = TextLayout::Service,
                       .writer = console_,
                       .fixed_filter = std::make_shared<const Filter>(Filter::parse("", LevelFilter::Warn))});
    install_outputs(std::move(outputs), Filter::parse(kBaseDirectives, LevelFilter::Info));
  }
  ~Outputs() {
    uninstall_outputs();
    main_->stop();
    can_->stop();
    console_->stop();
  }
  Writer& main() { return *main_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  vardel::testing::TempDir dir_{"log-bench"};
  std::shared_ptr<Writer> main_, can_, console_;
};

// spdlog set up like main.log: an async logger with one worker thread and a queue as long as ours,
// a file sink, the same line layout (UTC time with microseconds, level, target, source, message).
class SpdlogOutput {
 public:
  explicit SpdlogOutput(const std::filesystem::path& file, spdlog::async_overflow_policy policy) {
    pool_ = std::make_shared<spdlog::details::thread_pool>(kWriterQueueLines, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string());
    logger_ = std::make_shared<spdlog::async_logger>("rigbridge::main_mcu_comm", sink, pool_, policy);
    logger_->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %s:%#: %v", spdlog::pattern_time_type::utc);
    logger_->set_level(spdlog::level::info);
  }
  spdlog::async_logger& logger() { return *logger_; }
  // Waits until the worker has taken every queued line.
  void drain() {
    while (pool_->queue_size() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::size_t overrun() { return pool_->overrun_counter(); }

 private:
  std::shared_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<spdlog::async_logger> logger_;
};

#define BENCH_SPDLOG_INFO(logger, ...) \
  (logger).log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info, __VA_ARGS__)

template <class F>
double ns_per_line(int lines, F&& log_one) {
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) log_one(static_cast<std::uint32_t>(i));
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / lines;
}

}  // namespace

// The SPI thread's per-exchange trace when its target is filtered out: only the level check runs.
static void BM_FilteredOutTrace(benchmark::State& state) {
  Outputs outputs;
  std::uint32_t counter = 0;
  for (auto _ : state) {
    LOG_TRACE("mcu_comm::spi", "exchange {} ack {:#04x}", counter, counter & 0xFF);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_FilteredOutTrace);

// spdlog's filtered-out line, for the same comparison.
static void BM_FilteredOutTraceSpdlog(benchmark::State& state) {
  vardel::testing::TempDir dir{"log-bench"};
  SpdlogOutput spd(dir / "spd.log", spdlog::async_overflow_policy::overrun_oldest);
  std::uint32_t counter = 0;
  for (auto _ : state) {
    spd.logger().log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::trace,
                     "exchange {} ack {:#04x}", counter, counter & 0xFF);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_FilteredOutTraceSpdlog);

// Keeps a site saying new texts within its bucket: every 1000 lines the buckets are full again.
inline void refill_every_thousand(std::uint32_t i) {
  if (i % 1000 == 0) vardel::log::forget_repeated_lines();
}

// An accepted INFO event: formatting on the calling thread, the site's rule and the hand-over to the
// main.log writer.
static void BM_AcceptedInfo(benchmark::State& state) {
  Outputs outputs;
  std::uint32_t counter = 0;
  for (auto _ : state) {
    refill_every_thousand(counter);
    LOG_INFO("rigbridge::main_mcu_comm", "Load cell {} online, weight {:.1} kg", counter, 1234.5);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_AcceptedInfo);

// The same event said a moment ago, counted: formatting, a hash and one lock.
static void BM_CountedInfo(benchmark::State& state) {
  Outputs outputs;
  std::uint32_t counter = 0;
  for (auto _ : state) {
    LOG_INFO("rigbridge::main_mcu_comm", "Load cell {} online, weight {:.1} kg", counter & 1, 1234.5);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_CountedInfo);

// The same line, ours (`write` logs line i) and spdlog's, in interleaved rounds of 100,000 lines
// (below both queue limits; each round starts with both writers idle). Counters in ns per line.
template <typename Write>
void against_spdlog(benchmark::State& state, Write write) {
  constexpr int kLines = 100'000;
  constexpr int kRounds = 15;
  for (auto _ : state) {
    Outputs outputs;
    SpdlogOutput spd(outputs.dir() / "spd.log", spdlog::async_overflow_policy::overrun_oldest);
    const std::uint64_t dropped_before = outputs.main().dropped();
    auto figures = vardel::bench::interleaved_rounds(
        kRounds,
        [&] {
          double ns = ns_per_line(kLines, write);
          outputs.main().flush();
          return ns;
        },
        [&] {
          double ns = ns_per_line(kLines, [&](std::uint32_t i) {
            BENCH_SPDLOG_INFO(spd.logger(), "Load cell {} online, weight {:.1} kg", i, 1234.5);
          });
          spd.drain();
          return ns;
        });
    vardel::bench::report_ratio(state, figures, "ours_ns", "spdlog_ns");
    state.counters["ours_dropped"] = static_cast<double>(outputs.main().dropped() - dropped_before);
    state.counters["spdlog_dropped"] = static_cast<double>(spd.overrun());
  }
}

// A line written every time.
static void BM_AcceptedInfoAgainstSpdlog(benchmark::State& state) {
  against_spdlog(state, [](std::uint32_t i) {
    refill_every_thousand(i);
    LOG_INFO("rigbridge::main_mcu_comm", "Load cell {} online, weight {:.1} kg", i, 1234.5);
  });
}
BENCHMARK(BM_AcceptedInfoAgainstSpdlog)->Iterations(1)->Unit(benchmark::kMillisecond);

// A line its site said a moment ago (counted) against spdlog writing a line of the same form.
static void BM_CountedInfoAgainstSpdlog(benchmark::State& state) {
  against_spdlog(state, [](std::uint32_t i) {
    LOG_INFO("rigbridge::main_mcu_comm", "Load cell {} online, weight {:.1} kg", i & 1, 1234.5);
  });
}
BENCHMARK(BM_CountedInfoAgainstSpdlog)->Iterations(1)->Unit(benchmark::kMillisecond);

// Three threads each log 200,000 lines as fast as they can into one output; counted: the lines that
// reach the file (ours: accepted by the queue; spdlog: logged less overwritten).
static void BM_ThreeProducersLinesKept(benchmark::State& state) {
  constexpr int kThreads = 3;
  constexpr int kLines = 200'000;
  for (auto _ : state) {
    Outputs outputs;
    SpdlogOutput spd(outputs.dir() / "spd.log", spdlog::async_overflow_policy::overrun_oldest);
    auto flood = [&](auto&& log_one) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < kLines; ++i) log_one(static_cast<std::uint32_t>(i));
        });
      }
      for (auto& thread : threads) thread.join();
    };
    const std::uint64_t dropped_before = outputs.main().dropped();
    flood([](std::uint32_t i) {
      VARDEL_LOG_NOW(vardel::log::Level::Info, "rigbridge::main_mcu_comm", "Load cell {} online, weight {:.1} kg",
                     i & 15, 1234.5);
    });
    outputs.main().flush();
    flood([&](std::uint32_t i) {
      BENCH_SPDLOG_INFO(spd.logger(), "Load cell {} online, weight {:.1} kg", i & 15, 1234.5);
    });
    spd.drain();
    const double total = double(kThreads) * kLines;
    state.counters["ours_kept"] = total - static_cast<double>(outputs.main().dropped() - dropped_before);
    state.counters["spdlog_kept"] = total - static_cast<double>(spd.overrun());
  }
}
BENCHMARK(BM_ThreeProducersLinesKept)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
