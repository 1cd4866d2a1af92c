#include "mcu_comm/token_bucket.hpp"

#include <algorithm>

namespace vardel::mcu_comm {

TokenBucket::TokenBucket(std::uint32_t capacity, std::chrono::nanoseconds interval, Instant now) noexcept
    : interval_(interval), burst_(interval * capacity), paid_until_(now) {}

std::chrono::nanoseconds TokenBucket::take(Instant now) noexcept {
  paid_until_ = std::max(paid_until_, now) + interval_;
  // Tokens still owed beyond the bucket's capacity must be waited for.
  const auto owed = paid_until_ - now;
  return owed > burst_ ? owed - burst_ : std::chrono::nanoseconds::zero();
}

}  // namespace vardel::mcu_comm
