#pragma once

// The skeleton shared by the watcher loops of the typed store and the string-keyed store: one
// loop per program that takes new watchers from the registration queue, learns of changes from the
// client's invalidation stream, and keeps at most one update task per watcher running. What a
// watcher is, how keys mark it and how it is re-read are the Policy's. Internal to the two stores.
//
// Policy:
//   void invalidate_keys(std::vector<std::shared_ptr<W>>&, const std::vector<std::string>& keys);
//   void invalidate_all(std::vector<std::shared_ptr<W>>&);
//   bool due(const W&);                                  // needs a read, not updating, not paused
//   void set_updating(W&, bool);
//   asio::awaitable<UpdateOutcome<W>> update(std::shared_ptr<W>);
//   std::optional<async::Clock::time_point> next_retry(const std::vector<std::shared_ptr<W>>&);  // optional
//
// A policy with next_retry holds a watcher whose read failed until its own retry time (due() is
// false meanwhile); the loop wakes at the earliest such time so the held read is started then.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/queue.hpp"
#include "async/select.hpp"
#include "tasks/task_group.hpp"
#include "parameter_store/resp3_client.hpp"
#include "reloadable_log/log.hpp"

namespace vardel::parameter_store::detail {

template <class W>
struct UpdateOutcome {
  std::shared_ptr<W> forget;                // nobody receives its values any more: the loop drops it
  std::shared_ptr<W> failed;                // its read failed: it is not restarted in answer to its own failure
  std::optional<std::string> join_failure;  // the task itself failed unexpectedly
};

template <class W, class Policy>
boost::asio::awaitable<void> run_update(Policy policy, std::shared_ptr<W> watcher,
                                        async::QueueSender<UpdateOutcome<W>> outcomes) {
  UpdateOutcome<W> outcome;
  bool cancelled = false;
  try {
    outcome = co_await policy.update(watcher);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      cancelled = true;  // the loop has ended and cancelled its updates
    } else {
      outcome.join_failure = fmt::format("update task failed: {}", e.what());
    }
  } catch (const std::exception& e) {
    outcome.join_failure = fmt::format("update task failed: {}", e.what());
  }
  if (!cancelled) outcomes.send(std::move(outcome));
}

// Runs until the invalidation stream closes (nullopt) or an update task fails (its text).
template <class W, class Policy>
boost::asio::awaitable<std::optional<std::string>> run_watcher_loop(
    resp3::Client client, resp3::InvalidationReceiver invalidations,
    async::QueueReceiver<std::shared_ptr<W>> registrations, Policy policy, std::string_view target) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::shared_ptr<W>> watchers;
  auto [outcome_sender, outcomes] = async::make_queue<UpdateOutcome<W>>();
  async::TaskGroup updates(executor);  // cancels the updates still running when the loop ends
  bool registrations_open = true;

  for (;;) {
    // Fixed order when several are ready: new watcher, finished update, invalidation.
    bool registration_event = false;
    std::optional<std::shared_ptr<W>> registered;
    std::optional<UpdateOutcome<W>> outcome;
    std::optional<std::expected<resp3::Invalidation, async::RecvError>> invalidation;
    // No retry pending: a deadline far enough away never to matter (it is recomputed every round).
    std::optional<async::Clock::time_point> retry;
    if constexpr (requires { policy.next_retry(watchers); }) retry = policy.next_retry(watchers);
    async::Deadline retry_time(retry.value_or(async::Clock::now() + std::chrono::hours(24)));
    if (registrations_open) {
      auto event = co_await async::select(async::SelectPolicy::FixedPriority, registrations, outcomes, invalidations,
                                          retry_time);
      if (event.index() == 0) {
        registration_event = true;
        registered = std::move(std::get<0>(event));
      } else if (event.index() == 1) {
        outcome = std::move(std::get<1>(event));  // never closed: the loop holds a sender
      } else if (event.index() == 2) {
        invalidation = std::move(std::get<2>(event));
      }
    } else {
      auto event = co_await async::select(async::SelectPolicy::FixedPriority, outcomes, invalidations, retry_time);
      if (event.index() == 0) {
        outcome = std::move(std::get<0>(event));
      } else if (event.index() == 1) {
        invalidation = std::move(std::get<1>(event));
      }
    }

    std::shared_ptr<W> just_failed;
    if (registration_event) {
      if (registered) {
        // A watcher sent again (a resume) keeps its one entry.
        if (std::find(watchers.begin(), watchers.end(), *registered) == watchers.end()) {
          watchers.push_back(std::move(*registered));
        }
      } else {
        // Every sender is gone (start_watching opened a new queue): stop listening, do not spin.
        registrations_open = false;
      }
    } else if (outcome) {
      if (outcome->join_failure) co_return std::move(outcome->join_failure);
      if (outcome->forget) std::erase(watchers, outcome->forget);
      just_failed = std::move(outcome->failed);
    } else if (invalidation) {
      if (*invalidation) {
        if ((*invalidation)->keys.empty()) {
          policy.invalidate_all(watchers);  // the server dropped every key (a flush)
        } else {
          policy.invalidate_keys(watchers, (*invalidation)->keys);
        }
      } else if (invalidation->error().is_lagged()) {
        LOG_WARN(target, "Lagged. Invalidating everything.");
        policy.invalidate_all(watchers);
        invalidations = client.subscribe();  // start again at the newest message
      } else {
        LOG_WARN(target, "Closed. Invalidations watcher stopping.");
        co_return std::nullopt;
      }
    }

    for (auto& w : watchers) {
      if (w == just_failed || !policy.due(*w)) continue;
      policy.set_updating(*w, true);
      updates.spawn(run_update<W, Policy>(policy, w, outcome_sender), "watcher update");
    }
  }
}

// Connects for a store: RESP3 whatever the URL asks, the given notification capacity; logs at INFO.
boost::asio::awaitable<std::expected<resp3::Client, resp3::ClientError>> connect_store_client(
    std::string url, resp3::ClientOptions options, std::string_view target);

// Subscribes to the invalidation stream and turns tracking on (no prefixes, no options, so the
// connection's own writes are reported too). "Client tracking requires RESP3." on a RESP2 connection.
boost::asio::awaitable<std::expected<resp3::InvalidationReceiver, resp3::ClientError>> start_tracking(
    resp3::Client client);

// PING every `interval` (the first after one interval); the first failure is logged at WARN and
// returned.
boost::asio::awaitable<resp3::ClientError> heartbeat(resp3::Client client, std::chrono::milliseconds interval,
                                                     std::string_view target);

}  // namespace vardel::parameter_store::detail
