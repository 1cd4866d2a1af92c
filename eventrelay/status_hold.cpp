#include "eventrelay/status_hold.hpp"

namespace vardel::eventrelay {

SyncStatusHold::Taken SyncStatusHold::take(const SyncStatusMessage& message) {
  const bool failure = is_failure(message.status);
  if (failure && last_taken_ == message) return Taken::Resent;
  last_taken_ = message;
  if (!failure && !held_.empty() && !is_failure(held_.back())) {
    held_.back() = message.status;  // not written yet: the newest takes its place
    return Taken::Held;
  }
  held_.push_back(message.status);
  if (failure) ++failures_;
  while (failures_ > kMaxHeldFailures) {
    // The oldest failure goes, with the status before it that it had already followed.
    if (is_failure(pop())) ++left_out_;
  }
  return Taken::Held;
}

utils::SyncStatus SyncStatusHold::pop() {
  const utils::SyncStatus front = held_.front();
  held_.pop_front();
  if (is_failure(front)) --failures_;
  return front;
}

void SyncStatusHold::drop_moot_repeats(std::optional<utils::SyncStatus> last_written) {
  while (held_.size() > 1 && front_repeats(last_written)) pop();
}

bool SyncStatusHold::front_repeats(std::optional<utils::SyncStatus> last_written) const noexcept {
  return !held_.empty() && !is_failure(held_.front()) && held_.front() == last_written;
}

}  // namespace vardel::eventrelay
