#include "farmmirror/cloud_sync.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/select.hpp"
#include "disable/disable.hpp"
#include "farmmirror/sync_machine.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::farmmirror {

namespace asio = boost::asio;
namespace params = parameter_store::params;
using api_client::ApiError;
using api_client::FarmManagementClient;
using api_client::HttpResponse;
using api_client::RequestError;
using api_client::RequestErrorKind;

namespace {

constexpr std::string_view kNotifyPath = "/api/cloud/sync-status/updated";

// The notification within `limit`. Losing the race cancels the call, which removes its transfer.
asio::awaitable<std::expected<HttpResponse, ApiError>> notify_within(FarmManagementClient client, SyncStatus status,
                                                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (client.notify_sync_status_updated(std::string(utils::variant_name(status)), "") ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    co_return std::unexpected(
        ApiError(RequestError(RequestErrorKind::Timeout, client.base_url() + std::string(kNotifyPath),
                              fmt::format("operation timed out after {} milliseconds", limit.count()))));
  }
  co_return std::get<0>(std::move(outcome));
}

}  // namespace

asio::awaitable<SyncResult> run_cloud_sync(parameter_store::ParameterStore store, FarmManagementClient client,
                                           CloudSyncTimes times) {
  if (disable::is_disabled("run_cloud_sync")) {
    LOG_WARN(kCloudSyncTarget, "Returning early because run_cloud_sync is disabled.");
    co_return SyncResult{};
  }
  SyncMachine machine;
  auto watch = store.get_watch(params::CLOUD_SYNC_STATUS);
  if (!watch) co_return std::unexpected(FarmmirrorError(std::move(watch).error()));
  auto deadline = async::Clock::now() + times.disarmed;
  bool watch_open = true;
  // A service that never moves the status past Unknown brings an expiry and a status request every
  // period for as long as it lasts: their lines follow the repeat rule until another status comes.
  log::RepeatedLine expired_line;
  log::RepeatedLine unknown_line;
  log::RepeatedLine notify_line;
  // A failed request's text quotes how long the connection took: its error's kind is the condition,
  // so that a service down for good is counted, not written with each new figure.
  log::RepeatedLine trigger_failed_line;
  log::RepeatedLine request_failed_line;

  for (;;) {
    std::optional<SyncStatus> delivered;
    if (watch_open) {
      auto ready = co_await async::select(async::SelectPolicy::RandomStart, *watch, async::Deadline(deadline));
      if (ready.index() == 0) {
        auto value = std::get<0>(std::move(ready));
        if (!value) {
          // Not while the handle is held; should it happen, only the watchdog is left to wait for.
          watch_open = false;
          continue;
        }
        delivered = *value;
      }
    } else {
      co_await async::select(async::SelectPolicy::FixedPriority, async::Deadline(deadline));
    }

    if (delivered) {
      if (*delivered != SyncStatus::Unknown) {
        expired_line.normal();
        unknown_line.normal();
      }
      const DeliveryPlan plan = machine.on_delivery(*delivered);
      if (plan.retries_exhausted) LOG_ERROR_CONDITION(kCloudSyncTarget, "Sync failed, max retries exceeded");
      if (plan.request == SyncRequest::TriggerSync) {
        LOG_ERROR_CONDITION(kCloudSyncTarget, "Sync failed ({}), triggering retry", plan.retry);
        auto answer = co_await client.trigger_sync(false);
        if (!answer) {
          LOG_ERROR_REPEAT_KEY(trigger_failed_line, "", answer.error().condition(), kCloudSyncTarget,
                               "failed to trigger sync: {}", answer.error().display());
        }
      } else if (plan.request == SyncRequest::RequestStatus) {
        LOG_WARN_REPEAT(unknown_line, kCloudSyncTarget, "Sync status unknown, requesting from server");
        auto answer = co_await client.request_sync_status();
        if (!answer) {
          LOG_ERROR_REPEAT_KEY(request_failed_line, "", answer.error().condition(), kCloudSyncTarget,
                               "failed to request status: {}", answer.error().display());
        }
      }
      // Armed once the request has completed or failed, so its 30 s do not eat into the period.
      if (plan.watchdog == WatchdogStep::Arm) deadline = async::Clock::now() + times.period;
      if (plan.watchdog == WatchdogStep::Disarm) deadline = async::Clock::now() + times.disarmed;
      continue;
    }

    LOG_WARN_REPEAT(expired_line, kCloudSyncTarget, "cloud sync timeout occurred");
    const ExpiryPlan plan = machine.on_expiry();
    auto written = co_await store.set(params::CLOUD_SYNC_STATUS, plan.write);
    if (!written) co_return std::unexpected(FarmmirrorError(std::move(written).error()));
    if (plan.notify) {
      LOG_DEBUG(kCloudSyncTarget, "Notifying FM API: {}", utils::variant_name(plan.write));
      // The service is a peer: its failure is logged and the supervisor goes on (a status still
      // Unknown brings the next notification one period later).
      auto answer = co_await notify_within(client, plan.write, times.notify_limit);
      if (answer) {
        notify_line.normal();
      } else {
        LOG_ERROR_REPEAT_KEY(notify_line, "", answer.error().condition(), kCloudSyncTarget,
                             "failed to notify sync status: {}", answer.error().display());
      }
    }
    deadline = async::Clock::now() + times.disarmed;
  }
}

}  // namespace vardel::farmmirror
