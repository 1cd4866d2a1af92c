#pragma once

// The recording rule of one group, without I/O: which pairs become lines, and when.
//
// A pair (name, text or absent) is recorded when its value changed (MultiChangeTracker) and, in a
// rate-limited group, the name's RateLimiter lets it through; the limiter is asked for every pair,
// changed or not, so an unchanged rewrite after the interval restarts it.
//
// A change that the limit holds back is not lost: it is kept as the name's pending value and
// recorded once the name's interval has passed (flush(), driven by a timer at next_flush()), stamped
// with the time of recording. A newer held-back change replaces the pending one; a pending value
// equal to the last recorded one is dropped. Each name still gets at most one line per interval.
//
//   GroupRecorder recorder(std::chrono::seconds(1));
//   if (auto record = recorder.on_pair("PTO_SPEED", "540")) write(*record);
//   ... at recorder.next_flush(): for (auto& record : recorder.flush()) write(record);

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "timing/multi_change_tracker.hpp"
#include "timing/rate_limiter.hpp"

namespace vardel::samplejournal {

// A pending value that the limiter still refuses at its due time is tried again this much later.
inline constexpr std::chrono::milliseconds kFlushRetry{1};

struct Record {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const Record&) const = default;
};

class GroupRecorder {
 public:
  using Clock = utils::RateLimiter::Clock;
  using Now = utils::RateLimiter::Now;

  // No interval: every change is recorded at once.
  explicit GroupRecorder(std::optional<Clock::duration> min_interval, Now now = &Clock::now);

  // The record this pair makes now, if any.
  std::optional<Record> on_pair(std::string_view name, std::optional<std::string_view> value);
  // The pending values whose interval has passed, in name order; each renews its name's interval.
  std::vector<Record> flush();
  // When the next pending value falls due; none when nothing is pending.
  std::optional<Clock::time_point> next_flush() const;

  std::size_t pending() const noexcept { return pending_.size(); }
  bool rate_limited() const noexcept { return limiter_.has_value(); }

 private:
  struct Held {
    std::optional<std::string> value;
    Clock::time_point due;  // strictly after the name's last pass plus the interval
  };
  Record take(std::string_view name, std::optional<std::string_view> value);

  Now now_;
  utils::MultiChangeTracker tracker_;
  std::optional<utils::RateLimiter> limiter_;
  // Rate-limited groups only, one entry per name at most.
  std::unordered_map<std::string, Clock::time_point> last_pass_;  // what the limiter holds, mirrored
  std::unordered_map<std::string, std::optional<std::string>> recorded_;
  std::unordered_map<std::string, Held> pending_;
};

}  // namespace vardel::samplejournal
