#pragma once

// The pause between two looks of a test that waits for a condition it cannot be told of. A wait
// that ends at once is seen at once: 10 ms between the first looks. After that, a tenth of the
// time waited so far, up to 100 ms: a sign that took seconds to come is seen a few per cent later,
// and a wait of a minute takes some 600 looks instead of 6,000 (each a wake of the test process, on
// a loaded machine a share of a core taken from the programs it waits on). A look that costs more (a
// process started for it, a large file read) is followed by four times its own length, up to 200 ms,
// so that polling takes at most a fifth of a core.

#include <algorithm>
#include <chrono>
#include <thread>

namespace vardel::testing {

class PollPace {
 public:
  using Clock = std::chrono::steady_clock;

  // The pause after a look that took `look`.
  Clock::duration next(Clock::duration look) const {
    using namespace std::chrono;
    const auto waited = Clock::now() - start_;
    const auto pause = std::clamp<Clock::duration>(waited / 10, milliseconds(10), milliseconds(100));
    return std::max(pause, std::clamp<Clock::duration>(4 * look, milliseconds(10), milliseconds(200)));
  }
  // Sleeps that pause, but not past `deadline`.
  void pause(Clock::duration look, Clock::time_point deadline = Clock::time_point::max()) const {
    const auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min(next(look), deadline - now));
  }

 private:
  Clock::time_point start_ = Clock::now();
};

}  // namespace vardel::testing
