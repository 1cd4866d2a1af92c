#pragma once

// Unbounded multi-producer, single-consumer queue, and its bounded form.
//
//   auto [tx, rx] = async::make_queue<Frame>();
//   auto [btx, brx] = async::make_bounded_queue<Event>(8);   // brx is a QueueReceiver<Event> too
//
// QueueSender: copyable; send() works from any thread, never blocks and never fails while the
// receiver exists; once the receiver is gone it returns false and the value is dropped.
// QueueReceiver: move-only, owned by one consumer. Values come out in the order they were sent by
// each sender. After the last sender is gone and the queue is drained, receiving reports closure.
//
// The receiver is used either on the event loop (receive(), or as a select source: a losing or
// cancelled receive leaves the value in the queue) or on a plain thread (blocking_receive()), and
// try_receive() works anywhere. This covers both directions between the loop and a thread of its
// own, such as the SPI exchange thread: thread -> loop (the loop task awaits receive()) and
// loop -> thread (the thread calls try_receive() or blocking_receive()).
//
// BoundedSender: for values that come from outside (a peer's messages): the queue holds at most
// `capacity` values and a full queue refuses more instead of growing, so the producer stops taking
// input until the consumer has made room. try_send() never waits (Sent, Full or Closed; the value is
// kept by the caller unless it was sent); room() is a select source that is ready once a value fits
// or the receiver is gone; send() awaits that. Loop thread only on the sending side.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "async/recv_error.hpp"
#include "async/select.hpp"

namespace vardel::async {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue();
template <class T>
class BoundedSender;
template <class T>
std::pair<BoundedSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity);

namespace detail {

// One task waiting on the queue from one side; woken directly on its loop thread, by a post from any
// other thread.
struct WakeSlot {
  Waiter* waiter = nullptr;
  std::thread::id loop_thread;
  bool posted = false;
};

// The part of the queue's shared state that does not depend on T (compiled once, in queue.cpp).
class QueueCore : public std::enable_shared_from_this<QueueCore> {
 public:
  std::mutex mutex;
  std::condition_variable ready;  // plain-thread receivers block on this
  std::size_t senders = 1;        // guarded by mutex, like everything below
  std::size_t blocked = 0;
  bool receiver_alive = true;
  std::size_t capacity = 0;  // 0: unbounded

  // Loop thread, called by the receiver's select protocol.
  void attach(Waiter& waiter);
  void detach() noexcept;
  // The same for a bounded sender waiting for room.
  void attach_room(Waiter& waiter);
  void detach_room() noexcept;

  // Called with `mutex` held after a value was queued or the last sender left. Wakes a blocked
  // thread, and the attached waiter: directly on the loop thread, by a post from any other thread.
  void wake_locked();
  // Called with `mutex` held after a value was taken from a bounded queue or the receiver left.
  void wake_room_locked();

 private:
  void attach_slot(WakeSlot& slot, Waiter& waiter);
  void detach_slot(WakeSlot& slot) noexcept;
  void wake_slot_locked(WakeSlot& slot);
  void deliver_posted_wake(WakeSlot QueueCore::*slot);

  WakeSlot receiver_;
  WakeSlot room_;
};

template <class T>
struct QueueState final : QueueCore {
  std::deque<T> items;
};

// A counted share of a queue's sending side: the receiver sees the queue closed once the last share
// is gone. The base of both senders.
template <class T>
class SenderShare {
 public:
  SenderShare(const SenderShare& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  SenderShare(SenderShare&& other) noexcept = default;
  SenderShare& operator=(SenderShare other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderShare() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_locked();
  }

  // True once the receiver is gone (every later send fails).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 protected:
  explicit SenderShare(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<QueueState<T>> state_;
};

}  // namespace detail

template <class T>
class QueueSender : public detail::SenderShare<T> {
 public:
  // Queues `value`; false (value dropped) when the receiver no longer exists. Any thread.
  bool send(T value) const {
    if (!this->state_) return false;
    std::lock_guard lock(this->state_->mutex);
    if (!this->state_->receiver_alive) return false;
    this->state_->items.push_back(std::move(value));
    this->state_->wake_locked();
    return true;
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : detail::SenderShare<T>(std::move(state)) {}
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The next value; nullopt once every sender is gone and the queue is drained. Loop thread.
  // Cancel-safe: a receive that is cancelled takes nothing.
  asio::awaitable<std::optional<T>> receive() {
    auto result = co_await select(SelectPolicy::FixedPriority, *this);
    co_return std::get<0>(std::move(result));
  }

  // The next value if one is queued: otherwise Empty, or Closed (every sender gone). Any thread.
  std::expected<T, RecvError> try_receive() {
    if (!state_) return std::unexpected(RecvError::closed());
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Blocks the calling thread until a value comes (or nullopt on closure). Never on the loop thread.
  std::optional<T> blocking_receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    ++state_->blocked;
    state_->ready.wait(lock, [this] { return !state_->items.empty() || state_->senders == 0; });
    --state_->blocked;
    auto value = take_locked();
    if (!value) return std::nullopt;
    return std::move(*value);
  }

  // As blocking_receive(), giving up after `timeout` with Empty. Never on the loop thread.
  std::expected<T, RecvError> blocking_receive_for(std::chrono::nanoseconds timeout) {
    if (!state_) return std::unexpected(RecvError::closed());
    std::unique_lock lock(state_->mutex);
    ++state_->blocked;
    state_->ready.wait_for(lock, timeout, [this] { return !state_->items.empty() || state_->senders == 0; });
    --state_->blocked;
    return take_locked();
  }

  // Select source protocol (async/select.hpp): nullopt inside means closed.
  using select_value = std::optional<T>;
  std::optional<select_value> select_poll() { return closable_select_value(try_receive()); }
  std::optional<Clock::time_point> select_deadline() const noexcept { return std::nullopt; }
  void select_attach(Waiter& waiter) {
    if (state_) state_->attach(waiter);
  }
  void select_detach() noexcept {
    if (state_) state_->detach();
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
  friend std::pair<BoundedSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t capacity);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::expected<T, RecvError> take_locked() {
    if (!state_->items.empty()) {
      T value = std::move(state_->items.front());
      state_->items.pop_front();
      if (state_->capacity != 0) state_->wake_room_locked();
      return value;
    }
    if (state_->senders == 0) return std::unexpected(RecvError::closed());
    return std::unexpected(RecvError::empty());
  }

  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->wake_room_locked();
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

enum class TrySend : std::uint8_t { Sent, Full, Closed };

template <class T>
class BoundedSender : public detail::SenderShare<T> {
 public:
  // Queues `value` when it fits (moving from it); Full or Closed leave it with the caller.
  TrySend try_send(T& value) const {
    if (!this->state_) return TrySend::Closed;
    std::lock_guard lock(this->state_->mutex);
    if (!this->state_->receiver_alive) return TrySend::Closed;
    if (this->state_->items.size() >= this->state_->capacity) return TrySend::Full;
    this->state_->items.push_back(std::move(value));
    this->state_->wake_locked();
    return TrySend::Sent;
  }

  // Waits for room and queues `value`; false (value dropped) once the receiver is gone.
  asio::awaitable<bool> send(T value) const {
    for (;;) {
      switch (try_send(value)) {
        case TrySend::Sent:
          co_return true;
        case TrySend::Closed:
          co_return false;
        case TrySend::Full:
          break;
      }
      Room room = this->room();
      co_await select(SelectPolicy::FixedPriority, room);
    }
  }

  // Select source, ready (Tick) while a value fits or the receiver is gone. It shares the queue, so
  // it may outlive this sender (and be moved around) while it waits.
  class Room {
   public:
    using select_value = Tick;
    std::optional<Tick> select_poll() {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->items.size() < state_->capacity) return Tick{};
      return std::nullopt;
    }
    std::optional<Clock::time_point> select_deadline() const noexcept { return std::nullopt; }
    void select_attach(Waiter& waiter) { state_->attach_room(waiter); }
    void select_detach() noexcept { state_->detach_room(); }

   private:
    friend class BoundedSender;
    explicit Room(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::QueueState<T>> state_;
  };
  Room room() const { return Room(this->state_); }

 private:
  friend std::pair<BoundedSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t capacity);
  explicit BoundedSender(std::shared_ptr<detail::QueueState<T>> state) : detail::SenderShare<T>(std::move(state)) {}
};

// A queue that holds at most `capacity` values (at least 1).
template <class T>
std::pair<BoundedSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return {BoundedSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace vardel::async
