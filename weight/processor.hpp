#pragma once

// run_processor: the weight processor task. Every 125 ms it reads the load-cell weights and the
// weighing settings, runs the processor core (processor_core.hpp) and writes every output; between
// ticks it serves LOADCELLS_ONLINE changes and the tare and calibration requests.
//
// Bad input never ends it: a setting written by others that is missing or does not decode keeps its
// last good value (or the neutral default: 0, empty, density 0) and is warned about under the repeat
// rule while it stays so (ReadWarnings), and said again when it reads well; its own outputs read back
// as neutral when missing (an empty Redis). Only a Redis failure ends the task, with
// WeightError::ParameterStoreError.

#include <chrono>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "parameter_store/parameter_store.hpp"
#include "reloadable_log/repeat.hpp"
#include "weight/error.hpp"
#include "weight/processor_core.hpp"

namespace vardel::weight {

inline constexpr std::chrono::milliseconds kProcessorInterval{125};

struct ProcessorOptions {
  std::chrono::milliseconds interval = kProcessorInterval;
  MonoNow now;  // the smart filter's clock; empty: the steady clock
};

// What the processor says about inputs written by others that have no usable value. The processor
// goes on with the last good value, so a stale input must not fall silent: its warning at each tick
// is counted by the repeat rule of its site (the first as worded, then a count line a window), and
// when it reads well again that is said at once.
class ReadWarnings {
 public:
  // Each tick that reads `name` without a usable value, with the reason (the decoding failure).
  void unusable(std::string_view name, std::string_view reason);
  // Each tick that reads `name` well.
  void usable(std::string_view name);

 private:
  std::set<std::string, std::less<>> stale_;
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
