#pragma once

#include <memory>

// Returns freed heap memory to the system after a burst: the allocator keeps what a burst of
// connections freed (bodies, sessions) as free space in its arenas, resident until reused, and the
// board's other programs are the ones that pay when memory runs short. A release schedules one
// check a little later (many releases, one check); the check trims only when free heap that is
// resident grew by much since the last trim, so a quiet service never trims, and a trim is not
// repeated over memory an earlier one already gave back (each trim walks every free block and asks
// the kernel for each page range: done every half second while releases went on, that took a
// quarter of the loop). Checks, with their trims, take at most a fiftieth of the loop's time: the
// next one waits kTrimCostFactor times as long as the last one took.

#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vardel::hostwarden {

// Free heap bytes above which the check gives memory back.
inline constexpr std::size_t kTrimThresholdBytes = 4 * 1024 * 1024;
// How long after a release the check runs.
inline constexpr std::chrono::milliseconds kTrimDelay{500};
// After a check that took d, the next runs no sooner than kTrimCostFactor x d after it.
inline constexpr int kTrimCostFactor = 50;

// Free bytes in the allocator's arenas; trims them when above the threshold. True when it trimmed.
bool trim_free_memory(std::size_t threshold = kTrimThresholdBytes);

// The check MemoryTrim makes by default: trims when the arenas hold more than `threshold` free and
// the resident memory that no block in use accounts for grew by more than `threshold` since the
// last trim (memory freed, or freed memory used and freed again). True when it trimmed.
class FreeHeap {
 public:
  explicit FreeHeap(std::size_t threshold = kTrimThresholdBytes) : threshold_(threshold) {}
  bool trim_if_grown();

 private:
  std::size_t threshold_;
  long long unused_after_trim_ = 0;  // resident bytes beyond the blocks in use, after the last trim
};

class MemoryTrim {
 public:
  using Check = std::function<void()>;

  // `check` runs `delay` after the first release of a burst (FreeHeap::trim_if_grown by default).
  explicit MemoryTrim(const boost::asio::any_io_executor& executor, std::chrono::milliseconds delay = kTrimDelay,
                      Check check = {});
  // Something large may have been freed: check soon (once for a burst of calls). Loop thread only.
  void after_release();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds delay_;
  // Shared with the pending wait, with the flag: a wait already completed when the owner goes still
  // runs its handler, which must then find the owner gone.
  struct State {
    bool scheduled = false;
    Check check;
    // The earliest the next check may run: kTrimCostFactor times the last one's time after it.
    std::chrono::steady_clock::time_point not_before{};
  };
  std::shared_ptr<State> state_;
};

}  // namespace vardel::hostwarden
