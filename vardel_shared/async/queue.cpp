#include "async/queue.hpp"

#include <boost/asio/post.hpp>

namespace vardel::async::detail {

void QueueCore::attach_slot(WakeSlot& slot, Waiter& waiter) {
  std::lock_guard lock(mutex);
  slot.waiter = &waiter;
  slot.loop_thread = std::this_thread::get_id();
}

void QueueCore::detach_slot(WakeSlot& slot) noexcept {
  std::lock_guard lock(mutex);
  slot.waiter = nullptr;
}

void QueueCore::attach(Waiter& waiter) { attach_slot(receiver_, waiter); }
void QueueCore::detach() noexcept { detach_slot(receiver_); }
void QueueCore::attach_room(Waiter& waiter) { attach_slot(room_, waiter); }
void QueueCore::detach_room() noexcept { detach_slot(room_); }

void QueueCore::wake_locked() {
  if (blocked != 0) ready.notify_all();
  wake_slot_locked(receiver_);
}

void QueueCore::wake_room_locked() { wake_slot_locked(room_); }

void QueueCore::wake_slot_locked(WakeSlot& slot) {
  if (slot.waiter == nullptr) return;
  if (std::this_thread::get_id() == slot.loop_thread) {
    slot.waiter->notify();
    return;
  }
  if (slot.posted) return;  // one wake in flight is enough: the woken side looks at everything it finds
  slot.posted = true;
  // Posted while the lock is held: the waiter is attached, so its task (and its loop) still exist.
  WakeSlot QueueCore::*member = &slot == &receiver_ ? &QueueCore::receiver_ : &QueueCore::room_;
  asio::post(slot.waiter->executor(), [self = shared_from_this(), member] { self->deliver_posted_wake(member); });
}

void QueueCore::deliver_posted_wake(WakeSlot QueueCore::*member) {
  std::lock_guard lock(mutex);
  WakeSlot& slot = this->*member;
  slot.posted = false;
  if (slot.waiter != nullptr) slot.waiter->notify();
}

}  // namespace vardel::async::detail
