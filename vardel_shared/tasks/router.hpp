#pragma once

// Router<C, M>: hands each message to every task that asked for it.
//
//   utils::Router<std::uint8_t, Messages> router;
//   auto route = router.add_route([](std::uint8_t channel, const Messages& m) { return channel == 7 && ...; });
//   ...
//   if (!router.broadcast(channel, message)) LOG_DEBUG(..., "no route for {}", ...);   // receive loop
//   ...
//   while (auto item = co_await route.recv()) handle(item->first, item->second);     // the task
//
// Each route has its own unbounded queue of (channel, message) pairs; broadcast() puts a copy of the
// message into the queue of every route whose predicate accepts it, in registration order, and
// returns whether any route took one. A route whose task has ended (its Route is gone) is dropped
// from the router by the next broadcast that would have delivered to it. A Route is a select source
// (async/select.hpp) giving std::optional<std::pair<C, M>> (nullopt once the router is gone).
//
// broadcast() and add_route() may be called from different tasks (the list is behind a mutex, held
// only while it is walked); recv() runs on the event loop.

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/queue.hpp"

namespace vardel::utils {

template <class C, class M>
struct RouteCore {
  using Predicate = bool (*)(C channel, const M& message);

  RouteCore(Predicate p, async::QueueSender<std::pair<C, M>> s) : predicate(p), sender(std::move(s)) {}

  Predicate predicate;
  async::QueueSender<std::pair<C, M>> sender;
  std::atomic<bool> skip{false};  // while set, broadcast leaves the route out
};

template <class C, class M>
class Route {
 public:
  // The next pair, in the order broadcast() queued them; nullopt once the router is gone and the
  // queue is drained. Cancel-safe.
  boost::asio::awaitable<std::optional<std::pair<C, M>>> recv() { return receiver_.receive(); }

  // The next pair if one is queued; otherwise Empty or Closed.
  std::expected<std::pair<C, M>, async::RecvError> try_recv() { return receiver_.try_receive(); }

  // While set, broadcast() leaves this route out (it stays registered).
  void set_skip(bool skip) {
    if (auto core = core_.lock()) core->skip.store(skip);
  }

  // Select source protocol.
  using select_value = std::optional<std::pair<C, M>>;
  std::optional<select_value> select_poll() { return receiver_.select_poll(); }
  std::optional<async::Clock::time_point> select_deadline() const noexcept { return std::nullopt; }
  void select_attach(async::Waiter& waiter) { receiver_.select_attach(waiter); }
  void select_detach() noexcept { receiver_.select_detach(); }

 private:
  template <class, class>
  friend class Router;
  Route(std::weak_ptr<RouteCore<C, M>> core, async::QueueReceiver<std::pair<C, M>> receiver)
      : core_(std::move(core)), receiver_(std::move(receiver)) {}

  std::weak_ptr<RouteCore<C, M>> core_;  // the router owns the core
  async::QueueReceiver<std::pair<C, M>> receiver_;
};

template <class C, class M>
class Router {
 public:
  using Predicate = typename RouteCore<C, M>::Predicate;

  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Route<C, M> add_route(Predicate predicate) {
    auto channel = async::make_queue<std::pair<C, M>>();
    auto core = std::make_shared<RouteCore<C, M>>(predicate, std::move(channel.first));
    Route<C, M> route(core, std::move(channel.second));
    std::lock_guard lock(mutex_);
    routes_.push_back(std::move(core));
    return route;
  }

  // Queues a copy of (channel, message) for every accepting route; true when at least one took it.
  bool broadcast(C channel, const M& message) {
    bool delivered = false;
    std::lock_guard lock(mutex_);
    std::erase_if(routes_, [&](const std::shared_ptr<RouteCore<C, M>>& route) {
      if (route->skip.load() || !route->predicate(channel, message)) return false;
      if (!route->sender.send(std::pair<C, M>(channel, message))) return true;  // its task has ended
      delivered = true;
      return false;
    });
    return delivered;
  }

  // Routes registered and not yet found dropped.
  std::size_t route_count() const {
    std::lock_guard lock(mutex_);
    return routes_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RouteCore<C, M>>> routes_;
};

}  // namespace vardel::utils
