/*
 * Remembers for each key when it last passed and refuses it until the interval is exceeded.
 */
#include "timing/rate_limiter.hpp"

#include <utility>

namespace vardel::utils {

RateLimiter::RateLimiter(Clock::duration min_interval, Now now) : min_interval_(min_interval), now_(std::move(now)) {}

bool RateLimiter::elapsed(std::string_view key) {
  const Clock::time_point now = now_();
  const auto it = last_.find(key);
  if (it == last_.end()) {
    last_.emplace(std::string(key), now);
    return true;
  }
  // With 10 s, a call exactly 10 s later is refused.
  if (now - it->second <= min_interval_) return false;
  it->second = now;
  return true;
}

}  // namespace vardel::utils
