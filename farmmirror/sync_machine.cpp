/*
 * Turns a delivered status or an expired watchdog into a plan for the caller to carry out.
 * on_delivery counts failures and records the status it was given. on_expiry reads that record to
 * choose between marking a quiet sync Unknown and reporting a status that still stands.
 */
#include "farmmirror/sync_machine.hpp"

#include <limits>

namespace vardel::farmmirror {

bool in_progress(SyncStatus status) noexcept {
  switch (status) {
    case SyncStatus::Requested:
    case SyncStatus::Queued:
    case SyncStatus::Syncing:
    case SyncStatus::Pending:
      return true;
    default:
      return false;
  }
}

DeliveryPlan SyncMachine::on_delivery(SyncStatus status) noexcept {
  DeliveryPlan plan;
  switch (status) {
    case SyncStatus::NeverSynced:
    case SyncStatus::Success:
    case SyncStatus::Cancelled:
      plan.watchdog = WatchdogStep::Disarm;
      break;
    case SyncStatus::Requested:
    case SyncStatus::Queued:
    case SyncStatus::Syncing:
    case SyncStatus::Pending:
      plan.watchdog = WatchdogStep::Arm;
      break;
    case SyncStatus::Failed:
    case SyncStatus::Partial:
      // Saturates rather than wrapping back into the retry range after 2^32 failures.
      if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
      // With kRetryLimit at 3, the first two failures trigger retries 1 and 2; the third and later
      // ones send no request.
      if (failures_ >= kRetryLimit) {
        plan.retries_exhausted = true;  // a deadline armed earlier still runs out
      } else {
        plan.request = SyncRequest::TriggerSync;
        plan.retry = failures_;
        plan.watchdog = WatchdogStep::Arm;
      }
      break;
    case SyncStatus::Unknown:
      plan.request = SyncRequest::RequestStatus;
      plan.watchdog = WatchdogStep::Arm;
      break;
  }
  last_ = status;
  return plan;
}

ExpiryPlan SyncMachine::on_expiry() const noexcept {
  // No notification here: the Unknown comes back through on_delivery, which asks the service for
  // the status.
  if (in_progress(last_)) return {.write = SyncStatus::Unknown, .notify = false};
  return {.write = last_, .notify = true};
}

}  // namespace vardel::farmmirror
