#pragma once

// What the writer of CLOUD_SYNC_STATUS holds between the channel's sync-status events and its paced
// writes. Pure: no Asio, so it is tested on sequences of messages.
//
// Every write of the parameter wakes farmmirror, which retries after a Failed or Partial (twice in its
// life) and keeps its watchdog armed while a sync is under way; the controller's fault check reads the
// value too. So what is held keeps:
// - every failure (Failed, Partial), in the order the cloud sent it: farmmirror's retries and the
//   fault check act on each one, and one must not be folded into a later status;
// - but a failure the cloud sent twice is one failure, not two, and is not held again: it would
//   spend a second retry on one failure of the cloud. It is a copy when it equals (status, date and
//   error count) the last message taken on its own channel (a resend), or a failure taken on another
//   channel that no copy has matched yet (the board gets each message on the user's channel and on
//   the asset's, the second perhaps seconds behind and with other messages between). Each failure
//   taken stands for at most one copy from the other channel, so a second failure with the same
//   date that follows another status on its channel (Failed, Syncing, Failed) is a failure of its
//   own, and so is its copy's match on the other channel;
// - between two failures, and after the last one, only the newest other status (a flood of them
//   folds into one).
// Another status equal to the one the writer wrote last is a repeat (a Syncing the cloud sends as a
// beat): the writer writes it only once its refresh time is up, and only while it is still the
// newest (drop_moot_repeats, front_repeats). A failure is never a repeat.
// What is held is bounded: the last kMaxHeldFailures failures with the statuses around them; the
// failures a flood pushes past that are counted.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "domain/enums.hpp"
#include "eventrelay/records.hpp"

namespace vardel::eventrelay {

inline constexpr std::size_t kMaxHeldFailures = 4;
// How many channels the hold remembers the last message of, and how many failures it keeps waiting
// for their copy from the other channel (the oldest go first). The board listens on two channels,
// and a copy comes within seconds, a few messages later.
inline constexpr std::size_t kRememberedChannels = 4;
inline constexpr std::size_t kRememberedFailures = 8;

class SyncStatusHold {
 public:
  enum class Taken { Held, Resent };

  static bool is_failure(utils::SyncStatus status) noexcept {
    return status == utils::SyncStatus::Failed || status == utils::SyncStatus::Partial;
  }

  // Takes the message the service sent now on `channel` (empty when it named none). A failure that
  // is a copy (above) is Resent and nothing is held.
  Taken take(const SyncStatusMessage& message, std::string_view channel);

  bool empty() const noexcept { return held_.empty(); }
  std::size_t size() const noexcept { return held_.size(); }
  // The oldest status owed (not empty()).
  utils::SyncStatus front() const noexcept { return held_.front(); }
  // Takes it out, as the writer begins to write it.
  utils::SyncStatus pop();

  // Drops from the front the repeats of `last_written` that a newer status follows: a repeat only
  // stands for a beat, and the newer status is written in its place.
  void drop_moot_repeats(std::optional<utils::SyncStatus> last_written);
  // Whether the front repeats `last_written` (written as a beat, once its refresh time is up).
  bool front_repeats(std::optional<utils::SyncStatus> last_written) const noexcept;

  // Failures left out because newer ones filled what is held, since the start.
  std::uint64_t left_out() const noexcept { return left_out_; }

 private:
  std::deque<utils::SyncStatus> held_;
  std::size_t failures_ = 0;  // failures in held_
  // A channel is remembered by a hash of its name: the name is the peer's text, of any length.
  struct OnChannel {
    std::size_t channel;
    SyncStatusMessage message;
  };
  // Whether `message` taken on `channel` is a copy; a failure of another channel it matches is
  // used up.
  bool is_copy(const SyncStatusMessage& message, std::size_t channel);

  std::deque<OnChannel> last_taken_;          // per channel, the latest channel first
  std::deque<OnChannel> unmatched_failures_;  // oldest first
  std::uint64_t left_out_ = 0;
};

}  // namespace vardel::eventrelay
