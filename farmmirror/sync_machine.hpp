#pragma once

// The supervisor's decisions, apart from any I/O: what a delivered CLOUD_SYNC_STATUS and an expired
// watchdog lead to. The loop in cloud_sync.cpp carries the decisions out (requests, logs, writes,
// the watchdog's deadline). Pure, so the whole table is tested without a loop or a server.

#include <cstdint>

#include "domain/enums.hpp"

namespace vardel::farmmirror {

using utils::SyncStatus;

// A retry is sent while the failure count, after counting the new failure, is below this.
inline constexpr std::uint32_t kRetryLimit = 3;

enum class WatchdogStep : std::uint8_t { Unchanged, Arm, Disarm };
enum class SyncRequest : std::uint8_t { None, TriggerSync, RequestStatus };

// What one delivery asks for: the request (sent before the watchdog step), and the log lines.
struct DeliveryPlan {
  SyncRequest request = SyncRequest::None;
  std::uint32_t retry = 0;         // the failure count for "Sync failed ({}), triggering retry"
  bool retries_exhausted = false;  // "Sync failed, max retries exceeded"
  WatchdogStep watchdog = WatchdogStep::Unchanged;
  bool operator==(const DeliveryPlan&) const = default;
};

// What an expired watchdog asks for: write `write` to CLOUD_SYNC_STATUS, then, when `notify`,
// report it to the farm-management service. The watchdog is disarmed afterwards.
struct ExpiryPlan {
  SyncStatus write = SyncStatus::Unknown;
  bool notify = false;
  bool operator==(const ExpiryPlan&) const = default;
};

// Requested, Queued, Syncing, Pending: a sync under way.
bool in_progress(SyncStatus status) noexcept;

class SyncMachine {
 public:
  // Counts failures, remembers the status; the caller acts on the plan. Every delivery is handled in
  // full, also one equal to the last (a Failed written again counts toward the retries, an Unknown
  // written again asks for the status): the writers pace their writes, eventrelay among them.
  DeliveryPlan on_delivery(SyncStatus status) noexcept;
  // Changes nothing: the written status comes back as a delivery.
  ExpiryPlan on_expiry() const noexcept;

  SyncStatus last_status() const noexcept { return last_; }
  std::uint32_t failures() const noexcept { return failures_; }

 private:
  SyncStatus last_ = SyncStatus::Unknown;
  std::uint32_t failures_ = 0;  // never reset: at most two retries in the life of the process
};

}  // namespace vardel::farmmirror
