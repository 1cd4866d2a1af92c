#pragma once

#include <chrono>
#include <cstdint>

namespace vardel::mcu_comm {

// A token bucket that starts full and gains one token per interval, up to its capacity. Pure: the
// caller passes the current instant and does the waiting.
class TokenBucket {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  TokenBucket(std::uint32_t capacity, std::chrono::nanoseconds interval, Instant now) noexcept;

  // Takes one token: zero when one was there, otherwise how long to wait until the next one is
  // due. Either way the token is spoken for, so the caller waits that long and goes on.
  std::chrono::nanoseconds take(Instant now) noexcept;

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds burst_;  // capacity * interval
  // The instant by which all tokens taken so far are paid back (a full bucket has it at or before now).
  Instant paid_until_;
};

}  // namespace vardel::mcu_comm
