#pragma once

// Replay of the weight processor's outputs through the detection core, without Redis or HTTP: each
// input line is one pass of the detection task; the output shows what the pass writes and the calls
// it makes to the farm-management service (their JSON bodies), so a recorded cycle can be checked as
// a whole. Times are milliseconds from the start of the recording (monotonic), and the same offset
// from 2026-03-01 12:00:00 UTC (wall clock).
//
// Input, one pass per "at" line ("#" starts a comment):
//   at <ms> settings <block> <change> <reset> <auto 0/1> <end rate> <timeout ms> <gate close 0/1> <residuals>
//   at <ms> truck <id> <truckload> <capacity> <accumulated> <alarm 1> <alarm 2> <alarm 3> <alarm 4>
//   at <ms> gate <positions>
//   at <ms> request <None|LoadStart|LoadEnd|UnloadStart|UnloadEnd>
//   at <ms> sample <filtered weight> <processor state> <confidence code> <cart weight> <rate>
//   at <ms> weighing <tare|calibrate>   a tare or calibration asked of the processor (no pass, no output)
// Lists are comma-separated ("-" is empty); "-" is also an absent alarm or an empty truckload.
//
// Output per pass:
//   <ms> <what> state=<state> change=<delta> unload=<hex> alarms=<four 0/1> duty=<hex>
// then one line per call:   call <unload-start|log-unload|unload-end|alarm> <body>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "weight/detection_core.hpp"

namespace vardel::weight {

class DetectionReplay {
 public:
  DetectionReplay();
  std::expected<void, std::string> feed(std::string_view line, std::string& out);
  std::expected<std::string, std::string> run(std::string_view text);

 private:
  WeightDetectionSupervisor sup_;
  std::optional<utils::WeightProcessorState> previous_state_;
};

}  // namespace vardel::weight
