#pragma once

// RateLimiter: lets each key through at most once per minimum interval.
//
//   RateLimiter limiter(std::chrono::seconds(10));
//   if (limiter.elapsed(name)) record(name, value);
//
// A key passes when it is new, or when strictly more than `min_interval` has passed since it last
// passed; only a key that passes has its time renewed (so a key polled often still passes once per
// interval). Times come from the monotonic clock; tests may give their own clock. One task.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vardel::utils {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit RateLimiter(Clock::duration min_interval, Now now = &Clock::now);

  bool elapsed(std::string_view key);

  Clock::duration min_interval() const noexcept { return min_interval_; }
  std::size_t size() const noexcept { return last_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  Clock::duration min_interval_;
  Now now_;
  std::unordered_map<std::string, Clock::time_point, Hash, std::equal_to<>> last_;
};

}  // namespace vardel::utils
