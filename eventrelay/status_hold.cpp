#include "eventrelay/status_hold.hpp"

#include <algorithm>
#include <functional>

namespace vardel::eventrelay {

bool SyncStatusHold::is_copy(const SyncStatusMessage& message, std::size_t channel) {
  if (!is_failure(message.status)) return false;
  const auto own = std::ranges::find(last_taken_, channel, &OnChannel::channel);
  if (own != last_taken_.end() && own->message == message) return true;  // resent on its channel
  const auto original = std::ranges::find_if(unmatched_failures_, [&](const OnChannel& taken) {
    return taken.channel != channel && taken.message == message;
  });
  if (original == unmatched_failures_.end()) return false;
  unmatched_failures_.erase(original);  // it stands for one copy only
  return true;
}

SyncStatusHold::Taken SyncStatusHold::take(const SyncStatusMessage& message, std::string_view channel_name) {
  const std::size_t channel = std::hash<std::string_view>{}(channel_name);
  const bool copy = is_copy(message, channel);
  // The latest message of its channel, whether a copy or not: a resend is judged against it.
  if (const auto own = std::ranges::find(last_taken_, channel, &OnChannel::channel); own != last_taken_.end()) {
    last_taken_.erase(own);
  }
  last_taken_.push_front({channel, message});
  if (last_taken_.size() > kRememberedChannels) last_taken_.pop_back();
  if (copy) return Taken::Resent;

  const bool failure = is_failure(message.status);
  if (failure) {
    unmatched_failures_.push_back({channel, message});
    if (unmatched_failures_.size() > kRememberedFailures) unmatched_failures_.pop_front();
  }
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
