#pragma once

// PusherClient: the client side of the real-time channel protocol (Pusher channels, protocol 7)
// over a websocket, on the program's event loop.
//
//   auto client = co_await PusherClient::connect(base_url_with_app_key);   // greeting received
//   auto locations = client->bind("location-message");                     // before subscribing
//   auto worker = client->worker_handle();                                  // optional
//   co_await client->subscribe(profile_id, token, cloud);                  // "private-<name>"
//   ... co_await locations.receive() ...
//   client->disconnect();
//
// connect() opens the websocket, waits for "pusher:connection_established" (both bounded by
// ConnectOptions::handshake_timeout) and starts the worker: a task of its own that sends what
// emit()/subscribe() queue, hands every incoming event to the listeners bound to its exact name,
// and pings every activity_timeout seconds. A ping left unanswered for activity_timeout ends the
// worker, as does a write that cannot complete within activity_timeout (or by the pong deadline: a
// peer that stops reading), and any send or receive failure: the worker never ends with success, and the client
// never reconnects (its caller builds a new one). Once the worker has ended, emit() and subscribe()
// fail with SendError and the listeners receive nothing more.
//
// Loop thread only. The client may be dropped while its worker runs: the worker goes on until its
// connection fails (it skips the closed outgoing queue and drops listeners whose receivers are gone).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_client/cloud.hpp"
#include "async/queue.hpp"
#include "pusher_client/error.hpp"
#include "pusher_client/events.hpp"

namespace vardel::pusher_client {

namespace asio = boost::asio;

// Largest incoming message; a longer one is a receive error.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;
// Events a listener holds that its owner has not taken yet. A full listener holds the next event
// back, and with it the reading of the connection (the peer is slowed down; nothing is dropped).
inline constexpr std::size_t kListenerQueueEvents = 8;
// Default bound of the opening handshake together with the wait for the greeting.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{30'000};
// The service's activity_timeout is clamped to this range (0 would ping in a busy loop, a huge
// value would overflow the timers).
inline constexpr std::uint64_t kMinActivityTimeoutSecs = 1;
inline constexpr std::uint64_t kMaxActivityTimeoutSecs = 86'400;

// Default bound of the closing handshake: how long a failed or closed connection waits for the
// service to end its side before the socket is closed.
inline constexpr std::chrono::milliseconds kCloseTimeout{5'000};

struct ConnectOptions {
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  std::chrono::milliseconds close_timeout = kCloseTimeout;
  std::size_t max_message_bytes = kMaxMessageBytes;
  // For tests only: a PEM CA bundle in place of the system's roots (verification stays on).
  std::optional<std::filesystem::path> test_ca_file;
};

// The worker's result: it only ever ends with an error.
using WorkerResult = std::expected<void, Error>;
// What awaiting the worker gives: its result, or JoinError when it was cancelled or threw.
using JoinResult = std::expected<WorkerResult, JoinError>;

namespace detail {
struct WorkerState;
struct Listener;
}  // namespace detail

// The handle of a running worker. Awaiting it (wait(), or as a select source) gives the worker's
// end; dropping it leaves the worker running.
class WorkerHandle {
 public:
  asio::awaitable<JoinResult> wait();
  bool finished() const noexcept;
  // Cancels the worker (its end becomes a cancelled JoinError) unless it has ended; for the owner of
  // the handle, which leaves the connection with it (disconnect() no longer reaches the worker).
  void abort();

  // Select source protocol (async/select.hpp). A losing wait takes nothing.
  using select_value = JoinResult;
  std::optional<JoinResult> select_poll();
  std::optional<async::Clock::time_point> select_deadline() const noexcept { return std::nullopt; }
  void select_attach(async::Waiter& waiter);
  void select_detach() noexcept;

 private:
  friend class PusherClient;
  explicit WorkerHandle(std::shared_ptr<detail::WorkerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WorkerState> state_;
};

class PusherClient {
 public:
  // Opens the connection to base_url + "?protocol=7&client=tarn&version=1.0", waits for the
  // greeting and starts the worker.
  static asio::awaitable<std::expected<PusherClient, Error>> connect(std::string base_url, ConnectOptions options = {});

  PusherClient(PusherClient&&) noexcept = default;
  PusherClient& operator=(PusherClient&&) noexcept = default;
  PusherClient(const PusherClient&) = delete;
  PusherClient& operator=(const PusherClient&) = delete;
  ~PusherClient();

  // Socket id and activity timeout as the greeting gave them.
  const PusherConnection& connection() const noexcept { return connection_; }

  // A listener for events named exactly `event`; it gets a copy of every such event from now on.
  // Binding one name twice gives two listeners, each with its own copies. It holds at most
  // kListenerQueueEvents: a listener that is not read holds the connection's reading back (and so,
  // for longer than the activity timeout, ends the connection through the unseen pong).
  async::QueueReceiver<PusherEvent> bind(std::string event);

  // Authorises "private-<channel>" at the cloud API (POST /broadcasting/auth with this connection's
  // socket id) and queues "pusher:subscribe" with the answer's "auth". The service's acceptance
  // comes later, as "pusher_internal:subscription_succeeded".
  asio::awaitable<std::expected<void, Error>> subscribe(std::string channel, std::string token,
                                                        api_client::CloudClient cloud) const;

  // Queues `event` for the worker; SendError (holding it) once the worker has ended.
  std::expected<void, Error> emit(PusherEvent event) const;

  // Takes the worker's handle; WorkerError "No worker to join" when it was taken before.
  std::expected<WorkerHandle, Error> worker_handle();

  // Cancels the worker while the client still holds its handle; otherwise does nothing.
  void disconnect();

 private:
  PusherClient(PusherConnection connection, async::QueueSender<PusherEvent> sender,
               std::shared_ptr<std::vector<detail::Listener>> listeners, WorkerHandle worker);

  PusherConnection connection_;
  async::QueueSender<PusherEvent> sender_;
  std::shared_ptr<std::vector<detail::Listener>> listeners_;
  std::optional<WorkerHandle> worker_;
};

}  // namespace vardel::pusher_client
