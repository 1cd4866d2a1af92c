#include "eventrelay/status_hold.hpp"

namespace vardel::eventrelay {

SyncStatusHold::Taken SyncStatusHold::take(const SyncStatusMessage& message) {
  const bool failure = is_failure(message.status);
  if (failure && last_taken_ == message) return Taken::Resent;
  const bool repeat = !failure && last_taken_ && last_taken_->status == message.status;
  last_taken_ = message;
  if (!held_.empty() && !is_failure(held_.back().status)) {
    if (!failure) {
      // Not written yet: the newest takes its place (a repeat only while what it replaces was one).
      held_.back() = HeldStatus{message.status, repeat && held_.back().repeat};
      return Taken::Held;
    }
    // A repeat only stands for a beat; a failure after it is news, written in its place.
    if (held_.back().repeat) held_.pop_back();
  }
  held_.push_back(HeldStatus{message.status, repeat});
  if (failure) ++failures_;
  while (failures_ > kMaxHeldFailures) {
    // The oldest failure goes, with the status before it that it had already followed.
    if (is_failure(pop().status)) ++left_out_;
  }
  return Taken::Held;
}

HeldStatus SyncStatusHold::pop() {
  const HeldStatus front = held_.front();
  held_.pop_front();
  if (is_failure(front.status)) --failures_;
  return front;
}

}  // namespace vardel::eventrelay
