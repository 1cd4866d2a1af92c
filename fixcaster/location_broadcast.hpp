#pragma once

// The location broadcaster: once a tick, while the cart has a serial and a cloud token and the user
// shares locations with an active subscription, the live task sends the position and the filtered
// weight to the cloud. A point that gets no answer goes into the backlog; the drainer sends the
// backlog, oldest first, once a live send has reached the API again.
//
// Both tasks run on the one loop thread and share only the backlog, the wake-up signal and the
// token channel. The backlog is never held across a wait, so it needs no lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api_client/cloud.hpp"
#include "async/watch.hpp"
#include "fixcaster/backlog.hpp"
#include "fixcaster/error.hpp"
#include "parameter_store/parameter_store.hpp"
#include "reloadable_log/repeat.hpp"
#include "timing/backoff.hpp"
#include "timing/change_tracker.hpp"

namespace vardel::fixcaster {

inline constexpr std::string_view kBroadcastTarget = "fixcaster::location_broadcast";

// How many sends of the oldest point may fail for the point's own sake before the next such failure
// drops it, so that one point the service cannot take never holds up the newer ones for long: an
// answer 5xx, or no answer at all while live points were being delivered.
inline constexpr std::uint32_t kPointFailureLimit = 20;

struct BroadcastTimes {
  std::chrono::milliseconds tick{1'000};  // the live task's send period
  // The drainer's waits after a send that the service did not take (no answer, 408, 429 or 5xx):
  // 1 s, doubled after each such send in a row, whichever points they carried, up to 5 min. A wait
  // that began while no live point was being delivered ends when one is.
  utils::Backoff retry{};
  // The longest wait of a point that failed for its own sake while live points were delivered: the
  // service is up, so the waits stay short and the point is dropped within about a quarter of an hour.
  std::chrono::milliseconds point_ceiling{60'000};
  // The bound of one send (the client sets none); running out counts as no answer.
  std::chrono::milliseconds send_limit{10'000};
};

// The wake-up signal's value: only its arrival matters.
struct Wake {};

// The drainer's side of the shared objects.
struct DrainHandles {
  std::shared_ptr<Backlog> backlog;
  async::WatchReceiver<Wake> wake;
  async::WatchReceiver<std::string> token;
};

using BroadcastResult = std::expected<void, FixcasterError>;

// The values the live task watches, in the watcher's order.
struct BroadcastInputs {
  std::string serial;
  std::string token;
  bool location_enabled = false;
  bool subscription_active = false;
  bool gps_online = false;
  float latitude = 0;
  float longitude = 0;
  float course = 0;
  float speed = 0;
  float weight = 0;
};

class LocationBroadcast {
 public:
  LocationBroadcast();

  DrainHandles drain_handles() const;

  // Takes one delivered tuple and hands the token to the drainer.
  void update(BroadcastInputs inputs);
  // Serial and token not empty, sharing and subscription on.
  bool may_send() const noexcept;
  // The point of this moment, and its packet.
  LocationPoint build_point() const;
  api_client::LocationPacket build_packet() const { return build_point().packet(); }

  // The live task: returns without error only when DISABLE lists "run".
  static boost::asio::awaitable<BroadcastResult> run(LocationBroadcast self, parameter_store::ParameterStore store,
                                                     api_client::CloudClient client, BroadcastTimes times = {});

 private:
  LocationBroadcast(std::pair<async::WatchSender<Wake>, async::WatchReceiver<Wake>> wake,
                    std::pair<async::WatchSender<std::string>, async::WatchReceiver<std::string>> token);
  boost::asio::awaitable<void> send_step(api_client::CloudClient client, BroadcastTimes times);

  BroadcastInputs inputs_;
  std::shared_ptr<const std::string> serial_;  // shared by the points built with it
  float until_full_ = 0;                       // nothing changes it
  utils::ChangeTracker<long> refusals_;
  utils::ChangeTracker<bool> reached_;
  // The trackers keep each line to its changes; a service that flaps (delivers, refuses, is away in
  // turn) still changes every tick, so the lines also follow the repeat rule.
  struct Lines {
    log::RepeatedLine reachable;
    log::RepeatedLine unreached;
    log::RepeatedLine refused;
  };
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<Backlog> backlog_;
  async::WatchSender<Wake> wake_;
  async::WatchReceiver<Wake> wake_receiver_;
  async::WatchSender<std::string> token_;
  async::WatchReceiver<std::string> token_receiver_;
};

// The drainer: never returns (it waits for ever once the live task is gone).
boost::asio::awaitable<BroadcastResult> run_backlog_drain(api_client::CloudClient client, DrainHandles handles,
                                                          BroadcastTimes times = {});

}  // namespace vardel::fixcaster
