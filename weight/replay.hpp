#pragma once

// Replay of recorded load-cell data through the processor core, without Redis: the parameters live in
// an in-memory copy that the ticks read and write as the task does against Redis, and the smart
// filter's clock follows the recording's time stamps. The text it prints per tick holds every value
// the tick writes as the hexadecimal bits of its f32, so two builds (x86_64, aarch64) can be compared
// bit for bit.
//
// Input, one command per line ("#" starts a comment):
//   set <name> <value>      a setting: count, hitch, alpha, factor, cal_cart, cal_scale, rear, front,
//                           density (numbers); reversal (0/1 list), offset (number list)
//   at <ms> start           the task starts: its first read of every parameter
//   at <ms> weights <list>  LOADCELLS_WEIGHT as the load-cell task writes it ("null" for a cell read as
//                           null)
//   at <ms> online <list>   a new LOADCELLS_ONLINE value (0/1 list)
//   at <ms> tare            a tare request
//   at <ms> calibrate       a calibration request (with cal_cart and cal_scale as set)
//   at <ms> tick            one processor tick
// Lists are comma-separated without blanks; "-" is an empty list.
//
// Output, one line per tick:
//   <ms> <state> tared=<hex,...> cart=<hex> axle=<hex> hitch=<hex> ema=<hex> alpha=<hex>[!] vol=<hex>
//   sfw=<hex> noise=<hex> lower=<hex> upper=<hex> conf=<code> rate=<hex> dist=<name>
// ("!" marks an alpha the tick clamped and so writes back.)

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "weight/filters.hpp"
#include "weight/processor_core.hpp"

namespace vardel::weight {

// The bits of an f32 as 8 lower-case hex digits.
std::string f32_hex(float value);
// One tick's writes in the replay's output form.
std::string format_tick(std::int64_t at_ms, const ProcessorOutputs& out);

class ProcessorReplay {
 public:
  ProcessorReplay();
  // The filter's clock refers to this object.
  ProcessorReplay(const ProcessorReplay&) = delete;
  ProcessorReplay& operator=(const ProcessorReplay&) = delete;

  // Runs one input line; the tick lines it produced are appended to `out`. An error names the fault.
  std::expected<void, std::string> feed(std::string_view line, std::string& out);
  // Runs a whole recording.
  std::expected<std::string, std::string> run(std::string_view text);

  const WeightProcessorSupervisor& supervisor() const noexcept { return supervisor_; }
  const ProcessorInputs& stored() const noexcept { return stored_; }

 private:
  MonoClock::time_point now_;
  ProcessorInputs stored_;  // the parameters as Redis would hold them
  WeightProcessorSupervisor supervisor_;
  SmartFilter filter_;
};

}  // namespace vardel::weight
