#pragma once

// run_processor: the weight processor task. Every 125 ms it reads the load-cell weights and the
// weighing settings, runs the processor core (processor_core.hpp) and writes every output; between
// ticks it serves LOADCELLS_ONLINE changes and the tare and calibration requests.
//
// Bad input never ends it: a setting written by others that is missing or does not decode keeps its
// last good value (or the neutral default: 0, empty, density 0) and is warned about once until it reads
// again; its own outputs read back as neutral when missing (an empty Redis). Only a Redis failure ends
// the task, with WeightError::ParameterStoreError.

#include <chrono>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "parameter_store/parameter_store.hpp"
#include "weight/error.hpp"
#include "weight/processor_core.hpp"

namespace vardel::weight {

inline constexpr std::chrono::milliseconds kProcessorInterval{125};

struct ProcessorOptions {
  std::chrono::milliseconds interval = kProcessorInterval;
  MonoNow now;  // the smart filter's clock; empty: the steady clock
};

// Names of the parameters currently warned about (each is warned once until it reads again).
class ReadWarnings {
 public:
  // True the first time `name` is reported since it last read well.
  bool first(std::string_view name) { return names_.emplace(name).second; }
  void clear(std::string_view name) { names_.erase(std::string(name)); }

 private:
  std::set<std::string, std::less<>> names_;
};

using ProcessorResult = std::expected<void, WeightError>;

// Reads every input into the supervisor (three multi-key reads).
boost::asio::awaitable<ProcessorResult> get_local_parameters(WeightProcessorSupervisor* supervisor,
                                                             parameter_store::ParameterStore store,
                                                             ReadWarnings* warnings);
// Writes every output (two single writes, two multi-key writes).
boost::asio::awaitable<ProcessorResult> set_local_parameters(const WeightProcessorSupervisor* supervisor,
                                                             parameter_store::ParameterStore store);

// The task body; owns the supervisor. Ends with success only when DISABLE names run_processor.
boost::asio::awaitable<ProcessorResult> run_processor(WeightProcessorSupervisor supervisor,
                                                      parameter_store::ParameterStore store,
                                                      ProcessorOptions options = {});

}  // namespace vardel::weight
