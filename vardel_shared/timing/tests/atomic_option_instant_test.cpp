// labels: unit spi_link
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "timing/atomic_option_instant.hpp"

using vardel::utils::AtomicOptionInstant;
using namespace std::chrono_literals;

TEST(AtomicOptionInstant, FreshValueIsEmpty) {
  AtomicOptionInstant value;
  EXPECT_FALSE(value.load(std::memory_order_relaxed).has_value());
  EXPECT_FALSE(value.load(std::memory_order_acquire).has_value());
}

TEST(AtomicOptionInstant, StoredInstantsLoadBackToTheNanosecond) {
  AtomicOptionInstant value;
  const auto base = value.base();
  // Offset 0 must load as the base and not as empty, since only the all-ones word means empty. 200
  // years is about 6.3e18 ns, still inside a signed 64-bit count.
  for (auto offset : {0ns, 1ns, 999'999'999ns, std::chrono::nanoseconds(24h * 365 * 200)}) {
    value.store(base + offset, std::memory_order_release);
    auto loaded = value.load(std::memory_order_acquire);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded - base, offset);
  }
  // A later store replaces an earlier one; there is no way back to empty.
  const auto now = AtomicOptionInstant::Clock::now();
  value.store(now, std::memory_order_relaxed);
  EXPECT_EQ(value.load(std::memory_order_relaxed), now);
}

TEST(AtomicOptionInstant, InstantsBeforeTheBaseLoadAsTheBase) {
  const auto base = AtomicOptionInstant::Clock::now();
  AtomicOptionInstant value(base);
  // Clamped to offset 0: a plain unsigned subtraction would wrap -1 ns to all ones, which is the
  // empty mark.
  value.store(base - 1ns, std::memory_order_seq_cst);
  EXPECT_EQ(value.load(std::memory_order_seq_cst), base);
  value.store(base - 1000h, std::memory_order_seq_cst);
  EXPECT_EQ(value.load(std::memory_order_seq_cst), base);
}

TEST(AtomicOptionInstant, ReaderSeesWholeInstantsFromAnotherThread) {
  AtomicOptionInstant value;
  const auto base = value.base();
  // Offsets whose high and low halves both change, so a torn read would show a value never written.
  std::vector<std::chrono::nanoseconds> written;
  // The multiplier is 2^32 + 1, so i = 3 gives 0x3'0000'0003. Both halves equal i, and a mix of
  // halves from two different writes would leave a remainder.
  for (std::int64_t i = 1; i <= 2000; ++i) written.push_back(std::chrono::nanoseconds(i * 0x1'0000'0001LL));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (auto offset : written) value.store(base + offset, std::memory_order_release);
    // Set after the last store, so the reader keeps loading while offsets are still being written.
    done.store(true);
  });
  std::size_t seen = 0;
  while (!done.load()) {
    // Empty is a valid result until the writer's first store.
    if (auto loaded = value.load(std::memory_order_acquire)) {
      const auto offset = (*loaded - base).count();
      ASSERT_EQ(offset % 0x1'0000'0001LL, 0) << offset;
      ++seen;
    }
  }
  writer.join();
  // The join makes the last store visible, so the final offset is exactly 2000 times the
  // multiplier.
  EXPECT_EQ(value.load(std::memory_order_acquire), base + written.back());
  (void)seen;
}

TEST(AtomicOptionInstantDeathTest, NonsenseOrderingsStopTheProgram) {
  // This style runs the test binary afresh for the child process instead of continuing from a bare
  // fork, which is risky when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AtomicOptionInstant value;
  // The text is matched against the child's stderr, where the message is printed before the abort.
  EXPECT_DEATH((void)value.load(std::memory_order_release), "release load");
  EXPECT_DEATH(value.store(value.base(), std::memory_order_acquire), "acquire store");
}
