#pragma once

// Broadcast channel: every receiver gets every value sent after it subscribed, in order, as a copy.
// The channel keeps the last `capacity` values; a receiver that falls further behind gets one
// RecvError Lagged result telling how many values it missed and then goes on with the oldest value
// still kept (so it catches up with the newest ones instead of slowing the sender down).
//
//   auto [tx, rx] = async::make_broadcast<Value>(16);
//   auto rx2 = tx.subscribe();
//   auto v = co_await rx.receive();     // std::expected<Value, RecvError>: Lagged or Closed
//
// BroadcastSender: copyable; send() never blocks. BroadcastReceiver: copyable (a copy continues at
// the same position). Closed is reported once every sender is gone and everything was received.
// Loop thread only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/recv_error.hpp"
#include "async/select.hpp"

namespace vardel::async {

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity);

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}
  std::size_t capacity;
  std::deque<T> ring;      // the last `capacity` values; ring.front() has sequence number `head`
  std::uint64_t head = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::vector<Waiter*> waiters;

  std::uint64_t tail() const noexcept { return head + ring.size(); }
  void notify_all() {
    for (Waiter* waiter : waiters) waiter->notify();
  }
};

}  // namespace detail

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (state_ && --state_->senders == 0) state_->notify_all();
  }

  // Sends `value` to every current receiver; false (value dropped) when there is none.
  bool send(T value) {
    if (state_->receivers == 0) return false;
    state_->ring.push_back(std::move(value));
    if (state_->ring.size() > state_->capacity) {
      state_->ring.pop_front();
      ++state_->head;
    }
    state_->notify_all();
    return true;
  }

  // A new receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_, state_->tail()); }

  std::size_t receiver_count() const noexcept { return state_->receivers; }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), next_(other.next_) {
    if (state_) ++state_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (state_) --state_->receivers;
  }

  // The next value; Lagged (once per gap) or Closed. Cancel-safe.
  asio::awaitable<std::expected<T, RecvError>> receive() {
    auto result = co_await select(SelectPolicy::FixedPriority, *this);
    co_return std::get<0>(std::move(result));
  }

  // The next value if there is one; otherwise Empty, Lagged or Closed.
  std::expected<T, RecvError> try_receive() {
    if (next_ < state_->head) {
      const std::uint64_t missed = state_->head - next_;
      next_ = state_->head;
      return std::unexpected(RecvError::lagged(missed));
    }
    if (next_ < state_->tail()) {
      return state_->ring[static_cast<std::size_t>(next_++ - state_->head)];
    }
    if (state_->senders == 0) return std::unexpected(RecvError::closed());
    return std::unexpected(RecvError::empty());
  }

  // Select source protocol.
  using select_value = std::expected<T, RecvError>;
  std::optional<select_value> select_poll() {
    auto value = try_receive();
    if (!value && value.error().is_empty()) return std::nullopt;
    return value;
  }
  std::optional<Clock::time_point> select_deadline() const noexcept { return std::nullopt; }
  void select_attach(Waiter& waiter) {
    attached_ = &waiter;
    state_->waiters.push_back(attached_);
  }
  void select_detach() noexcept {
    if (attached_ != nullptr) std::erase(state_->waiters, attached_);
    attached_ = nullptr;
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {
    ++state_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
  Waiter* attached_ = nullptr;
};

// `capacity`: values kept for slow receivers (at least 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastReceiver<T> receiver(state, 0);
  return {BroadcastSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace vardel::async
