// labels: unit hostwarden
// Heap memory freed after a burst goes back to the system when the allocator holds much of it free;
// a burst of releases schedules one check, and a trim that goes with a check pending is safe; a
// trim is not repeated over memory an earlier one gave back, and checks take a small share of the
// loop however long releases go on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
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

// A burst of small blocks (what bodies and sessions leave behind) of which one in a hundred stays:
// the freed memory lies between live blocks, where the allocator's own trimming at the top never
// reaches. The blocks that stay are added to `kept`.
[[maybe_unused]] void burst(std::vector<std::unique_ptr<char[]>>& kept) {
  constexpr int kBlocks = 200000;
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[240]);
    for (int j = 0; j < 240; j += 64) blocks.back()[j] = 1;
  }
  for (int i = 0; i < kBlocks; i += 100) kept.push_back(std::move(blocks[i]));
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

// The check trimmed whenever the arenas held 4 MiB free, and free bytes stay free once their pages
// are given back: while releases went on it trimmed every half second over the same memory, a
// walk of every free block and a call to the kernel for each (a quarter of the loop's time with a
// few thousand handlers ending). Now only resident free memory that grew since the last trim is
// trimmed.
TEST(MemoryTrim, ATrimIsNotRepeatedOverMemoryAnEarlierOneGaveBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(VARDEL_SANITIZED)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine, not in the C library's heap";
#else
  std::vector<std::unique_ptr<char[]>> kept;
  burst(kept);
  vardel::hostwarden::FreeHeap heap;
  EXPECT_TRUE(heap.trim_if_grown());
  EXPECT_FALSE(heap.trim_if_grown()) << "nothing was freed since the last trim";
  // A new burst makes the freed memory resident again, then frees it: trimmed again.
  burst(kept);
  EXPECT_TRUE(heap.trim_if_grown());
#endif
}

// Releases that go on for three seconds, a check that takes 20 ms: a check followed every
// release burst by its delay (5 ms), some 120 of them, the loop busy with them most of the time.
// A check now waits fifty times as long as the last one took.
TEST(MemoryTrim, ChecksTakeAFewPerCentOfTheLoopWhileReleasesGoOn) {
  using Clock = std::chrono::steady_clock;
  boost::asio::io_context io;
  int checks = 0;
  Clock::duration in_checks{};
  vardel::hostwarden::MemoryTrim trim(io.get_executor(), std::chrono::milliseconds(5), [&] {
    const auto start = Clock::now();
    ++checks;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    in_checks += Clock::now() - start;
  });
  boost::asio::steady_timer releases(io);
  const auto start = Clock::now();
  const auto until = start + std::chrono::milliseconds(3000);
  std::function<void()> release = [&] {
    trim.after_release();
    if (Clock::now() >= until) return;
    releases.expires_after(std::chrono::milliseconds(2));
    releases.async_wait([&](const boost::system::error_code&) { release(); });
  };
  release();
  io.run_until(until);
  const double share = std::chrono::duration<double>(in_checks) / std::chrono::duration<double>(Clock::now() - start);
  EXPECT_LE(checks, 4);
  EXPECT_LT(share, 0.05) << checks << " checks";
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
