// labels: unit hostwarden
// Heap memory freed after a burst goes back to the system when the allocator holds much of it free.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include "hostwarden/memory_trim.hpp"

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
#if defined(__SANITIZE_ADDRESS__)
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

}  // namespace memory_trim_test
