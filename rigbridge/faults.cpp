/*
 * Keeps the set of active fault names and writes it to ACTIVE_FAULTS when it changes. The rule
 * functions turn parameter values into pairs of name and on/off without touching the set;
 * apply_updates folds the pairs in and reports whether anything moved. active_faults opens its
 * watches, empties the stored list, then waits on the watches and a certificate timer, running the
 * matching rule for each delivery. The set lives in that coroutine alone, so each run starts with
 * no faults.
 */
#include "rigbridge/faults.hpp"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "async/blocking_pool.hpp"
#include "async/select.hpp"
#include "disable/disable.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "system/cert_tools.hpp"
#include "timing/interval_runner.hpp"
#include "weight/drop_on_close.hpp"

namespace vardel::rigbridge::faults {

namespace asio = boost::asio;
namespace params = parameter_store::params;
using parameter_store::ParameterStoreError;
using utils::JoystickType;
using utils::SyncStatus;
using utils::WeightDistribution;

// True only when the set really changed: raising a fault already present or clearing an absent one
// gives false. This result is what keeps repeated deliveries from causing repeated writes.
bool update_fault(FaultSet& faults, std::string_view name, bool active) {
  if (active) return faults.emplace(name).second;
  auto it = faults.find(name);
  if (it == faults.end()) return false;
  faults.erase(it);
  return true;
}

std::vector<std::string> faults_to_redis(const FaultSet& faults) { return {faults.begin(), faults.end()}; }

bool apply_updates(FaultSet& faults, const FaultUpdates& updates) {
  bool changed = false;
  // update_fault stands left of the || so that it runs for every pair. The other way round, the
  // first change would short-circuit the rest and their faults would keep an old state.
  for (const auto& [name, active] : updates) changed = update_fault(faults, name, active) || changed;
  return changed;
}

FaultUpdates sensor_rules(const SensorValues& v) {
  // On an empty list all_of is true and any_of is false, so the harness fault would then rest on
  // the other three errors alone.
  const bool all_gates = std::all_of(v.gate_errors.begin(), v.gate_errors.end(), [](bool e) { return e; });
  const bool any_gate = std::any_of(v.gate_errors.begin(), v.gate_errors.end(), [](bool e) { return e; });
  const bool pro = v.pro;
  // Names are listed with false as well, since a fault is cleared only by an explicit false.
  // Without `pro` all of them are false, which clears the whole group. The harness fault comes on
  // top of the single ones: one bad gate gives GATE_SENSOR but not SENSOR_HARNESS.
  return {
      {"SENSOR_HARNESS", pro && v.fold_error && v.pivot_error && v.spout_rotation_error && all_gates},
      {"FOLD_SENSOR", pro && v.fold_error},
      {"PIVOT_SENSOR", pro && v.pivot_error},
      {"SPOUT_ROTATION_SENSOR", pro && v.spout_rotation_error},
      {"GATE_SENSOR", pro && any_gate},
      {"AUTO_CONTROLS", pro && !v.auto_controls_enabled},
      {"FOLD_LIMP", pro && (v.fold_error || v.spout_rotation_error || !v.auto_controls_enabled)},
      {"AUTO_GATE", pro && v.auto_controls_enabled && v.auto_gate_close_for_weight && any_gate},
      {"AUTO_PIVOT", pro && v.auto_controls_enabled && v.auto_pivot_up_before_unfold && v.pivot_error},
  };
}

FaultUpdates loadcell_rules(const std::vector<bool>& online) {
  // One offline cell is enough; an empty list raises nothing and clears the fault.
  return {{"LOADCELL_MALFUNCTION", std::any_of(online.begin(), online.end(), [](bool o) { return !o; })}};
}

FaultUpdates joystick_rules(JoystickType type) {
  return {{"JOYSTICK_PHYSICAL_ACTIVE", type == JoystickType::Physical || type == JoystickType::PhysicalAlternate}};
}

// Comparisons with a value that is not a number are false (IEEE), which clears the fault.
FaultUpdates temperature_rules(float mcu, float mpu, float mpu_threshold, float mcu_threshold) {
  // The limits are inclusive: a reading equal to its threshold already warns.
  return {{"MCU_TEMPERATURE_WARNING", mcu >= mcu_threshold}, {"MPU_TEMPERATURE_WARNING", mpu >= mpu_threshold}};
}

// Inclusive as well, but towards low values: a voltage equal to the threshold raises the fault.
FaultUpdates voltage_rules(float voltage, float threshold) { return {{"SYSTEM_VOLTAGE", voltage <= threshold}}; }

FaultUpdates auto_fold_rules(bool alarm, bool pro) { return {{"AUTO_FOLD_FAILED", alarm && pro}}; }

FaultUpdates fold_position_rules(float position, float unfold_threshold, bool fold_error, bool pro) {
  // Strictly above the threshold, unlike the temperature limits. A fold sensor error clears this
  // fault, because the position comes from a sensor then reported as failing.
  return {{"AUGER_UNFOLDED", position > unfold_threshold && pro && !fold_error}};
}

FaultUpdates cloud_sync_rules(SyncStatus status) {
  return {{"CLOUD_SYNC_ERROR", status == SyncStatus::Failed || status == SyncStatus::Partial}};
}

FaultUpdates test_mode_rules(bool active) { return {{"CONTROLLER_TEST_MODE", active}}; }

FaultUpdates weight_distribution_rules(WeightDistribution distribution) {
  // The distribution holds one value, so at most one of the two is on; moving from front to rear
  // clears the first and raises the second in a single update.
  return {{"OVERLOAD_FRONT", distribution == WeightDistribution::OverloadedFront},
          {"OVERLOAD_BACK", distribution == WeightDistribution::OverloadedRear}};
}

// The result is a list because the caller applies and publishes each step separately. When the
// expiry is unknown only the error step is returned, so TLS_CERTIFICATE_WARN stays as it was.
std::vector<FaultUpdates> certificate_rules(std::optional<std::int64_t> expiry, std::int64_t now) {
  if (!expiry) {
    LOG_WARN_CONDITION(kTarget, "Unable to get TLS certificate expiry");
    return {{{"TLS_CERTIFICATE_ERROR", true}}};
  }
  std::vector<FaultUpdates> steps{{{"TLS_CERTIFICATE_ERROR", utils::get_cert_expiry_error(*expiry, now)}}};
  // Logs "Unable to generate expiry Datetime." itself; the warning then keeps its state.
  auto warning = utils::get_cert_warning_timestamp(expiry);
  if (!warning) return steps;
  steps.push_back({{"TLS_CERTIFICATE_WARN", utils::get_cert_expiry_warning(*warning, *expiry, now)}});
  return steps;
}

asio::awaitable<std::expected<void, ParameterStoreError>> active_faults(std::string cert_folder,
                                                                        parameter_store::ParameterStore store,
                                                                        FaultOptions options) {
  using Result = std::expected<void, ParameterStoreError>;
  // Counts as success, and returns before ACTIVE_FAULTS is touched.
  if (disable::returning_early("active_faults", kTarget)) co_return Result{};

  const std::string cert_path = (std::filesystem::path(cert_folder) / "bundle.crt").string();
  utils::IntervalRunner certificate_interval(
      std::chrono::duration_cast<utils::IntervalRunner::Clock::duration>(options.certificate_interval));
  certificate_interval.enable();
  FaultSet faults;

  // The order must match the structured binding in case 0. Several of these are plain flags, so
  // two swapped entries could still compile and feed the wrong rule.
  auto sensors = store.get_watch(std::tuple{params::FOLD_SENSOR_ERROR, params::PIVOT_SENSOR_ERROR,
                                            params::SPOUT_ROTATION_SENSOR_ERROR, params::GATE_SENSOR_ERROR,
                                            params::AUTO_CONTROLS_ENABLED, params::AUTO_GATE_CLOSE_FOR_WEIGHT,
                                            params::AUTO_PIVOT_UP_BEFORE_UNFOLD, params::PRO});
  if (!sensors) co_return std::unexpected(std::move(sensors.error()));
  auto loadcells = store.get_watch(params::LOADCELLS_ONLINE);
  if (!loadcells) co_return std::unexpected(std::move(loadcells.error()));
  auto joystick = store.get_watch(params::JOYSTICK_TYPE);
  if (!joystick) co_return std::unexpected(std::move(joystick.error()));
  // std::apply passes these by position to temperature_rules: readings as MCU then MPU, thresholds
  // as MPU then MCU. All four are floats there, so a change of order would go unnoticed by the
  // compiler.
  auto temperatures = store.get_watch(std::tuple{params::MCU_TEMPERATURE, params::MPU_TEMPERATURE,
                                                 params::SYS_SENSOR_MPU_TEMPERATURE_WARNING_THRESHOLD,
                                                 params::SYS_SENSOR_MCU_TEMPERATURE_WARNING_THRESHOLD});
  if (!temperatures) co_return std::unexpected(std::move(temperatures.error()));
  auto voltage =
      store.get_watch(std::tuple{params::BATTERY_SUPPLY_VOLTAGE, params::SYS_SENSOR_VOLTAGE_WARNING_THRESHOLD});
  if (!voltage) co_return std::unexpected(std::move(voltage.error()));
  // PRO is part of this watch too, so that one delivery carries every input the rule needs;
  // fold_position repeats PRO and the fold error for the same reason.
  auto auto_fold = store.get_watch(std::tuple{params::AUTO_FOLD_FAILED_ALARM, params::PRO});
  if (!auto_fold) co_return std::unexpected(std::move(auto_fold.error()));
  auto fold_position = store.get_watch(
      std::tuple{params::FOLD_POSITION, params::FOLD_UNFOLD_THRESHOLD, params::FOLD_SENSOR_ERROR, params::PRO});
  if (!fold_position) co_return std::unexpected(std::move(fold_position.error()));
  auto cloud_sync = store.get_watch(params::CLOUD_SYNC_STATUS);
  if (!cloud_sync) co_return std::unexpected(std::move(cloud_sync.error()));
  auto test_mode = store.get_watch(params::MCU_TEST_MODE_ACTIVE);
  if (!test_mode) co_return std::unexpected(std::move(test_mode.error()));
  auto distribution = store.get_watch(params::WEIGHT_DISTRIBUTION);
  if (!distribution) co_return std::unexpected(std::move(distribution.error()));

  // Brings the stored list in line with the empty set. Since only changes are published, faults
  // left by an earlier run would otherwise stay visible until the first change.
  if (auto w = co_await store.set(params::ACTIVE_FAULTS, std::vector<std::string>{}); !w) {
    co_return std::unexpected(std::move(w.error()));
  }

  weight::DropOnClose s1(*sensors);
  weight::DropOnClose s2(*loadcells);
  weight::DropOnClose s3(*joystick);
  weight::DropOnClose s4(*temperatures);
  weight::DropOnClose s5(*voltage);
  weight::DropOnClose s6(*auto_fold);
  weight::DropOnClose s7(*fold_position);
  weight::DropOnClose s8(*cloud_sync);
  weight::DropOnClose s9(*test_mode);
  weight::DropOnClose s10(*distribution);

  // Writes the whole set, not just the difference. It captures `store` and `faults` by reference,
  // so it has to be awaited while this coroutine is alive.
  auto publish = [&]() -> asio::awaitable<Result> {
    co_return co_await store.set(params::ACTIVE_FAULTS, faults_to_redis(faults));
  };

  for (;;) {
    // The case numbers below are the positions in this argument list; adding a source before the
    // timer shifts the index it arrives under.
    auto ready = co_await async::select(async::SelectPolicy::RandomStart, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10,
                                        certificate_interval);
    // Stays empty when a delivery holds no value; apply_updates then returns false and nothing is
    // written.
    FaultUpdates updates;
    switch (ready.index()) {
      case 0:
        if (auto& v = std::get<0>(ready)) {
          auto& [fold, pivot, spout, gates, auto_controls, auto_gate, auto_pivot, pro] = *v;
          updates = sensor_rules({fold, pivot, spout, gates, auto_controls, auto_gate, auto_pivot, pro});
        }
        break;
      case 1:
        if (auto& v = std::get<1>(ready)) updates = loadcell_rules(*v);
        break;
      case 2:
        if (auto& v = std::get<2>(ready)) updates = joystick_rules(*v);
        break;
      case 3:
        if (auto& v = std::get<3>(ready)) updates = std::apply(temperature_rules, *v);
        break;
      case 4:
        if (auto& v = std::get<4>(ready)) updates = std::apply(voltage_rules, *v);
        break;
      case 5:
        if (auto& v = std::get<5>(ready)) updates = std::apply(auto_fold_rules, *v);
        break;
      case 6:
        if (auto& v = std::get<6>(ready)) updates = std::apply(fold_position_rules, *v);
        break;
      case 7:
        if (auto& v = std::get<7>(ready)) updates = cloud_sync_rules(*v);
        break;
      case 8:
        if (auto& v = std::get<8>(ready)) updates = test_mode_rules(*v);
        break;
      case 9:
        if (auto& v = std::get<9>(ready)) updates = weight_distribution_rules(*v);
        break;
      default: {
        // The job is a named local: g++ 12 mishandles a capturing lambda made inside a co_await.
        auto job = [cert_path] { return utils::read_cert_expiry_timestamp(cert_path); };
        // Reading the file on the blocking pool keeps the event loop free. This coroutine still
        // waits here, so watch deliveries are handled only after the certificate check.
        auto expiry = co_await async::run_blocking(std::move(job));
        for (const FaultUpdates& step : certificate_rules(expiry, utils::unix_now_seconds())) {
          // Each step that changes the set is written at once, so one check can cause two writes.
          if (apply_updates(faults, step)) {
            if (auto w = co_await publish(); !w) co_return w;
          }
        }
        // Returns to the select, as the steps are already published and `updates` is empty on this
        // path.
        continue;
      }
    }
    // With a threshold of 12, voltages of 11.9 and then 11.8 cause one write, not two. A failed
    // write ends the task with the store's error.
    if (apply_updates(faults, updates)) {
      if (auto w = co_await publish(); !w) co_return w;
    }
  }
}

}  // namespace vardel::rigbridge::faults
