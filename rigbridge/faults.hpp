#pragma once

// The active-fault set: ten watched groups of parameters and the web server certificate, each
// raising and clearing its own faults by fixed rules, published as ACTIVE_FAULTS whenever the set
// changes.
//
// The rules are pure (a group's values in, (fault name, active) pairs out, in the order they are
// applied), so the table is tested without a store.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "parameter_store/parameter_store.hpp"
#include "domain/enums.hpp"

namespace vardel::rigbridge::faults {

inline constexpr std::string_view kTarget = "rigbridge::faults";

using FaultSet = std::set<std::string, std::less<>>;
using FaultUpdates = std::vector<std::pair<std::string_view, bool>>;

// Adds (active) or removes (not active) the name; true when the set changed.
bool update_fault(FaultSet& faults, std::string_view name, bool active);
// The names, as ACTIVE_FAULTS holds them.
std::vector<std::string> faults_to_redis(const FaultSet& faults);
// update_fault for each pair, all of them, in order; true when any changed the set.
bool apply_updates(FaultSet& faults, const FaultUpdates& updates);

struct SensorValues {
  bool fold_error = false;
  bool pivot_error = false;
  bool spout_rotation_error = false;
  std::vector<bool> gate_errors;
  bool auto_controls_enabled = false;
  bool auto_gate_close_for_weight = false;
  bool auto_pivot_up_before_unfold = false;
  bool pro = false;
};

FaultUpdates sensor_rules(const SensorValues& v);
FaultUpdates loadcell_rules(const std::vector<bool>& online);
FaultUpdates joystick_rules(utils::JoystickType type);
FaultUpdates temperature_rules(float mcu, float mpu, float mpu_threshold, float mcu_threshold);
FaultUpdates voltage_rules(float voltage, float threshold);
FaultUpdates auto_fold_rules(bool alarm, bool pro);
FaultUpdates fold_position_rules(float position, float unfold_threshold, bool fold_error, bool pro);
FaultUpdates cloud_sync_rules(utils::SyncStatus status);
FaultUpdates test_mode_rules(bool active);
FaultUpdates weight_distribution_rules(utils::WeightDistribution distribution);

// The certificate rules for an expiry time (nothing: unreadable or unparsable) at `now` (Unix
// seconds). Logs "Unable to get TLS certificate expiry" for nothing. The result is one or two steps:
// each step is written on its own when it changed the set.
std::vector<FaultUpdates> certificate_rules(std::optional<std::int64_t> expiry, std::int64_t now);

struct FaultOptions {
  // Between two certificate checks (the first one interval after start).
  std::chrono::nanoseconds certificate_interval = std::chrono::seconds(120);
};

// The task. Ends only with the store's error (or at once, with success, when DISABLE names
// active_faults).
boost::asio::awaitable<std::expected<void, parameter_store::ParameterStoreError>> active_faults(
    std::string cert_folder, parameter_store::ParameterStore store, FaultOptions options = {});

}  // namespace vardel::rigbridge::faults
