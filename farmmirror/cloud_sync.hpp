#pragma once

// run_cloud_sync: the supervisor of the farm-data sync. Watches CLOUD_SYNC_STATUS and keeps a
// watchdog: a sync under way that goes quiet for one period is marked Unknown; a failed sync is
// retried (twice in the life of the process); an Unknown status is asked of the farm-management
// service; any other status still standing when the watchdog runs out is written back and reported.
// A request the service fails (a retry, a status request, a report) is logged and the supervisor
// goes on.
// The decisions are SyncMachine's (sync_machine.hpp); this is the loop around it.

#include <chrono>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "api_client/farm_management.hpp"
#include "farmmirror/error.hpp"
#include "parameter_store/parameter_store.hpp"

namespace vardel::farmmirror {

inline constexpr std::string_view kCloudSyncTarget = "farmmirror::cloud_sync";

struct CloudSyncTimes {
  // The watchdog's deadline after arming.
  std::chrono::milliseconds period{30'000};
  // The deadline of a disarmed watchdog (365 days): it still expires then.
  std::chrono::milliseconds disarmed{std::chrono::seconds(31'536'000)};
  // The bound of one notification; the client sets none for it.
  std::chrono::milliseconds notify_limit{30'000};
};

using SyncResult = std::expected<void, FarmmirrorError>;

// Returns without error only when DISABLE lists run_cloud_sync; otherwise runs until Redis fails it.
boost::asio::awaitable<SyncResult> run_cloud_sync(parameter_store::ParameterStore store,
                                                  api_client::FarmManagementClient client, CloudSyncTimes times = {});

}  // namespace vardel::farmmirror
