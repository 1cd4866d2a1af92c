#include "pusher_client/pusher_client.hpp"

#include <algorithm>
#include <exception>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/select.hpp"
#include "pusher_client/websocket.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "timing/interval_runner.hpp"

namespace vardel::pusher_client {

namespace {

constexpr const char* kTarget = "pusher_client";
// Frames the reader may hold for the worker before it waits (it reads the next one meanwhile).
constexpr std::size_t kReadAhead = 4;

using detail::WsConnection;
using detail::WsFrame;

std::string utc_now() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                     std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

// The channel a frame names ("" where it names none).
std::string channel_of(std::string_view payload) {
  auto message = utils::parse_json(payload);
  if (!message || !message->is_object()) return {};
  const auto channel = message->find("channel");
  return channel != message->end() && channel->is_string() ? cut_preview(channel->get_ref<const std::string&>())
                                                             : std::string();
}

}  // namespace

namespace detail {

struct Listener {
  std::string event;
  async::BoundedSender<PusherEvent> sender;
};

struct WorkerState {
  std::optional<JoinResult> outcome;
  async::Waiter* waiter = nullptr;
  asio::cancellation_signal cancel;
  bool cancel_requested = false;
};

}  // namespace detail

namespace {

using Listeners = std::vector<detail::Listener>;

// The lines a peer can make repeat at its own pace: under the repeat rule, each kind of them folded
// whatever the payload (which they quote only in part). One set for the process, so that a service
// that greets and closes each connection does not start them afresh each time.
struct PeerLines {
  static inline log::RepeatedLine unexpected_frames;  // keyed by the frame's kind
  static inline log::RepeatedLine unparsable_messages;
  static inline log::RepeatedLine service_errors;

  void unexpected(const std::string& debug) {
    // "Ping([..])" -> "Ping": what tells unexpected frames apart.
    const std::string_view kind = std::string_view(debug).substr(0, debug.find('('));
    LOG_WARN_REPEAT_KEY(unexpected_frames, kind, kind, kTarget, "Received unexpected message: {}", debug);
  }
};

// A select source that takes part only while it is given; without one, never ready and never wakes.
template <class S>
class Gate {
 public:
  explicit Gate(S* source) : source_(source) {}
  using select_value = typename S::select_value;
  std::optional<select_value> select_poll() { return source_ ? source_->select_poll() : std::nullopt; }
  std::optional<async::Clock::time_point> select_deadline() const noexcept {
    return source_ ? source_->select_deadline() : std::nullopt;
  }
  void select_attach(async::Waiter& waiter) {
    if (source_) source_->select_attach(waiter);
  }
  void select_detach() noexcept {
    if (source_) source_->select_detach();
  }

 private:
  S* source_;
};

// An event on its way to the listeners of its name; `next` is the first listener not yet served.
struct Dispatch {
  PusherEvent event;
  std::size_t next = 0;
};

// Hands the event on from `d.next`: a copy to every listener of its exact name; a listener whose
// receiver is gone leaves the list. False when a listener's queue is full: `d.next` names it, and the
// dispatch goes on once it has room (nothing is dropped; meanwhile no frame is taken, so the reading
// stops and the peer is held back).
bool dispatch(Listeners& listeners, Dispatch& d) {
  while (d.next < listeners.size()) {
    detail::Listener& listener = listeners[d.next];
    if (listener.event != d.event.event) {
      ++d.next;
      continue;
    }
    PusherEvent copy = d.event;
    switch (listener.sender.try_send(copy)) {
      case async::TrySend::Sent:
        ++d.next;
        break;
      case async::TrySend::Closed:
        listeners.erase(listeners.begin() + static_cast<std::ptrdiff_t>(d.next));
        break;
      case async::TrySend::Full:
        return false;
    }
  }
  return true;
}

struct Credit {};

// Keeps one read pending at all times, so that no frame is lost while the worker serves another
// source; holds at most kReadAhead frames the worker has not taken. Ends after the end of the
// stream or an error, or when the worker has gone.
asio::awaitable<void> read_frames(std::shared_ptr<WsConnection> ws, async::QueueSender<WsFrame> frames,
                                  async::QueueReceiver<Credit> credits) {
  try {
    std::size_t available = kReadAhead;
    for (;;) {
      if (available == 0) {
        if (!co_await credits.receive()) co_return;
        ++available;
      }
      WsFrame frame = co_await ws->read();
      const bool last = frame.kind == WsFrame::Kind::Closed || frame.kind == WsFrame::Kind::Error;
      if (!frames.send(std::move(frame)) || last) co_return;
      --available;
    }
  } catch (const std::exception&) {
    // Cancelled with the loop: the worker sees the queue close.
  }
}

// Closes the connection when its owner's scope ends, however it ends (unless `ws` was reset): a
// pending read fails.
struct AbortOnExit {
  std::shared_ptr<WsConnection> ws;
  ~AbortOnExit() {
    if (ws) ws->abort();
  }
};

// Sends one text frame within `period`, and before the pong deadline when one is armed: a peer that
// stops reading holds a write no longer than a silent peer holds the pong. The error that ends the
// worker, or nothing.
asio::awaitable<std::optional<Error>> send_text(std::shared_ptr<WsConnection> ws, std::string text,
                                                std::chrono::seconds period,
                                                std::optional<async::Clock::time_point> pong_at) {
  auto deadline = async::Clock::now() + period;
  if (pong_at && *pong_at < deadline) deadline = *pong_at;
  auto sent = co_await ws->write_text(std::move(text), deadline);
  if (sent) co_return std::nullopt;
  if (detail::is_write_timeout(sent.error()) && pong_at && async::Clock::now() >= *pong_at) {
    co_return Error::connection("Websocket ping timed out - server not responding");
  }
  co_return Error::connection(fmt::format("Websocket send error: {}", sent.error().debug()));
}

asio::awaitable<WorkerResult> worker(std::shared_ptr<WsConnection> ws, async::QueueReceiver<PusherEvent> outgoing,
                                     std::shared_ptr<Listeners> listeners, std::chrono::seconds period) {
  LOG_DEBUG(kTarget, "Starting worker thread...");
  const AbortOnExit abort_on_exit{ws};
  auto [frame_tx, frames] = async::make_queue<WsFrame>();
  auto [credits, credit_rx] = async::make_queue<Credit>();
  auto lines = std::make_shared<PeerLines>();
  // Before the first read: control frames are seen (and answered) inside reads.
  ws->on_control_frame([lines](const std::string& frame) { lines->unexpected(frame); });
  asio::co_spawn(co_await asio::this_coro::executor, read_frames(ws, std::move(frame_tx), std::move(credit_rx)),
                 asio::detached);

  utils::IntervalRunner pings(period);
  // Armed by a ping while no earlier ping is unanswered; disarmed by a pong. Re-arming it at every
  // ping would push it past the next ping for ever, and a dead peer would never be noticed.
  std::optional<async::Deadline> pong_deadline;
  const auto pong_at = [&pong_deadline]() -> std::optional<async::Clock::time_point> {
    if (pong_deadline) return pong_deadline->at();
    return std::nullopt;
  };
  bool outgoing_open = true;
  bool incoming_open = true;
  bool ping_now = false;
  // The event whose dispatch waits for room in a listener's queue, and that room.
  std::optional<Dispatch> pending;
  std::optional<async::BoundedSender<PusherEvent>::Room> room;

  for (;;) {
    if (!ping_now) {
      auto ready =
          co_await async::select(async::SelectPolicy::RandomStart, Gate(outgoing_open ? &outgoing : nullptr),
                                 Gate(incoming_open && !pending ? &frames : nullptr), pings,
                                 Gate(pong_deadline ? &*pong_deadline : nullptr), Gate(room ? &*room : nullptr));
      switch (ready.index()) {
        case 0: {
          auto message = std::get<0>(std::move(ready));
          if (!message) {  // every client handle is gone
            outgoing_open = false;
            continue;
          }
          if (auto failed = co_await send_text(ws, message->to_json(), period, pong_at()))
            co_return std::unexpected(std::move(*failed));
          LOG_TRACE(kTarget, "SENT: {}", message->debug());
          continue;
        }
        case 1: {
          auto frame = std::get<1>(std::move(ready));
          credits.send(Credit{});
          if (!frame) {  // the reader has ended without a last frame (it cannot, but never spin)
            incoming_open = false;
            continue;
          }
          switch (frame->kind) {
            case WsFrame::Kind::Text: {
              auto event = parse_event(frame->payload);
              if (!event) {
                LOG_ERROR_REPEAT_KEY(lines->unparsable_messages, "", "", kTarget,
                                     "Failed to parse message as 'PusherEvent': {:?}. Message: {}",
                                     event.error().to_string(), quoted_preview(frame->payload));
                continue;
              }
              LOG_TRACE(kTarget, "RECEIVED: {}", event->debug());
              if (event->event == kSubscriptionSucceeded) {
                // The channel it confirms goes with it: two channels confirmed at once are two events.
                const std::string channel = channel_of(frame->payload);
                VARDEL_LOG_FIELDS(log::Level::Info, kTarget, ({{"channel", channel}}), "Subscription Succeeded");
              } else if (event->event == kPusherError) {
                auto error = read_pusher_error(event->data);
                if (!error) co_return std::unexpected(Error::json(std::move(error.error())));
                LOG_ERROR_REPEAT_KEY(lines->service_errors, "", "", kTarget, "Pusher Error [{}]: {}",
                                     cut_preview(error->code), cut_preview(error->message));
              } else if (event->event == kPong) {
                LOG_DEBUG(kTarget, "PONG: {}", utc_now());
                pong_deadline.reset();
              }
              Dispatch d{std::move(*event), 0};
              if (!dispatch(*listeners, d)) {
                room.emplace((*listeners)[d.next].sender.room());
                pending.emplace(std::move(d));
              }
              continue;
            }
            case WsFrame::Kind::Binary:
              lines->unexpected(frame->debug());
              continue;
            case WsFrame::Kind::Closed:
              // The service closed the connection: nothing more will come in. A ping now finds the
              // connection gone at once instead of one period later.
              LOG_DEBUG(kTarget, "The service closed the connection");
              incoming_open = false;
              ping_now = true;
              continue;
            case WsFrame::Kind::Error:
              co_return std::unexpected(
                  Error::connection(fmt::format("Websocket receive error: {}", frame->error.debug())));
          }
          continue;
        }
        case 2:
          break;  // the ping below
        case 3:
          co_return std::unexpected(Error::connection("Websocket ping timed out - server not responding"));
        case 4:
          // The listener has room (or is gone): the dispatch goes on from it.
          room.reset();
          if (dispatch(*listeners, *pending)) {
            pending.reset();
          } else {
            room.emplace((*listeners)[pending->next].sender.room());
          }
          continue;
      }
    }
    ping_now = false;
    if (auto failed = co_await send_text(ws, ping_event().to_json(), period, pong_at()))
      co_return std::unexpected(std::move(*failed));
    LOG_DEBUG(kTarget, "PING: {}", utc_now());
    if (!pong_deadline) pong_deadline.emplace(async::Deadline::after(period));
  }
}

std::chrono::seconds clamp_activity_timeout(std::uint64_t secs) {
  const std::uint64_t clamped = std::clamp(secs, kMinActivityTimeoutSecs, kMaxActivityTimeoutSecs);
  if (clamped != secs) {
    LOG_WARN(kTarget, "Activity timeout of {} s is out of range; pinging every {} s", secs, clamped);
  }
  return std::chrono::seconds(static_cast<std::int64_t>(clamped));
}

// Reads until the greeting: other frames are passed over, a JSON text that is no greeting too.
asio::awaitable<std::expected<PusherConnection, Error>> await_greeting(std::shared_ptr<WsConnection> ws) {
  for (;;) {
    WsFrame frame = co_await ws->read();
    switch (frame.kind) {
      case WsFrame::Kind::Closed:
        co_return std::unexpected(Error::connection("WebSocket unexpectedly closed"));
      case WsFrame::Kind::Error:
        // Reading on after a failed read would spin on a dead socket.
        co_return std::unexpected(Error::websocket(std::move(frame.error)));
      case WsFrame::Kind::Binary:
        continue;
      case WsFrame::Kind::Text:
        break;
    }
    auto message = utils::parse_json(frame.payload);
    if (!message) co_return std::unexpected(Error::json(std::move(message.error())));
    if (!message->is_object()) continue;
    const auto event = message->find("event");
    if (event == message->end() || !event->is_string() ||
        event->get_ref<const std::string&>() != kConnectionEstablished) {
      continue;
    }
    const auto data = message->find("data");
    if (data == message->end() || !data->is_string()) {
      co_return std::unexpected(Error::connection(
          fmt::format("Expected 'data' in event '{}': {}", kConnectionEstablished, utils::dump_json(*message))));
    }
    auto connection = parse_connection(data->get_ref<const std::string&>());
    if (!connection) co_return std::unexpected(Error::json(std::move(connection.error())));
    co_return std::move(*connection);
  }
}

asio::awaitable<std::expected<PusherConnection, Error>> open_and_greet(std::shared_ptr<WsConnection> ws) {
  auto opened = co_await ws->open();
  if (!opened) co_return std::unexpected(Error::websocket(std::move(opened.error())));
  co_return co_await await_greeting(ws);
}

asio::awaitable<std::expected<void, Error>> authorise_and_subscribe(std::string channel, std::string token,
                                                                    api_client::CloudClient cloud,
                                                                    std::string socket_id,
                                                                    async::QueueSender<PusherEvent> sender) {
  const std::string name = fmt::format("private-{}", channel);
  auto answer = co_await cloud.authenticate_channel(std::move(token), name, std::move(socket_id));
  if (!answer) co_return std::unexpected(Error::api(std::move(answer.error())));
  auto body = utils::parse_json(answer->text());
  if (!body) co_return std::unexpected(Error::json(std::move(body.error())));
  const auto auth = body->is_object() ? body->find("auth") : body->end();
  if (!body->is_object() || auth == body->end() || !auth->is_string()) {
    co_return std::unexpected(Error::connection(fmt::format("Expected 'auth' in response: {}", json_preview(*body))));
  }
  LOG_INFO(kTarget, "Subscribing to channel {}", name);
  PusherEvent event = subscribe_event(auth->get_ref<const std::string&>(), name);
  if (!sender.send(event)) co_return std::unexpected(Error::send(std::move(event)));
  co_return std::expected<void, Error>{};
}

}  // namespace

// ---- WorkerHandle ------------------------------------------------------------------------------

asio::awaitable<JoinResult> WorkerHandle::wait() {
  auto result = co_await async::select(async::SelectPolicy::FixedPriority, *this);
  co_return std::get<0>(std::move(result));
}

bool WorkerHandle::finished() const noexcept { return state_ && state_->outcome.has_value(); }

void WorkerHandle::abort() {
  if (!state_ || state_->outcome) return;
  state_->cancel_requested = true;
  state_->cancel.emit(asio::cancellation_type::terminal);
}

std::optional<JoinResult> WorkerHandle::select_poll() { return state_->outcome; }

void WorkerHandle::select_attach(async::Waiter& waiter) { state_->waiter = &waiter; }

void WorkerHandle::select_detach() noexcept { state_->waiter = nullptr; }

// ---- PusherClient ------------------------------------------------------------------------------

PusherClient::PusherClient(PusherConnection connection, async::QueueSender<PusherEvent> sender,
                           std::shared_ptr<Listeners> listeners, WorkerHandle worker)
    : connection_(std::move(connection)),
      sender_(std::move(sender)),
      listeners_(std::move(listeners)),
      worker_(std::move(worker)) {}

PusherClient::~PusherClient() = default;

asio::awaitable<std::expected<PusherClient, Error>> PusherClient::connect(std::string base_url,
                                                                          ConnectOptions options) {
  const std::string url = connection_url(base_url);
  LOG_DEBUG(kTarget, "Connecting to {}", url);
  const auto executor = co_await asio::this_coro::executor;
  auto ws =
      detail::make_websocket(executor, url, {options.max_message_bytes, options.close_timeout, options.test_ca_file});
  if (!ws) co_return std::unexpected(Error::websocket(std::move(ws.error())));

  // The handshake and the greeting are bounded: a service that accepts and never greets must not
  // hold the caller for ever. On expiry the socket is closed, which ends the pending step.
  struct Watch {
    bool done = false;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(executor, options.handshake_timeout);
  timer.async_wait([watch, conn = *ws](const boost::system::error_code& ec) {
    if (ec || watch->done) return;
    watch->expired = true;
    conn->abort();
  });
  // Closes the socket on every way out but success, a cancellation of the caller included.
  AbortOnExit close_unless_greeted{*ws};
  auto greeting = co_await open_and_greet(*ws);
  watch->done = true;
  timer.cancel();
  if (watch->expired) {
    co_return std::unexpected(Error::connection("Timed out waiting for pusher:connection_established"));
  }
  if (!greeting) co_return std::unexpected(std::move(greeting.error()));
  close_unless_greeted.ws.reset();
  LOG_INFO(kTarget, "Pusher Client connection successful (socket: {}, timeout: {})", greeting->socket_id,
           greeting->activity_timeout);
  const std::chrono::seconds period = clamp_activity_timeout(greeting->activity_timeout);

  auto [sender, outgoing] = async::make_queue<PusherEvent>();
  auto listeners = std::make_shared<Listeners>();
  auto state = std::make_shared<detail::WorkerState>();
  asio::co_spawn(
      executor, worker(std::move(*ws), std::move(outgoing), listeners, period),
      asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr error, WorkerResult result) {
        if (state->cancel_requested) {
          state->outcome.emplace(std::unexpected(JoinError{true, {}}));
        } else if (error) {
          std::string what = "unknown exception";
          try {
            std::rethrow_exception(error);
          } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) {
              state->outcome.emplace(std::unexpected(JoinError{true, {}}));
              what.clear();
            } else {
              what = e.what();
            }
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          if (!what.empty()) state->outcome.emplace(std::unexpected(JoinError{false, std::move(what)}));
        } else {
          state->outcome.emplace(std::move(result));
        }
        if (state->waiter != nullptr) state->waiter->notify();
      }));
  co_return PusherClient(std::move(*greeting), std::move(sender), std::move(listeners), WorkerHandle(std::move(state)));
}

async::QueueReceiver<PusherEvent> PusherClient::bind(std::string event) {
  auto [sender, receiver] = async::make_bounded_queue<PusherEvent>(kListenerQueueEvents);
  listeners_->push_back(detail::Listener{std::move(event), std::move(sender)});
  return std::move(receiver);
}

asio::awaitable<std::expected<void, Error>> PusherClient::subscribe(std::string channel, std::string token,
                                                                    api_client::CloudClient cloud) const {
  // A coroutine of its own with copies: the caller's client need not outlive the request.
  return authorise_and_subscribe(std::move(channel), std::move(token), std::move(cloud), connection_.socket_id,
                                 sender_);
}

std::expected<void, Error> PusherClient::emit(PusherEvent event) const {
  if (!sender_.send(event)) return std::unexpected(Error::send(std::move(event)));
  return {};
}

std::expected<WorkerHandle, Error> PusherClient::worker_handle() {
  if (!worker_) return std::unexpected(Error::worker("No worker to join"));
  WorkerHandle handle = std::move(*worker_);
  worker_.reset();
  return handle;
}

void PusherClient::disconnect() {
  if (worker_) worker_->abort();
}

}  // namespace vardel::pusher_client
