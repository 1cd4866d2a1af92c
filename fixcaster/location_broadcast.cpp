#include "fixcaster/location_broadcast.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/select.hpp"
#include "disable/disable.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "text/utf8.hpp"
#include "timing/interval_runner.hpp"

namespace vardel::fixcaster {

namespace asio = boost::asio;
namespace params = parameter_store::params;
using api_client::ApiError;
using api_client::CloudClient;
using api_client::HttpResponse;

namespace {

constexpr std::string_view kLocationPath = "/api/messaging/location";

// One send within `limit`. Losing the race cancels the call, which removes its transfer.
asio::awaitable<std::expected<HttpResponse, ApiError>> send_within(CloudClient client, std::string token,
                                                                   api_client::LocationPacket packet,
                                                                   std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::variant<std::expected<HttpResponse, ApiError>, std::monostate> outcome;
  try {
    outcome = co_await (client.broadcast_location(std::move(token), std::move(packet)) ||
                        timer.async_wait(asio::use_awaitable));
  } catch (const asio::multiple_exceptions& e) {
    // Both branches cancelled at once (the program is stopping): that is a cancellation, not a fault.
    std::rethrow_exception(e.first_exception());
  }
  if (outcome.index() == 1) {
    co_return std::unexpected(ApiError(
        api_client::RequestError(api_client::RequestErrorKind::Timeout, client.base_url() + std::string(kLocationPath),
                                 fmt::format("operation timed out after {} milliseconds", limit.count()))));
  }
  co_return std::get<0>(std::move(outcome));
}

// What became of one send.
struct Sent {
  AnswerKind kind = AnswerKind::NoAnswer;
  long status = 0;      // 0: no answer at all
  std::string body;     // of a refusal
  std::string failure;  // of a send without an answer: the error's debug form, or the status
};

asio::awaitable<Sent> send_point(CloudClient client, std::string token, api_client::LocationPacket packet,
                                 std::chrono::milliseconds limit) {
  auto answer = co_await send_within(client, std::move(token), std::move(packet), limit);
  if (!answer) co_return Sent{.kind = AnswerKind::NoAnswer, .failure = answer.error().debug()};
  Sent sent{.kind = classify(answer->status), .status = answer->status};
  if (sent.kind == AnswerKind::Refused) {
    // Only a preview of the body was kept; "..." tells that it went on.
    sent.body = utils::debug_quote(answer->text());
    if (answer->body_cut) sent.body += "...";
  }
  if (sent.kind == AnswerKind::NoAnswer) sent.failure = status_text(answer->status);
  co_return sent;
}

asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  for (;;) co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

LocationBroadcast::LocationBroadcast()
    : LocationBroadcast(async::make_watch<Wake>(Wake{}), async::make_watch<std::string>(std::string())) {}

LocationBroadcast::LocationBroadcast(
    std::pair<async::WatchSender<Wake>, async::WatchReceiver<Wake>> wake,
    std::pair<async::WatchSender<std::string>, async::WatchReceiver<std::string>> token)
    : serial_(std::make_shared<const std::string>()),
      lines_(std::make_shared<Lines>()),
      backlog_(std::make_shared<Backlog>()),
      wake_(std::move(wake.first)),
      wake_receiver_(std::move(wake.second)),
      token_(std::move(token.first)),
      token_receiver_(std::move(token.second)) {}

DrainHandles LocationBroadcast::drain_handles() const { return {backlog_, wake_receiver_, token_receiver_}; }

void LocationBroadcast::update(BroadcastInputs inputs) {
  if (*serial_ != inputs.serial) serial_ = std::make_shared<const std::string>(inputs.serial);
  inputs_ = std::move(inputs);
  token_.send(inputs_.token);
}

bool LocationBroadcast::may_send() const noexcept {
  return !inputs_.serial.empty() && !inputs_.token.empty() && inputs_.location_enabled && inputs_.subscription_active;
}

LocationPoint LocationBroadcast::build_point() const {
  return LocationPoint{
      .serial = serial_,
      .time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      .amount = inputs_.weight,
      .until_full = until_full_,
      .latitude = inputs_.latitude,
      .longitude = inputs_.longitude,
      .course = inputs_.course,
      .speed = inputs_.speed,
  };
}

asio::awaitable<void> LocationBroadcast::send_step(CloudClient client, BroadcastTimes times) {
  if (!may_send()) co_return;
  LocationPoint point = build_point();
  const Sent sent = co_await send_point(client, inputs_.token, point.packet(), times.send_limit);
  switch (sent.kind) {
    case AnswerKind::Delivered:
      if (reached_.changed(true)) LOG_INFO(kBroadcastTarget, "Location API reachable");
      refusals_.reset();
      wake_.send(Wake{});
      co_return;
    case AnswerKind::Refused:
      // A refused point is dropped; the reachability and the drainer are left as they are.
      // A service that alternates refusals with deliveries would have this line every other tick.
      if (refusals_.changed(sent.status)) {
        LOG_ERROR_REPEAT_KEY(lines_->refused, "", std::to_string(sent.status), kBroadcastTarget,
                             "Bad response from server ({}): {}", status_text(sent.status), sent.body);
      }
      co_return;
    case AnswerKind::NoAnswer:
      if (reached_.changed(false)) {
        LOG_ERROR_REPEAT(lines_->unreached, kBroadcastTarget, "failed to broadcast live location: {}", sent.failure);
      }
      if (backlog_->push_back(std::move(point))) {
        LOG_WARN_CONDITION(kBroadcastTarget, "Location backlog at capacity ({}); dropping oldest points",
                           kBacklogCapacity);
      }
      co_return;
  }
}

asio::awaitable<BroadcastResult> LocationBroadcast::run(LocationBroadcast self, parameter_store::ParameterStore store,
                                                        CloudClient client, BroadcastTimes times) {
  if (disable::is_disabled("run")) {
    LOG_WARN(kBroadcastTarget, "Returning early because run is disabled.");
    co_return BroadcastResult{};
  }
  auto watch = store.get_watch(std::tuple{params::ASSET_SERIAL, params::CLOUD_AUTHORIZATION_TOKEN,
                                          params::CLOUD_LOCATION_ENABLED, params::CLOUD_SUBSCRIPTION_ACTIVE,
                                          params::GPS_ONLINE, params::GPS_LATITUDE, params::GPS_LONGITUDE,
                                          params::GPS_COURSE, params::GPS_SPEED, params::SMART_FILTER_WEIGHT});
  if (!watch) {
    co_return std::unexpected(
        FixcasterError::make<FixcasterError::Kind::ParameterStoreError>(std::move(watch).error()));
  }
  utils::IntervalRunner ticks(times.tick);
  bool watch_open = true;
  for (;;) {
    if (watch_open) {
      auto ready = co_await async::select(async::SelectPolicy::RandomStart, *watch, ticks);
      if (ready.index() == 0) {
        auto tuple = std::get<0>(std::move(ready));
        if (!tuple) {
          watch_open = false;  // only the ticks are left to wait for
          continue;
        }
        auto& [serial, token, enabled, active, online, latitude, longitude, course, speed, weight] = *tuple;
        self.update(BroadcastInputs{std::move(serial), std::move(token), enabled, active, online, latitude, longitude,
                                    course, speed, weight});
        continue;
      }
    } else {
      co_await ticks.run();
    }
    co_await self.send_step(client, times);
  }
}

namespace {

// The live task's deliveries as the drainer sees them, through the wake-up signal: the evidence that
// the service answers while the drainer's own sends fail. Each is dated when the drainer sees it,
// which its waits do at once.
class LiveDeliveries {
 public:
  explicit LiveDeliveries(async::WatchReceiver<Wake>& wake) : wake_(wake) {}

  // A delivery the drainer has just taken the signal of.
  void seen_now() { last_ = async::Clock::now(); }
  // Whether a live point was delivered since the last look.
  bool look() {
    if (!wake_.try_changed()) return false;
    seen_now();
    return true;
  }
  // Whether the last delivery seen is at most `window` old.
  bool within(async::Clock::duration window) const { return last_ && async::Clock::now() - *last_ <= window; }

  // Waits until `deadline`, noting the deliveries meanwhile; when `until_delivery`, the first one ends
  // the wait, and the result tells that it did.
  asio::awaitable<bool> wait(async::Clock::time_point deadline, bool until_delivery) {
    while (!closed_) {
      auto woken = co_await async::select(async::SelectPolicy::FixedPriority, async::Deadline(deadline), wake_);
      if (woken.index() == 0) co_return false;
      if (!std::get<1>(woken)) {
        closed_ = true;  // the live task is gone: nothing will end a wait early
        break;
      }
      seen_now();
      if (until_delivery) co_return true;
    }
    co_await async::select(async::SelectPolicy::FixedPriority, async::Deadline(deadline));
    co_return false;
  }

 private:
  async::WatchReceiver<Wake>& wake_;
  std::optional<async::Clock::time_point> last_;
  bool closed_ = false;
};

// Takes the point of this time off the front, where the drainer put it back; the bound may have
// dropped it meanwhile, and then the front stays as it is.
void drop_front(Backlog& backlog, utils::UtcInstant time) {
  std::optional<LocationPoint> front = backlog.pop_front();
  if (front && front->time != time) backlog.push_front(std::move(*front));
}

}  // namespace

asio::awaitable<BroadcastResult> run_backlog_drain(CloudClient client, DrainHandles handles, BroadcastTimes times) {
  utils::ChangeTracker<long> refusals;  // never reset
  log::RepeatedLine rejected;           // a service may alternate refusal statuses
  // The sends in a row that the service did not take, whichever points they carried: they pace the
  // drainer, so that a front point that keeps changing (the bound drops it while the drainer waits)
  // does not start the waits again at the shortest. A point taken or refused sets them back.
  std::uint32_t failures = 0;
  // The oldest point's failures for its own sake (kPointFailureLimit); they belong to the point with
  // that time and start again with another one.
  struct PointFailures {
    utils::UtcInstant time{};
    std::uint32_t count = 0;
  };
  std::optional<PointFailures> own;
  LiveDeliveries live(handles.wake);
  // The live task sends once a tick: while the service answers it, a live point is delivered within
  // about a tick, and two leave room for a slow answer.
  const auto live_window = 2 * times.tick;
  for (;;) {
    if (!co_await handles.wake.changed()) {
      co_await wait_forever();  // the live task is gone: nothing will wake the drainer again
    }
    live.seen_now();
    for (;;) {
      std::string token = handles.token.borrow();
      if (token.empty()) break;
      std::optional<LocationPoint> point = handles.backlog->pop_front();
      if (!point) break;
      if (own && own->time != point->time) own.reset();
      // The service answered live sends when this one began, and while it was outstanding.
      const bool up_before = live.look() || live.within(live_window);
      const Sent sent = co_await send_point(client, std::move(token), point->packet(), times.send_limit);
      bool live_up = live.look() && up_before;
      if (sent.kind == AnswerKind::Refused && refusals.changed(sent.status)) {
        LOG_ERROR_REPEAT(rejected, kBroadcastTarget, "Backlog point rejected by server ({}); dropping",
                         status_text(sent.status));
      }
      if (sent.kind != AnswerKind::NoAnswer) {
        failures = 0;
        own.reset();
        continue;
      }
      ++failures;
      const auto failed_at = async::Clock::now();
      const std::chrono::milliseconds delay = times.retry.delay(failures);
      const utils::UtcInstant time = point->time;
      handles.backlog->push_front(std::move(*point));
      // A send that failed at once (a refused connection, a quick 5xx) was outstanding too briefly to
      // tell: a live delivery right after it shows the service still up. A send begun while no live
      // point got through tells nothing about the point: the link was away, and whatever the live
      // task delivers next is the link coming back, which ends the wait below.
      if (up_before && !live_up) live_up = co_await live.wait(failed_at + live_window, true);
      // No answer, or a 5xx, is the point's doing only while the service answers the live sends; else
      // it tells about the link or the service, and the point is kept however often it happens. 408
      // and 429 only ask the drainer to wait.
      const bool point_fault = (sent.status == 0 || (sent.status >= 500 && sent.status <= 599)) && live_up;
      if (point_fault) {
        if (!own) own = PointFailures{.time = time};
        if (++own->count > kPointFailureLimit) {
          LOG_WARN(kBroadcastTarget, "Backlog point of {} failed {} times (last: {}); dropping it",
                   utils::utc_text(time), own->count, sent.failure);
          own.reset();
          drop_front(*handles.backlog, time);
        }
      }
      LOG_DEBUG(kBroadcastTarget, "Backlog drain paused (offline): {}", sent.failure);
      // The wait holds also after a drop: the next point is paced like this one. While the service
      // answers live sends, a point at fault waits at most the point ceiling, and a busy service's
      // wait is waited out; a wait that began while no live point got through ends when one does.
      const auto wait = point_fault ? std::min(delay, times.point_ceiling) : delay;
      co_await live.wait(failed_at + wait, !live_up);
    }
  }
}

}  // namespace vardel::fixcaster
