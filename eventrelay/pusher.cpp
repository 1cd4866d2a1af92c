#include "eventrelay/pusher.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/watch.hpp"
#include "tasks/task_group.hpp"
#include "disable/disable.hpp"
#include "eventrelay/records.hpp"
#include "eventrelay/status_hold.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "timing/change_tracker.hpp"
#include "timing/interval_runner.hpp"
#include "text/utc_text.hpp"

namespace vardel::eventrelay {

namespace params = parameter_store::params;
using Kind = EventrelayError::Kind;
using pusher_client::PusherEvent;

namespace {

EventrelayError pusher_store_error(parameter_store::ParameterStoreError e) {
  return EventrelayError::make<Kind::ParameterStoreError>(std::move(e));
}

// A member's end without error, carried through the task group's first-failure rule so that the
// first member to end stops the others.
struct ConnectionEnded {
  bool worker_ended = false;
  std::string display() const { return "connection ended"; }
};

asio::awaitable<std::expected<void, async::Error>> race_member(asio::awaitable<RelayResult> member,
                                                               bool is_worker_wait) {
  auto result = co_await std::move(member);
  if (!result) co_return std::unexpected(async::Error::from(std::move(result).error()));
  co_return std::unexpected(async::Error::from(ConnectionEnded{is_worker_wait}));
}

}  // namespace

// The lines the channel's peer can make repeat at its own pace: under the repeat rule, quoting only
// the head of what it sent. One set per relay (the program's life), shared by its connections.
struct RelayLines {
  log::RepeatedLine malformed_events;  // keyed by event name
  log::RepeatedLine location_table_full;
  log::RepeatedLine location_too_large;
  log::RepeatedLine held_failures_full;
  log::RepeatedLine sync_request_failures;
};

struct RelayOutbox {
  SyncStatusHold statuses;
  async::WatchSender<std::uint64_t> status_taken;
  std::uint64_t statuses_taken = 0;
  // When the writer of CLOUD_SYNC_STATUS began its latest write (none yet).
  std::optional<async::Clock::time_point> status_write_began;
  // The program is ending: write_held writes what is held, and the paced writers leave it to it.
  bool ending = false;
  // The location table of the latest connection that took a location (each starts with its own).
  std::shared_ptr<const LatestLocations> locations;
  async::WatchSender<std::uint64_t> locations_changed;
  std::uint64_t location_changes = 0;
  std::uint64_t locations_written = 0;  // the changes the last write of the table began with
};

std::shared_ptr<RelayOutbox> make_relay_outbox() {
  return std::make_shared<RelayOutbox>(RelayOutbox{.status_taken = async::make_watch<std::uint64_t>(0).first,
                                                   .locations_changed = async::make_watch<std::uint64_t>(0).first});
}

namespace {

// Puts the location an event carries into the table; false (logged) when it carries none.
bool take_location(LatestLocations& table, const PusherEvent& event, RelayLines& lines) {
  auto record = decode_location(data_text(event.data));
  if (!record) {
    // Cloud data must not end the program (a restart loop at every such event).
    LOG_ERROR_REPEAT_KEY(lines.malformed_events, kLocationEvent, "", kPusherTarget,
                         "Ignoring malformed location-message: {} (data: {})", record.error().to_string(),
                         pusher_client::json_preview(event.data));
    return false;
  }
  const auto left_out = table.put(*record);
  if (!left_out) {
    LOG_WARN_REPEAT_KEY(lines.location_too_large, "", "", kPusherTarget,
                        "Ignoring the location of {}: {} bytes, more than the whole table may hold ({} bytes)",
                        pusher_client::cut_preview(record->serial), location_bytes(*record), kMaxLocationBytes);
    return false;
  }
  if (*left_out > 0) {
    LOG_WARN_REPEAT_KEY(lines.location_table_full, "", "", kPusherTarget,
                        "Location table full ({} machines, {} bytes): the locations updated longest ago are left out",
                        table.size(), table.bytes());
  }
  return true;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<RelayResult> wait_for_worker(pusher_client::WorkerHandle worker, std::shared_ptr<RelayLines>) {
  auto joined = co_await worker.wait();
  if (!joined) co_return std::unexpected(EventrelayError::make<Kind::JoinError>(std::move(joined).error()));
  if (!*joined) {
    LOG_ERROR(kPusherTarget, "Pusher worker exited: {}", joined->error().display());
  } else {
    LOG_ERROR(kPusherTarget, "Pusher worker exited unexpectedly");
  }
  co_return RelayResult{};
}

// The connection attempt; PusherClient cannot be a co_spawn result, so it travels in an optional.
asio::awaitable<std::expected<pusher_client::PusherClient, pusher_client::Error>> connect(
    std::string url, pusher_client::ConnectOptions options) {
  co_return co_await pusher_client::PusherClient::connect(std::move(url), std::move(options));
}

// How one connection ended.
struct ConnectionOutcome {
  std::optional<EventrelayError> error;
  bool worker_ended = false;
};

asio::awaitable<ConnectionOutcome> run_connection(parameter_store::ParameterStore store, api_client::CloudClient cloud,
                                                  std::shared_ptr<SyncWanted> wanted,
                                                  std::shared_ptr<RelayOutbox> outbox,
                                                  pusher_client::PusherClient* client,
                                                  std::shared_ptr<RelayLines> lines) {
  auto locations = client->bind(std::string(kLocationEvent));
  auto statuses = client->bind(std::string(kSyncStatusEvent));
  auto re_syncs = client->bind(std::string(kReSyncEvent));
  auto worker = client->worker_handle();
  if (!worker) co_return ConnectionOutcome{EventrelayError::make<Kind::PusherError>(std::move(worker).error())};

  ConnectionOutcome outcome;
  {
    async::TaskGroup race(co_await asio::this_coro::executor);
    race.spawn(race_member(handle_subscriptions(store, cloud, client), false), "handle_subscriptions");
    race.spawn(race_member(handle_location_message(std::move(locations), outbox, lines), false),
               "handle_location_message");
    race.spawn(race_member(handle_sync_status_message(std::move(statuses), outbox, lines), false),
               "handle_sync_status_message");
    race.spawn(race_member(handle_re_sync_message(store, std::move(re_syncs), wanted, lines), false),
               "handle_re_sync_message");
    race.spawn(race_member(wait_for_worker(*worker, lines), true), "wait_for_worker");
    auto ended = co_await race.wait();
    if (!ended) {
      const async::Error& e = ended.error();
      if (const auto* end = e.get_if<ConnectionEnded>()) {
        outcome.worker_ended = end->worker_ended;
      } else if (const auto* relay = e.get_if<EventrelayError>()) {
        outcome.error = *relay;
      } else {
        outcome.error = EventrelayError::make<Kind::JoinError>(pusher_client::JoinError{false, e.text()});
      }
    }
  }
  // Leaving the connection: the relay holds the worker's handle, so disconnect() alone would leave
  // the worker and its websocket running.
  client->disconnect();
  worker->abort();
  co_return outcome;
}

}  // namespace

namespace {

asio::awaitable<RelayResult> request_syncs(api_client::FarmManagementClient farm,
                                           async::WatchReceiver<std::uint64_t> wanted,
                                           std::shared_ptr<RelayLines> lines, std::chrono::milliseconds pace,
                                           utils::Backoff backoff);
asio::awaitable<RelayResult> write_locations(parameter_store::ParameterStore store, std::shared_ptr<RelayOutbox> outbox,
                                             async::WatchReceiver<std::uint64_t> changed,
                                             std::chrono::milliseconds pace);
asio::awaitable<RelayResult> write_statuses(parameter_store::ParameterStore store, std::shared_ptr<RelayOutbox> outbox,
                                            async::WatchReceiver<std::uint64_t> taken,
                                            std::chrono::milliseconds refresh, std::chrono::milliseconds pace);

// Connects, relays and reconnects for as long as no error ends it.
asio::awaitable<RelayResult> run_connections(parameter_store::ParameterStore store, std::string url,
                                             api_client::CloudClient cloud, std::shared_ptr<SyncWanted> wanted,
                                             std::shared_ptr<RelayOutbox> outbox, std::shared_ptr<RelayLines> lines,
                                             RelayOptions options) {
  utils::ChangeTracker<bool> connection;
  std::uint32_t short_in_row = 0;  // connections the peer ended shorter than options.short_connection
  for (;;) {
    auto connected = co_await connect(url, options.connect);
    if (!connected) {
      if (connection.changed(false)) {
        auto written = co_await store.set(params::PUSHER_CONNECTION, false);
        if (!written) co_return std::unexpected(pusher_store_error(std::move(written).error()));
        LOG_ERROR(kPusherTarget, "Unable to connect to Pusher: {}", connected.error().debug());
      }
      co_await sleep_for(options.retry_delay);
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    auto written = co_await store.set(params::PUSHER_CONNECTION, true);
    if (!written) co_return std::unexpected(pusher_store_error(std::move(written).error()));
    connection.changed(true);

    auto outcome = co_await run_connection(store, cloud, wanted, outbox, &*connected, lines);
    if (outcome.error) co_return std::unexpected(std::move(*outcome.error));
    // A lost connection is followed by a new one at once: the channel replays nothing, so what the
    // cloud sends meanwhile is lost. But a peer that greets and drops every connection would be
    // reconnected in a tight loop: from the second short connection in a row on, the relay waits,
    // longer while they go on; a connection that lasted resets that. A connection the relay left
    // itself (a sign-out) is no fault of the peer's.
    const bool short_lived = std::chrono::steady_clock::now() - started < options.short_connection;
    short_in_row = outcome.worker_ended && short_lived ? short_in_row + 1 : 0;
    if (short_in_row >= 2) co_await sleep_for(options.reconnect_backoff.delay(short_in_row - 1));
  }
}

}  // namespace

asio::awaitable<RelayResult> run_pusher(parameter_store::ParameterStore store, std::string base_url,
                                        std::string app_key, api_client::CloudClient cloud,
                                        api_client::FarmManagementClient farm, RelayOptions options) {
  if (disable::is_disabled("run_pusher")) {
    LOG_WARN(kPusherTarget, "Returning early because run_pusher is disabled.");
    co_return RelayResult{};
  }
  auto lines = std::make_shared<RelayLines>();
  // The wanted sync outlives each connection: a re-sync taken just before the channel was lost is
  // still asked of the farm service.
  auto [sender, on_wanted] = async::make_watch<std::uint64_t>(0);
  auto wanted = std::make_shared<SyncWanted>(SyncWanted{std::move(sender)});
  // So do the writers: what a connection handed them before it ended is written at its pace.
  std::shared_ptr<RelayOutbox> outbox = options.outbox ? options.outbox : make_relay_outbox();
  auto on_status = outbox->status_taken.subscribe();
  auto on_locations = outbox->locations_changed.subscribe();
  const std::string url = fmt::format("{}/{}", base_url, app_key);
  async::TaskGroup relay(co_await asio::this_coro::executor);
  relay.spawn(run_connections(store, url, std::move(cloud), wanted, outbox, lines, options), "run_connections");
  relay.spawn(
      request_syncs(std::move(farm), std::move(on_wanted), lines, options.pace.sync_request, options.sync_backoff),
      "request_syncs");
  relay.spawn(write_statuses(store, outbox, std::move(on_status), options.status_refresh, options.pace.sync_status),
              "write_statuses");
  relay.spawn(write_locations(store, outbox, std::move(on_locations), options.pace.locations), "write_locations");
  auto ended = co_await relay.wait();
  if (!ended) {
    if (const auto* e = ended.error().get_if<EventrelayError>()) co_return std::unexpected(*e);
    co_return std::unexpected(
        EventrelayError::make<Kind::JoinError>(pusher_client::JoinError{false, ended.error().text()}));
  }
  co_return RelayResult{};
}

asio::awaitable<RelayResult> handle_subscriptions(parameter_store::ParameterStore store, api_client::CloudClient cloud,
                                                  const pusher_client::PusherClient* client) {
  if (disable::is_disabled("handle_subscriptions")) {
    LOG_WARN(kPusherTarget, "Returning early because handle_subscriptions is disabled.");
    // The connection lives on without subscriptions; ending here would reconnect in a loop.
    co_await wait_forever();
    co_return RelayResult{};
  }
  auto watch = store.get_watch(std::tuple{params::CLOUD_AUTHORIZATION_TOKEN, params::CLOUD_USER_PROFILE_ID,
                                          params::CLOUD_SUBSCRIPTION_ACTIVE, params::ASSET_SERIAL});
  if (!watch) co_return std::unexpected(pusher_store_error(std::move(watch).error()));

  utils::ChangeTracker<std::string> user_channel;
  utils::ChangeTracker<std::string> asset_channel;
  // The profile whose channels this connection has subscribed: a sign-out or another profile must
  // not keep receiving that user's events.
  std::optional<std::string> subscribed_profile;
  for (;;) {
    auto tuple = co_await watch->recv_ignore_lagged();
    if (!tuple) {
      // The watch is held, so the channel does not close; should it, nothing more will come.
      co_await wait_forever();
      continue;
    }
    auto& [token, profile_id, active, serial] = *tuple;
    const bool valid = !token.empty() && !profile_id.empty() && active;
    if (subscribed_profile && (!valid || profile_id != *subscribed_profile)) {
      LOG_INFO(kPusherTarget, "Sign-in changed; leaving the channels of profile {}",
               utils::debug_quote(*subscribed_profile));
      co_return RelayResult{};
    }
    if (!valid) {
      LOG_WARN(kPusherTarget, "Invalid token, profile ID, or subscription. Waiting for user sign in...");
      continue;
    }
    if (user_channel.changed(profile_id)) {
      auto done = co_await client->subscribe(profile_id, token, cloud);
      if (done) {
        subscribed_profile = profile_id;
      } else {
        LOG_ERROR(kPusherTarget, "Unable to subscribe to channel '{}': {}", profile_id, done.error().display());
        user_channel.reset();
      }
    }
    std::string asset = fmt::format("{}.{}", profile_id, serial);
    if (asset_channel.changed(asset)) {
      auto done = co_await client->subscribe(asset, token, cloud);
      if (done) {
        subscribed_profile = profile_id;
      } else {
        LOG_ERROR(kPusherTarget, "Unable to subscribe to channel '{}' {}", asset, done.error().display());
        asset_channel.reset();
      }
    }
  }
}

namespace {

// Takes the location events into the connection's table as they come, and tells the writer each
// time the table changed (the latest value only: changes it has not written yet fold into its next
// write).
asio::awaitable<RelayResult> take_locations(async::QueueReceiver<PusherEvent> events,
                                            std::shared_ptr<RelayOutbox> outbox, std::shared_ptr<RelayLines> lines) {
  auto table = std::make_shared<LatestLocations>();
  while (auto event = co_await events.receive()) {
    if (!take_location(*table, *event, *lines)) continue;
    outbox->locations = table;
    outbox->locations_changed.send(++outbox->location_changes);
  }
  co_return RelayResult{};  // the worker has gone; its wait ends the connection
}

// Writes ASSET_LOCATIONS when a table changed since the last write, at most once per `pace`, with
// the table as it is then: a fleet's flood costs a few writes of the table a second, not one per
// event (nor one per write's time). It outlives the connections: a table changed just before its
// connection ended is written all the same.
asio::awaitable<RelayResult> write_locations(parameter_store::ParameterStore store, std::shared_ptr<RelayOutbox> outbox,
                                             async::WatchReceiver<std::uint64_t> changed,
                                             std::chrono::milliseconds pace) {
  utils::IntervalRunner pacer(pace);
  pacer.fire_immediately();
  while (co_await changed.changed()) {
    co_await pacer.run();
    if (outbox->ending) {
      co_await wait_forever();  // write_held writes the table
      continue;
    }
    (void)changed.try_changed();  // what came during the wait is in the table already
    const std::shared_ptr<const LatestLocations> table = outbox->locations;
    outbox->locations_written = outbox->location_changes;
    auto written = co_await store.set(params::ASSET_LOCATIONS, table->json());
    if (!written) co_return std::unexpected(pusher_store_error(std::move(written).error()));
  }
  co_return RelayResult{};
}

}  // namespace

asio::awaitable<RelayResult> handle_location_message(async::QueueReceiver<PusherEvent> events,
                                                     std::shared_ptr<RelayOutbox> outbox,
                                                     std::shared_ptr<RelayLines> lines) {
  co_return co_await take_locations(std::move(events), std::move(outbox), std::move(lines));
}

namespace {

// Takes the sync-status events as they come and hands the writer each status.
asio::awaitable<RelayResult> take_statuses(async::QueueReceiver<PusherEvent> events,
                                           std::shared_ptr<RelayOutbox> outbox, std::shared_ptr<RelayLines> lines) {
  while (auto event = co_await events.receive()) {
    auto message = decode_sync_status(data_text(event->data));
    if (!message) {
      LOG_ERROR_REPEAT_KEY(lines->malformed_events, kSyncStatusEvent, "", kPusherTarget,
                           "Ignoring malformed sync-status-message: {} (data: {})", message.error().to_string(),
                           pusher_client::json_preview(event->data));
      continue;
    }
    LOG_INFO(kPusherTarget, "Sync Status: {}", utils::variant_name(message->status));
    if (message->status == utils::SyncStatus::Failed || message->status == utils::SyncStatus::Partial) {
      const std::string_view status = utils::variant_name(message->status);
      LOG_ERROR(kPusherTarget, "Sync finished {} with {} error(s) ({})", status, message->errors,
                utils::utc_text(message->status_date));
    }
    SyncStatusHold& hold = outbox->statuses;
    const std::uint64_t left_out = hold.left_out();
    if (hold.take(*message, event->channel) == SyncStatusHold::Taken::Resent) {
      // One failure of the cloud is one retry of farmmirror's, however often it reaches the cart.
      LOG_DEBUG(kPusherTarget, "Sync status {} of {} taken already (copy on {}): not written again",
                utils::variant_name(message->status), utils::utc_text(message->status_date),
                pusher_client::quoted_preview(event->channel));
      continue;
    }
    if (hold.left_out() != left_out) {
      LOG_WARN_REPEAT_KEY(lines->held_failures_full, "", "", kPusherTarget,
                          "Sync statuses come faster than they are written: the oldest failure held is left out "
                          "({} left out so far)",
                          hold.left_out());
    }
    outbox->status_taken.send(++outbox->statuses_taken);
  }
  co_return RelayResult{};  // the worker has gone; its wait ends the connection
}

// Writes CLOUD_SYNC_STATUS at most once per `pace` whatever the statuses: every write wakes
// farmmirror, which answers an Unknown with a request to the farm service and a Failed with a
// retry, so one alternating two statuses costs one write per `pace`, not one per event. What it
// writes is what the hold keeps (SyncStatusHold): each failure in the order the cloud sent it, the
// newest other status between and after them, the newest always last. A status other than a
// failure equal to the one written last is a repeat, held back until that write is `refresh` old
// and written then if it is still the newest: a peer repeating one status (or alternating two)
// costs one write of it per `refresh`, and a steady status the cloud keeps sending still holds
// farmmirror's watchdog off at most `refresh` late. The writer outlives the connections: what it
// holds when one ends is written all the same.
asio::awaitable<RelayResult> write_statuses(parameter_store::ParameterStore store, std::shared_ptr<RelayOutbox> outbox,
                                            async::WatchReceiver<std::uint64_t> taken,
                                            std::chrono::milliseconds refresh, std::chrono::milliseconds pace) {
  SyncStatusHold& hold = outbox->statuses;
  std::optional<utils::SyncStatus> written;
  async::Clock::time_point written_at{};
  std::optional<async::Clock::time_point> next_slot;  // none before the first write
  for (;;) {
    if (outbox->ending) {
      co_await wait_forever();  // write_held writes what is held, at its own spacing
      continue;
    }
    hold.drop_moot_repeats(written);
    if (hold.empty()) {
      if (!co_await taken.changed()) co_return RelayResult{};
      continue;
    }
    async::Clock::time_point due = next_slot.value_or(async::Clock::time_point{});
    if (hold.front_repeats(written)) due = std::max(due, written_at + refresh);
    if (async::Clock::now() < due) {
      // Wait for the slot, or for a new status that changes what is owed.
      auto woke = co_await async::select(async::SelectPolicy::FixedPriority, async::Deadline(due), taken);
      if (woke.index() == 1 && !std::get<1>(woke)) co_return RelayResult{};
      continue;
    }
    // Out of the hold before the write begins: what comes while it is under way is owed anew.
    const utils::SyncStatus value = hold.pop();
    outbox->status_write_began = async::Clock::now();
    auto done = co_await store.set(params::CLOUD_SYNC_STATUS, value);
    if (!done) co_return std::unexpected(pusher_store_error(std::move(done).error()));
    written = value;
    written_at = async::Clock::now();
    next_slot = written_at + pace;
  }
}

// Takes the re-sync events as they come (the channel's reading never waits for the farm service)
// and tells the requester a sync is wanted. The cart's serial comes from a watch, kept current by
// Redis's invalidations: a flood of re-syncs that name this cart reads nothing.
asio::awaitable<RelayResult> take_re_syncs(parameter_store::ParameterStore store,
                                           async::QueueReceiver<PusherEvent> events,
                                           std::shared_ptr<SyncWanted> wanted, std::shared_ptr<RelayLines> lines) {
  auto watch = store.get_watch(params::ASSET_SERIAL);
  if (!watch) co_return std::unexpected(pusher_store_error(std::move(watch).error()));
  std::optional<std::string> serial;
  while (auto event = co_await events.receive()) {
    auto message = decode_re_sync(data_text(event->data));
    if (!message) {
      LOG_ERROR_REPEAT_KEY(lines->malformed_events, kReSyncEvent, "", kPusherTarget,
                           "Ignoring malformed re-sync-message: {} (data: {})", message.error().to_string(),
                           pusher_client::json_preview(event->data));
      continue;
    }
    if (auto latest = watch->try_recv()) serial = std::move(*latest);
    if (!serial) {
      // Nothing delivered yet: its first read is under way, or the key is absent (then the read
      // fails and ends the relay, as a re-sync cannot be judged without it).
      auto read = co_await store.get(params::ASSET_SERIAL);
      if (!read) co_return std::unexpected(pusher_store_error(std::move(read).error()));
      serial = std::move(*read);
    }
    if (message->triggered_by == *serial) continue;
    LOG_INFO(kPusherTarget, "Re-sync triggered by {}", pusher_client::cut_preview(message->triggered_by));
    wanted->ask();
  }
  co_return RelayResult{};
}

// Asks the farm service for a sync whenever one was wanted since its last request began: one
// request at a time, at most one per `pace` (the re-syncs asked meanwhile fold into the next). The
// farm service is a peer: a request that fails (refused, dropped, no answer within its time limit)
// is logged and asked again after the back-off's pause, for as long as it takes: a wanted sync is
// never dropped, and the line that it went through says so. Its failure never ends the relay.
asio::awaitable<RelayResult> request_syncs(api_client::FarmManagementClient farm,
                                           async::WatchReceiver<std::uint64_t> wanted,
                                           std::shared_ptr<RelayLines> lines, std::chrono::milliseconds pace,
                                           utils::Backoff backoff) {
  utils::IntervalRunner pacer(pace);
  pacer.fire_immediately();
  while (co_await wanted.changed()) {
    for (std::uint32_t failures = 0;;) {
      co_await pacer.run();
      (void)wanted.try_changed();  // every re-sync asked until now is answered by this request
      auto answer = co_await farm.trigger_sync(false);
      if (answer) {
        lines->sync_request_failures.normal();
        if (failures > 0) {
          LOG_INFO(kPusherTarget, "Farm sync request went through after {} failed attempt(s)", failures);
        }
        break;
      }
      ++failures;
      LOG_ERROR_REPEAT_KEY(lines->sync_request_failures, "", answer.error().condition(), kPusherTarget,
                           "Unable to trigger farm sync (asking again until it is answered): {}",
                           answer.error().display());
      co_await sleep_for(backoff.delay(failures));
    }
  }
  co_return RelayResult{};
}

}  // namespace

asio::awaitable<RelayResult> handle_sync_status_message(async::QueueReceiver<PusherEvent> events,
                                                        std::shared_ptr<RelayOutbox> outbox,
                                                        std::shared_ptr<RelayLines> lines) {
  co_return co_await take_statuses(std::move(events), std::move(outbox), std::move(lines));
}

asio::awaitable<RelayResult> handle_re_sync_message(parameter_store::ParameterStore store,
                                                    async::QueueReceiver<PusherEvent> events,
                                                    std::shared_ptr<SyncWanted> wanted,
                                                    std::shared_ptr<RelayLines> lines) {
  co_return co_await take_re_syncs(std::move(store), std::move(events), std::move(wanted), std::move(lines));
}

asio::awaitable<void> write_held(parameter_store::ParameterStore store, std::shared_ptr<RelayOutbox> outbox) {
  outbox->ending = true;
  const auto began = async::Clock::now();
  // No reader waits on the table's every write: it goes at once.
  if (outbox->locations && outbox->locations_written != outbox->location_changes) {
    outbox->locations_written = outbox->location_changes;
    (void)co_await store.set(params::ASSET_LOCATIONS, outbox->locations->json());
  }
  // The statuses in the order the writer would have written them, closer than its pace but apart:
  // a reader of CLOUD_SYNC_STATUS (farmmirror) reads the value after each change it is told of, so
  // two writes back to back would show it the second only, and a held failure would never reach it.
  // Each write comes kHeldStatusGap after the one before (the writer's last included), less when
  // more is held, so that all begin within kHeldStatusesWithin of the stop.
  const auto last_slot = began + kHeldStatusesWithin;
  std::optional<async::Clock::time_point> previous = outbox->status_write_began;
  while (!outbox->statuses.empty()) {
    auto at = async::Clock::now();
    if (previous) {
      const auto room = std::max(last_slot - *previous, async::Clock::duration::zero());
      const auto gap = std::min<async::Clock::duration>(kHeldStatusGap, room / outbox->statuses.size());
      at = std::max(at, *previous + gap);
    }
    if (at > async::Clock::now()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, at);
      co_await timer.async_wait(asio::use_awaitable);
      if (outbox->statuses.empty()) break;
    }
    const utils::SyncStatus value = outbox->statuses.pop();
    previous = async::Clock::now();
    if (!co_await store.set(params::CLOUD_SYNC_STATUS, value)) co_return;
  }
}

}  // namespace vardel::eventrelay
