#pragma once

// Backoff: the waits between attempts of something that is sent again after a failure: the first
// wait, doubled after every further failure in a row, up to a ceiling.
//
//   utils::Backoff backoff;                     // 1 s, 2 s, 4 s, ... 5 min, 5 min, ...
//   item.due = now + backoff.delay(++item.failures);
//
// The caller keeps the count of failures per item and sets it back to 0 after a success. Pure.

#include <chrono>
#include <cstdint>

namespace vardel::utils {

struct Backoff {
  std::chrono::milliseconds first{1'000};
  std::chrono::milliseconds ceiling{300'000};

  // The wait after `failures` failed attempts in a row; 0 failures need no wait.
  constexpr std::chrono::milliseconds delay(std::uint32_t failures) const noexcept {
    if (failures == 0 || first <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
    std::chrono::milliseconds wait = first;
    // Stops doubling at the ceiling, so the value never overflows however many failures there were.
    for (std::uint32_t i = 1; i < failures && wait < ceiling; ++i) wait *= 2;
    return wait < ceiling ? wait : ceiling;
  }
};

}  // namespace vardel::utils
