#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "reloadable_log/core.hpp"
#include "reloadable_log/log.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace vardel::reloadable_log;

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

 private:
  vardel::testing::TempDir dir_{"log-bench"};
  std::shared_ptr<Writer> main_, can_, console_;
};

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

// An accepted INFO event: formatting on the calling thread and the hand-over to the main.log writer.
// A writer that falls behind drops lines; what is measured is the caller's cost.
static void BM_AcceptedInfo(benchmark::State& state) {
  Outputs outputs;
  std::uint32_t counter = 0;
  for (auto _ : state) {
    LOG_INFO("rigbridge::main_mcu_comm", "Load cell {} online, weight {:.1} kg", counter & 15, 1234.5);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_AcceptedInfo);

BENCHMARK_MAIN();
