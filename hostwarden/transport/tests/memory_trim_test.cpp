// labels: unit hostwarden
// Heap memory freed after a burst goes back to the system when the allocator holds much of it free;
// a burst of releases schedules one check, and a trim that goes with a check pending is safe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hostwarden/transport/memory_trim.hpp"

namespace memory_trim_test {

namespace {

// Resident bytes of this process.
[[maybe_unused]] long resident_bytes() {
  long pages_total = 0;
  long pages_resident = 0;
  std::ifstream("/proc/self/statm") >> pages_total >> pages_resident;
  return pages_resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

TEST(MemoryTrim, FreedHeapBetweenLiveBlocksIsReturned) {
#if defined(__SANITIZE_ADDRESS__) || defined(VARDEL_SANITIZED)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine, not in the C library's heap";
#else
  // A burst of small blocks (what bodies and sessions leave behind); one in a hundred stays, so the
  // freed memory lies between live blocks, where the allocator's own trimming at the top never
  // reaches.
  constexpr int kBlocks = 200000;
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[240]);
    blocks.back()[0] = static_cast<char>(i);
    for (int j = 0; j < 240; j += 64) blocks.back()[j] = 1;
  }
  for (int i = 0; i < kBlocks; ++i) {
    if (i % 100 != 0) blocks[i].reset();
  }
  const long before = resident_bytes();
  EXPECT_FALSE(vardel::hostwarden::trim_free_memory(std::size_t{1} << 40));  // below the threshold: kept
  EXPECT_TRUE(vardel::hostwarden::trim_free_memory());
  const long after = resident_bytes();
  EXPECT_LT(after, before - 16 * 1024 * 1024) << "before " << before << ", after " << after;
#endif
}

TEST(MemoryTrim, ABurstOfReleasesSchedulesOneCheckAfterTheDelay) {
  using Clock = std::chrono::steady_clock;
  boost::asio::io_context io;
  constexpr std::chrono::milliseconds kDelay{20};
  std::vector<Clock::time_point> checks;
  vardel::hostwarden::MemoryTrim trim(io.get_executor(), kDelay, [&] { checks.push_back(Clock::now()); });
  const auto first = Clock::now();
  for (int i = 0; i < 100; ++i) trim.after_release();
  io.run();  // returns when nothing is pending any more
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_GE(checks[0] - first, kDelay);
  // A release after the check schedules the next one.
  trim.after_release();
  trim.after_release();
  io.restart();
  io.run();
  EXPECT_EQ(checks.size(), 2u);
}

TEST(MemoryTrim, ATrimThatGoesWithACheckPendingIsSafe) {
  struct Case {
    const char* what;
    bool wait_done;  // the wait has completed (its handler queued) when the trim goes
  };
  for (const Case c : {Case{"the wait still pending: cancelled", false},
                       Case{"the wait already completed: its handler finds the owner gone", true}}) {
    boost::asio::io_context io;
    int checks = 0;
    auto trim = std::make_unique<vardel::hostwarden::MemoryTrim>(io.get_executor(), std::chrono::milliseconds(1),
                                                                 [&] { ++checks; });
    trim->after_release();
    if (!c.wait_done) {
      trim.reset();
    } else {
      // A timer due before the trim's destroys it. Once both are due, one pass of the loop takes
      // both: the trim's handler is already queued when the first handler destroys the trim, and
      // runs after it with no error (what the service's shutdown met).
      boost::asio::steady_timer first(io);
      first.expires_at(std::chrono::steady_clock::now() - std::chrono::hours(1));
      first.async_wait([&](const boost::system::error_code&) { trim.reset(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both due before the loop runs
    }
    io.run();
    EXPECT_EQ(trim, nullptr) << c.what;
    EXPECT_EQ(checks, 0) << c.what;
  }
}

}  // namespace memory_trim_test
