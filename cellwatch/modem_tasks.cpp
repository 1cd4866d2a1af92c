#include "cellwatch/modem_tasks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/select.hpp"
#include "async/until_closed.hpp"
#include "disable/disable.hpp"
#include "modem_control/signal_info.hpp"
#include "parameter_store/parameter.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "timing/change_tracker.hpp"
#include "timing/interval_runner.hpp"
#include "text/utf8.hpp"

namespace vardel::cellwatch {

namespace asio = boost::asio;
namespace params = parameter_store::params;
namespace queues = parameter_store::queues;
using parameter_store::ParameterStoreError;
using parameter_store::WatcherHandle;

namespace {

constexpr std::string_view kSwitchName = "run_modem_tasks";

CellwatchError store_error(const ParameterStoreError& error) { return CellwatchError::parameter_store(error); }

// Steady states of the GPS job: no active field (the normal state) and a modem without a fix yet
// (every cold start, every shed) would write a line a second for hours.
log::RepeatedLine& no_active_field_line() {
  static log::RepeatedLine line;
  return line;
}
log::RepeatedLine& no_fix_line() {
  static log::RepeatedLine line;
  return line;
}
// A GPS whose reports carry coordinates that are no position (not a number, infinite, out of range)
// sends them every second.
log::RepeatedLine& bad_position_line() {
  static log::RepeatedLine line;
  return line;
}

#define CELLWATCH_TRY_SET(expr)                                              \
  do {                                                                       \
    auto written_ = co_await (expr);                                         \
    if (!written_) co_return std::unexpected(store_error(written_.error())); \
  } while (false)

asio::awaitable<Result<void>> network_job(const ParameterStore& store, const NetworkData& network) {
  const bool connected = co_await network.get_network_status();
  if (!connected) LOG_WARN_CONDITION(kTasksTarget, "Network Manager: Internet connection not available");
  CELLWATCH_TRY_SET(store.set(params::CELLULAR_CONNECTED, connected));
  auto address = co_await network.get_ip_address();
  CELLWATCH_TRY_SET(store.set(params::IP_ADDRESS, std::move(address)));
  auto dns = co_await network.get_dns_addresses();
  CELLWATCH_TRY_SET(store.set(params::DNS_ADDRESSES, std::move(dns)));
  co_return Result<void>{};
}

// Since when the location reports have had no fix, and how long that may last before the GPS is set
// up again.
struct NoFixSpell {
  std::chrono::milliseconds setup_after;
  std::optional<std::chrono::steady_clock::time_point> since;
};

asio::awaitable<Result<void>> gps_job(const ParameterStore& store, ModemData& modem, const FarmManagementClient& client,
                                      const GeofenceTable& table, utils::ChangeTracker<GpsData>& tracker,
                                      const std::optional<utils::Uuid>& active, NoFixSpell& no_fix) {
  if (!modem.get_gps_activity()) {
    no_fix.since.reset();
    CELLWATCH_TRY_SET(store.set(params::GPS_ONLINE, false));
    LOG_ERROR_CONDITION(kTasksTarget, "GPS logging is inactive. Re-initializing...");
    co_await modem.init_gps();
    co_return Result<void>{};
  }
  auto fix = co_await modem.get_gps_data();
  // The GPS answered, without a position: no fix yet, or coordinates that are none. Its set-up is
  // not at fault, so it is not set up again at every poll; nothing is published.
  const bool answered_without_position =
      !fix &&
      (modem_control::is_no_fix(fix.error()) || fix.error().kind() == modem_control::ModemError::Kind::ParseFloatError);
  if (answered_without_position) {
    if (modem_control::is_no_fix(fix.error())) {
      LOG_WARN_REPEAT(no_fix_line(), kTasksTarget, "No GPS fix yet");
    } else {
      LOG_ERROR_REPEAT(bad_position_line(), kTasksTarget, "Unable to read GPS data: {}", fix.error().display());
    }
    CELLWATCH_TRY_SET(store.set(params::GPS_ONLINE, false));
    // A modem that lost its set-up answers the same way: after a long spell, set it up once more.
    const auto now = std::chrono::steady_clock::now();
    if (!no_fix.since) {
      no_fix.since = now;
    } else if (now - *no_fix.since >= no_fix.setup_after) {
      LOG_WARN(kTasksTarget, "No GPS fix for {} s; setting the GPS up again",
               std::chrono::duration_cast<std::chrono::seconds>(now - *no_fix.since).count());
      co_await modem.init_gps();
      // The next set-up is counted from the end of this one.
      no_fix.since = std::chrono::steady_clock::now();
    }
    co_return Result<void>{};
  }
  no_fix.since.reset();
  if (!fix) {
    LOG_ERROR_CONDITION(kTasksTarget, "Unable to read GPS data: {}", fix.error().display());
    CELLWATCH_TRY_SET(store.set(params::GPS_ONLINE, false));
    modem.reset_gps_activity();
    co_return Result<void>{};
  }
  no_fix_line().normal();
  bad_position_line().normal();
  CELLWATCH_TRY_SET(store.set(params::GPS_ONLINE, true));
  if (!tracker.changed(*fix)) co_return Result<void>{};
  if (auto written = co_await update_ps_gps(store, *fix); !written) co_return written;
  co_await check_field_transitions(client, table, *fix, active);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> identity_job(const ParameterStore& store, ModemData& modem) {
  auto imei = modem.get_modem_imei();
  if (!imei.empty()) {
    CELLWATCH_TRY_SET(store.set(params::MODEM_IMEI, std::move(imei)));
  } else {
    LOG_WARN_CONDITION(kTasksTarget, "IMEI is empty");
    if (co_await modem.get_modem_details()) {
      LOG_DEBUG(kTasksTarget, "IMEI update successful");
    } else {
      LOG_WARN_CONDITION(kTasksTarget, "IMEI update failed, IMEI: {}", modem.details().modem.threegpp.imei);
    }
  }
  auto iccid = co_await modem.get_sim_iccid();
  if (!iccid.empty()) {
    CELLWATCH_TRY_SET(store.set(params::SIM_ICCID, std::move(iccid)));
  } else {
    LOG_WARN_CONDITION(kTasksTarget, "ICCID is empty");
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> signal_job(const ParameterStore& store, ModemData& modem) {
  if (!modem.get_signal_activity()) {
    LOG_ERROR_CONDITION(kTasksTarget, "Signal strength logging is inactive. Re-initializing...");
    co_await modem.init_signal_strength();
    co_return Result<void>{};
  }
  const auto signal = co_await modem.get_signal_strength();
  CELLWATCH_TRY_SET(store.set(std::tuple{params::CELLULAR_RSRP, params::CELLULAR_RSSI, params::CELLULAR_RSRQ,
                                         params::CELLULAR_SNR, params::CELLULAR_SUMMARY},
                              {signal.rsrp, signal.rssi, signal.rsrq, signal.snr,
                               std::string(modem_control::signal_strength_text(signal.strength))}));
  co_return Result<void>{};
}

// A new ACTIVE_FIELD_ID. A text that is no UUID is a value written from outside: it would come back
// at every start, so it unsets the active field instead of ending the program.
void take_active_field(const std::string& text, std::optional<utils::Uuid>& active) {
  auto id = utils::parse_uuid(text);
  if (!id) {
    LOG_WARN(kTasksTarget, "ACTIVE_FIELD_ID {} is no UUID ({}); active field unset", utils::debug_quote(text),
             id.error().display());
    active.reset();
    return;
  }
  active = *id;
  no_active_field_line().normal();
}

// The ids popped from a queue until it is empty (or a pop fails); elements that are no UUID are
// skipped with a WARN.
asio::awaitable<std::vector<utils::Uuid>> pop_ids(const ParameterStore& store,
                                                  parameter_store::QueueParameter<std::string> queue,
                                                  std::string_view what) {
  std::vector<utils::Uuid> ids;
  for (;;) {
    auto text = co_await store.rpop(queue);
    if (!text) break;
    auto id = utils::parse_uuid(*text);
    // The element as popped; quoted when it is no UUID, since it comes from outside.
    LOG_DEBUG(kTasksTarget, "{} field: {}", what, id ? *text : utils::debug_quote(*text));
    if (!id) {
      LOG_WARN(kTasksTarget, "Skipping {} element {}: no UUID ({})", queue.name(), utils::debug_quote(*text),
               id.error().display());
      continue;
    }
    ids.push_back(*id);
  }
  co_return ids;
}

}  // namespace

asio::awaitable<Result<void>> update_ps_gps(const ParameterStore& store, const GpsData& fix) {
  CELLWATCH_TRY_SET(store.set(
      std::tuple{params::GPS_LATITUDE, params::GPS_LONGITUDE, params::GPS_COURSE, params::GPS_SPEED,
                 params::GPS_TIMESTAMP},
      {static_cast<float>(fix.latitude), static_cast<float>(fix.longitude), fix.course, fix.speed, fix.timestamp}));
  co_return Result<void>{};
}

asio::awaitable<GeofenceTable> get_all_geofences(const FarmManagementClient& client) {
  GeofenceTable table;
  auto fields = co_await client.get_all_fields();
  if (!fields) {
    LOG_ERROR_CONDITION(kTasksTarget, "Unable to retrieve fields: {}", fields.error().display());
  } else {
    table.insert_field_geofences(*fields);
  }
  co_return table;
}

asio::awaitable<void> update_geofences(const FarmManagementClient& client, std::vector<utils::Uuid> ids,
                                       GeofenceTable& table) {
  auto fields = co_await client.get_fields_by_ids(std::move(ids));
  if (!fields) {
    LOG_ERROR_CONDITION(kTasksTarget, "Unable to retrieve fields: {}", fields.error().display());
    co_return;
  }
  table.insert_field_geofences(*fields);
}

asio::awaitable<Result<void>> service_field_changes(const ParameterStore& store, const FarmManagementClient& client,
                                                    GeofenceTable& table) {
  CELLWATCH_TRY_SET(store.set(params::OBSERVED_CHANGES, false));
  LOG_DEBUG(kTasksTarget, "Servicing observed field changes...");
  auto updated = co_await pop_ids(store, queues::FIELDS_UPDATED, "Updated");
  co_await update_geofences(client, std::move(updated), table);
  for (const auto& id : co_await pop_ids(store, queues::FIELDS_DELETED, "Deleted")) table.remove(id);
  co_return Result<void>{};
}

asio::awaitable<void> check_field_transitions(const FarmManagementClient& client, const GeofenceTable& table,
                                              const GpsData& fix, const std::optional<utils::Uuid>& active) {
  if (!active) {
    LOG_WARN_REPEAT(no_active_field_line(), kTasksTarget, "Active field ID not set... skipping `check_field_transitions`");
    co_return;
  }
  auto field = table.field_containing(fix.longitude, fix.latitude, *active);
  if (!field) co_return;
  LOG_INFO(kTasksTarget, "detected cart entering new geofence field ({})", api_client::uuid_text(*field));
  auto sent = co_await client.frontend_raise_geofence_detected(*field);
  if (!sent) LOG_ERROR_CONDITION(kTasksTarget, "Unable to notify frontend: {}", sent.error().display());
}

asio::awaitable<Result<TaskEnd>> run_modem_tasks(const ParameterStore& store, ModemData& modem,
                                                 const NetworkData& network, const FarmManagementClient& client,
                                                 ModemTaskPeriods periods) {
  if (disable::returning_early(kSwitchName, kTasksTarget)) co_return TaskEnd::Disabled;

  auto observed_watch = store.get_watch(params::OBSERVED_CHANGES);
  if (!observed_watch) co_return std::unexpected(store_error(observed_watch.error()));
  auto active_watch = store.get_watch(params::ACTIVE_FIELD_ID);
  if (!active_watch) co_return std::unexpected(store_error(active_watch.error()));

  utils::IntervalRunner network_runner(periods.network);
  utils::IntervalRunner gps_runner(periods.gps);
  utils::IntervalRunner identity_runner(periods.identity);
  utils::IntervalRunner signal_runner(periods.signal);
  utils::ChangeTracker<GpsData> tracker;
  NoFixSpell no_fix{periods.gps_setup_without_fix, std::nullopt};

  LOG_INFO(kTasksTarget, "Bypassing gpsd socket creation for Tavik controller");
  GeofenceTable table = co_await get_all_geofences(client);
  std::optional<utils::Uuid> active;

  // The runners come due in the order network, GPS, identity, signal; a job slower than its own
  // period (a GPS query of over a second from a busy modem) does not keep those after it waiting.
  utils::RunnersInTurn runners{&network_runner, &gps_runner, &identity_runner, &signal_runner};

  async::UntilClosed active_source(*active_watch);
  async::UntilClosed observed_source(*observed_watch);
  for (;;) {
    if (modem.get_modem_idx().empty()) {
      LOG_WARN_CONDITION(kTasksTarget, "Modem index invalidated; exiting task loop to re-discover modem");
      co_return TaskEnd::ModemLost;
    }
    auto event =
        co_await async::select(async::SelectPolicy::FixedPriority, active_source, observed_source, runners);
    Result<void> done;
    if (event.index() == 0) {
      take_active_field(std::get<0>(event), active);
    } else if (event.index() == 1) {
      if (std::get<1>(event)) done = co_await service_field_changes(store, client, table);
    } else {
      switch (std::get<2>(event)) {
        case 0:
          done = co_await network_job(store, network);
          break;
        case 1:
          done = co_await gps_job(store, modem, client, table, tracker, active, no_fix);
          break;
        case 2:
          done = co_await identity_job(store, modem);
          break;
        default:
          done = co_await signal_job(store, modem);
          break;
      }
    }
    if (!done) co_return std::unexpected(std::move(done).error());
  }
}

asio::awaitable<Result<void>> run_wireless_logging(const ParameterStore& store, ModemData& modem,
                                                   const NetworkData& network, const FarmManagementClient& client,
                                                   WirelessLoggingOptions options) {
  LOG_INFO(kMainTarget, "[ Initializing Modem Data Logging ]");
  std::uint32_t failures = 0;
  // A modem that stays away (none fitted, or one that never comes up: days) is looked for every
  // 6.4 s once the pause has stopped growing; the attempt's lines follow the repeat rule (the count
  // carries the latest failure count), and the modem found ends them.
  log::RepeatedLine absent;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (!modem.get_modem_idx().empty()) {
      failures = 0;
      absent.normal();
      auto ended = co_await run_modem_tasks(store, modem, network, client, options.periods);
      if (!ended) co_return std::unexpected(std::move(ended).error());
      LOG_WARN_CONDITION(kMainTarget, "Modem tasks exited...");
      CELLWATCH_TRY_SET(store.set(params::CELLULAR_CONNECTED, false));
      if (*ended == TaskEnd::Disabled) {
        // Switched off for this whole run of the program: starting it again would only repeat the
        // same lines in a tight cycle. The other members of the program go on.
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::use_awaitable);
      }
      continue;
    }
    LOG_WARN_REPEAT(absent, kMainTarget, "Valid modem index required to start modem tasks. Reinitializing...");
    LOG_WARN_REPEAT_KEY(absent, "failure count", "", kMainTarget, "Failure Count: {}", failures);
    modem.reset_modem_state();
    if (failures == 0) CELLWATCH_TRY_SET(store.set(params::CELLULAR_CONNECTED, false));
    co_await modem.init_logging();
    timer.expires_after(options.first_pause * (1U << std::min<std::uint32_t>(failures, 6)));
    co_await timer.async_wait(asio::use_awaitable);
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
  }
}

}  // namespace vardel::cellwatch
