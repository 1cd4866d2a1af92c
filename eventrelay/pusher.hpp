#pragma once

// The relay: keeps a connection to the real-time channel service, records in PUSHER_CONNECTION
// whether it is up, subscribes the signed-in user's two private channels and turns the channel
// events into ASSET_LOCATIONS, CLOUD_SYNC_STATUS and farm-management sync requests.
//
// Each connection runs five members as a race (the first to end, with or without an error, stops
// the others): the subscriptions, the three event handlers and the wait for the client's worker.
// Each event handler takes its events as they come, so the channel's reading never waits for the
// work they start: that work is folded (one running, one pending with the latest input) and paced
// (RelayPace), so a slow Redis or farm service delays it, not the connection, and a peer's flood
// costs a few writes or requests a second, not one per event. A pace delays, it never drops: the
// writers of CLOUD_SYNC_STATUS and ASSET_LOCATIONS belong to the relay, not to a connection, so what
// they hold when a connection ends is written all the same. A wanted farm sync belongs to the
// program, not to a connection: it is asked until the farm service answers (refused, dropped or
// unanswered requests are logged and asked again after growing pauses), never an error of the
// relay. An error (Redis gone, a member that cannot go on) ends the relay; an end without
// error leaves the connection (its worker is cancelled) and connects again at once, or, from the
// second connection in a row that the peer ended within its first seconds, after a growing wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api_client/cloud.hpp"
#include "api_client/farm_management.hpp"
#include "async/queue.hpp"
#include "async/watch.hpp"
#include "eventrelay/error.hpp"
#include "parameter_store/parameter_store.hpp"
#include "pusher_client/pusher_client.hpp"
#include "timing/backoff.hpp"

namespace vardel::eventrelay {

namespace asio = boost::asio;

inline constexpr std::string_view kPusherTarget = "eventrelay::pusher";
inline constexpr std::chrono::milliseconds kRetryDelay{10'000};
// A connection the peer ends sooner than this is short; from the second in a row on, the relay
// waits before it connects again (kRetryDelay, doubling while they go on, up to kReconnectCeiling).
inline constexpr std::chrono::milliseconds kShortConnection{10'000};
inline constexpr std::chrono::milliseconds kReconnectCeiling{60'000};
// A sync status the channel repeats is written again at most this often, and held back until then
// (farmmirror's watchdog, 30 s, and its retries must still see the beat the cloud sent).
inline constexpr std::chrono::milliseconds kSyncStatusRefresh{10'000};

inline constexpr std::string_view kLocationEvent = "location-message";
inline constexpr std::string_view kSyncStatusEvent = "sync-status-message";
inline constexpr std::string_view kReSyncEvent = "re-sync-message";

using RelayResult = std::expected<void, EventrelayError>;

// The pace of the work the channel's events start: each kind is folded (the newest value wins, one
// job running) and runs at most once per its period, so a peer's flood costs a few jobs a second
// whatever its speed. What a pace holds is delayed, never dropped; each Failed or Partial status is
// written in a period of its own, in the order the cloud sent them, before the newest status
// (eventrelay/status_hold.hpp).
struct RelayPace {
  std::chrono::milliseconds sync_status{1'000};  // a write of CLOUD_SYNC_STATUS
  std::chrono::milliseconds locations{500};      // a write of ASSET_LOCATIONS
  std::chrono::milliseconds sync_request{5'000};  // a farm sync request (re-syncs meanwhile fold into the next)
};

// What the connections hand the two writers, which live as long as the relay: a status or a
// location taken just before its connection ends is still written within its pace.
struct RelayOutbox;
std::shared_ptr<RelayOutbox> make_relay_outbox();

struct RelayOptions {
  // After a failed attempt.
  std::chrono::milliseconds retry_delay = kRetryDelay;
  std::chrono::milliseconds short_connection = kShortConnection;
  // The waits from the second short connection in a row on.
  utils::Backoff reconnect_backoff{.first = kRetryDelay, .ceiling = kReconnectCeiling};
  pusher_client::ConnectOptions connect = {};
  std::chrono::milliseconds status_refresh = kSyncStatusRefresh;
  RelayPace pace = {};
  // The pauses after failed farm sync requests: a wanted sync is asked again until it is answered.
  utils::Backoff sync_backoff{.first = std::chrono::milliseconds{1'000}, .ceiling = std::chrono::milliseconds{60'000}};
  // The writers' outbox, when the program writes what they hold as it ends (write_held); else the
  // relay makes its own.
  std::shared_ptr<RelayOutbox> outbox;
};

// The relay; returns only with an error, or at once (without one) when DISABLE lists run_pusher.
asio::awaitable<RelayResult> run_pusher(parameter_store::ParameterStore store, std::string base_url,
                                        std::string app_key, api_client::CloudClient cloud,
                                        api_client::FarmManagementClient farm, RelayOptions options = {});

// The lines of the relay that a peer can make repeat (one set for the relay's life).
struct RelayLines;

// The relay's wish for a farm sync: one for the program, kept across connections until a request
// is answered. Each re-sync event that asks for one bumps it.
struct SyncWanted {
  async::WatchSender<std::uint64_t> sender;
  std::uint64_t asked = 0;
  void ask() { sender.send(++asked); }
};

// How write_held spaces the held statuses: each write at most kHeldStatusGap after the one before,
// all begun within kHeldStatusesWithin of the stop (under the program's one second to end).
inline constexpr std::chrono::milliseconds kHeldStatusGap{250};
inline constexpr std::chrono::milliseconds kHeldStatusesWithin{800};

// Writes without the pace what the writers of `outbox` hold (the location table when it changed
// since its last write, then the held statuses in order, spaced so that a reader sees each, within
// kHeldStatusesWithin), and takes over from the writers: the program is told to end, and a Success
// held back by the pace must not leave Redis saying Syncing until the next start, nor a held Failed
// go without farmmirror's retry. Ends at the first failed write; its caller bounds how long it may take.
asio::awaitable<void> write_held(parameter_store::ParameterStore store, std::shared_ptr<RelayOutbox> outbox);

// The members of one connection. Each ends without error when its connection should be left.
// `client` outlives the member.
asio::awaitable<RelayResult> handle_subscriptions(parameter_store::ParameterStore store, api_client::CloudClient cloud,
                                                  const pusher_client::PusherClient* client);
// Keeps the connection's location table and hands it to the writer of ASSET_LOCATIONS.
asio::awaitable<RelayResult> handle_location_message(async::QueueReceiver<pusher_client::PusherEvent> events,
                                                     std::shared_ptr<RelayOutbox> outbox,
                                                     std::shared_ptr<RelayLines> lines);
// Hands each status to the writer of CLOUD_SYNC_STATUS.
asio::awaitable<RelayResult> handle_sync_status_message(async::QueueReceiver<pusher_client::PusherEvent> events,
                                                        std::shared_ptr<RelayOutbox> outbox,
                                                        std::shared_ptr<RelayLines> lines);
// Takes the re-sync events; a sync is asked of `wanted`, whose requester runs beside the connections.
asio::awaitable<RelayResult> handle_re_sync_message(parameter_store::ParameterStore store,
                                                    async::QueueReceiver<pusher_client::PusherEvent> events,
                                                    std::shared_ptr<SyncWanted> wanted,
                                                    std::shared_ptr<RelayLines> lines);

}  // namespace vardel::eventrelay
