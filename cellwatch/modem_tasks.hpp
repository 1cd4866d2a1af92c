#pragma once

// The modem work of cellwatch: the status task (connection, address, GPS, identity and signal
// values on fixed periods, the field geofences and their change queues, field-entry reports) and
// the rediscovery loop that runs it while the modem is known and looks for the modem otherwise.
//
// Periods and the first rediscovery pause are parameters so that tests can shorten them; the
// program passes the defaults.

#include <chrono>
#include <expected>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_client/farm_management.hpp"
#include "cellwatch/error.hpp"
#include "cellwatch/geofences.hpp"
#include "modem_control/gps.hpp"
#include "modem_control/modem_data.hpp"
#include "modem_control/network_data.hpp"
#include "parameter_store/parameter_store.hpp"

namespace vardel::cellwatch {

using api_client::FarmManagementClient;
using modem_control::GpsData;
using modem_control::ModemData;
using modem_control::NetworkData;
using parameter_store::ParameterStore;

inline constexpr std::string_view kMainTarget = "cellwatch";

struct ModemTaskPeriods {
  std::chrono::milliseconds network{std::chrono::seconds(30)};
  std::chrono::milliseconds gps{std::chrono::seconds(1)};
  std::chrono::milliseconds identity{std::chrono::seconds(120)};
  std::chrono::milliseconds signal{std::chrono::seconds(5)};
  // Location reports without a fix ("--") for this long set the GPS up once more, and again at most
  // this often while they last: a modem that lost its GPS set-up and kept its index answers "--"
  // too, and would otherwise never report a position again.
  std::chrono::milliseconds gps_setup_without_fix{std::chrono::minutes(10)};
};

// Why the status task ended without an error.
enum class TaskEnd {
  ModemLost,  // the modem index was found empty
  Disabled,   // DISABLE lists run_modem_tasks
};

template <class T>
using Result = std::expected<T, CellwatchError>;

boost::asio::awaitable<Result<TaskEnd>> run_modem_tasks(const ParameterStore& store, ModemData& modem,
                                                        const NetworkData& network, const FarmManagementClient& client,
                                                        ModemTaskPeriods periods = {});

// GPS_LATITUDE, GPS_LONGITUDE (nearest f32), GPS_COURSE, GPS_SPEED, GPS_TIMESTAMP in one MSET.
boost::asio::awaitable<Result<void>> update_ps_gps(const ParameterStore& store, const GpsData& fix);

// All fields from the service (ERROR "Unable to retrieve fields: {}" and an empty table on failure).
boost::asio::awaitable<GeofenceTable> get_all_geofences(const FarmManagementClient& client);
// The fields with these ids (an empty list asks ".../fields/"), inserted into the table.
boost::asio::awaitable<void> update_geofences(const FarmManagementClient& client, std::vector<utils::Uuid> ids,
                                              GeofenceTable& table);
// OBSERVED_CHANGES back to false, then FIELDS_UPDATED (fetched and inserted) before FIELDS_DELETED
// (removed). Queue elements that are no UUID are skipped with a WARN.
boost::asio::awaitable<Result<void>> service_field_changes(const ParameterStore& store,
                                                           const FarmManagementClient& client, GeofenceTable& table);
// At most one geofence-detected report per fix, for a field other than the active one.
boost::asio::awaitable<void> check_field_transitions(const FarmManagementClient& client, const GeofenceTable& table,
                                                     const GpsData& fix, const std::optional<utils::Uuid>& active);

struct WirelessLoggingOptions {
  ModemTaskPeriods periods;
  std::chrono::milliseconds first_pause{100};  // doubled per failed attempt up to six times
};

// Runs until an error. A switched-off status task is not restarted: the loop then waits for ever.
boost::asio::awaitable<Result<void>> run_wireless_logging(const ParameterStore& store, ModemData& modem,
                                                          const NetworkData& network,
                                                          const FarmManagementClient& client,
                                                          WirelessLoggingOptions options = {});

}  // namespace vardel::cellwatch
