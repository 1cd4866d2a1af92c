#pragma once

// Latest-value channel: holds one value; a new value overwrites the old one. Each receiver knows
// which value it saw last and waits for a newer one ("changed since last seen"); values overwritten
// before a receiver looked are never seen by it, by design.
//
//   auto [tx, rx] = async::make_watch<Settings>(Settings{});   // rx has seen the initial value
//   tx.send(new_settings);
//   if (auto s = co_await rx.changed()) use(*s);             // nullopt: the sender is gone
//
// WatchSender: move-only, one producer. WatchReceiver: copyable (a copy has seen what the original
// has seen); more come from WatchSender::subscribe(). Loop thread only, like the tasks that use it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/recv_error.hpp"
#include "async/select.hpp"

namespace vardel::async {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  std::vector<Waiter*> waiters;

  void notify_all() {
    for (Waiter* waiter : waiters) waiter->notify();
  }
  void remove_waiter(Waiter* waiter) noexcept { std::erase(waiters, waiter); }
};

}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  // Replaces the value and wakes every receiver. The value is kept even when no receiver exists
  // (later subscribers read it); the result tells whether any receiver exists.
  bool send(T value) {
    state_->value = std::move(value);
    ++state_->version;
    state_->notify_all();
    return state_->receivers > 0;
  }

  // The current value.
  const T& borrow() const noexcept { return state_->value; }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  std::size_t receiver_count() const noexcept { return state_->receivers; }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    state_->sender_alive = false;
    state_->notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    if (state_) ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) --state_->receivers;
  }

  // The current value, without marking it seen. The reference is valid until the next send.
  const T& borrow() const noexcept { return state_->value; }

  // True when a value newer than the last one seen is there.
  bool has_changed() const noexcept { return state_->version != seen_; }

  // The newest value if it was not seen yet (and marks it seen); otherwise Empty, or Closed when the
  // sender is gone.
  std::expected<T, RecvError> try_changed() {
    if (has_changed()) {
      seen_ = state_->version;
      return state_->value;
    }
    if (!state_->sender_alive) return std::unexpected(RecvError::closed());
    return std::unexpected(RecvError::empty());
  }

  // Waits for a value newer than the last one seen, marks it seen and returns a copy; nullopt when
  // the sender is gone and nothing newer is left. Cancel-safe.
  asio::awaitable<std::optional<T>> changed() {
    auto result = co_await select(SelectPolicy::FixedPriority, *this);
    co_return std::get<0>(std::move(result));
  }

  // Select source protocol: nullopt inside means closed.
  using select_value = std::optional<T>;
  std::optional<select_value> select_poll() { return closable_select_value(try_changed()); }
  std::optional<Clock::time_point> select_deadline() const noexcept { return std::nullopt; }
  void select_attach(Waiter& waiter) {
    attached_ = &waiter;
    state_->waiters.push_back(attached_);
  }
  void select_detach() noexcept {
    if (attached_ != nullptr) state_->remove_waiter(attached_);
    attached_ = nullptr;
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), seen_(state_->version) {
    ++state_->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
  Waiter* attached_ = nullptr;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace vardel::async
