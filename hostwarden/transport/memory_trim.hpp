#pragma once

#include <memory>

// Returns freed heap memory to the system after a burst: the allocator keeps what a burst of
// connections freed (bodies, sessions) as free space in its arenas, resident until reused, and the
// board's other programs are the ones that pay when memory runs short. A release schedules one
// check a little later (many releases, one check); the check trims only when the arenas hold much
// free space, so a quiet service never trims.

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

// Free bytes in the allocator's arenas; trims them when above the threshold. True when it trimmed.
bool trim_free_memory(std::size_t threshold = kTrimThresholdBytes);

class MemoryTrim {
 public:
  using Check = std::function<void()>;

  // `check` runs `delay` after the first release of a burst (trim_free_memory by default).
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
  };
  std::shared_ptr<State> state_;
};

}  // namespace vardel::hostwarden
