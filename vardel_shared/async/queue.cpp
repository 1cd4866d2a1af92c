#include "async/queue.hpp"

#include <boost/asio/post.hpp>

namespace vardel::async::detail {

void QueueCore::attach(Waiter& waiter) {
  std::lock_guard lock(mutex);
  waiter_ = &waiter;
  loop_thread_ = std::this_thread::get_id();
}

void QueueCore::detach() noexcept {
  std::lock_guard lock(mutex);
  waiter_ = nullptr;
}

void QueueCore::wake_locked() {
  if (blocked != 0) ready.notify_all();
  if (waiter_ == nullptr) return;
  if (std::this_thread::get_id() == loop_thread_) {
    waiter_->notify();
    return;
  }
  if (wake_posted_) return;  // one wake in flight is enough: the receiver drains everything it finds
  wake_posted_ = true;
  // Posted while the lock is held: the waiter is attached, so its task (and its loop) still exist.
  asio::post(waiter_->executor(), [self = shared_from_this()] { self->deliver_posted_wake(); });
}

void QueueCore::deliver_posted_wake() {
  std::lock_guard lock(mutex);
  wake_posted_ = false;
  if (waiter_ != nullptr) waiter_->notify();
}

}  // namespace vardel::async::detail
