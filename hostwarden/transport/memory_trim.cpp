#include "hostwarden/transport/memory_trim.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vardel::hostwarden {

namespace {

// Resident bytes of this process (0 when unknown).
long long resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  long long pages_total = 0;
  long long pages_resident = 0;
  const int read = std::fscanf(statm, "%lld %lld", &pages_total, &pages_resident);
  std::fclose(statm);
  return read == 2 ? pages_resident * ::sysconf(_SC_PAGESIZE) : 0;
}

// Resident bytes that no block in use accounts for: free heap still resident, with the program's
// code, stacks and what else is not the heap's (which stays about the same).
long long resident_unused(const struct mallinfo2& info) {
  return resident_bytes() - static_cast<long long>(info.uordblks + info.hblkhd);
}

}  // namespace

bool trim_free_memory(std::size_t threshold) {
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks < threshold) return false;
  ::malloc_trim(0);
  return true;
}

bool FreeHeap::trim_if_grown() {
  const struct mallinfo2 info = ::mallinfo2();
  // Free bytes stay free after a trim (the pages go, the blocks stay the allocator's): only what
  // became resident again since says whether a trim would give anything back.
  if (info.fordblks < threshold_) return false;
  const long long unused = resident_unused(info);
  if (unused < unused_after_trim_ + static_cast<long long>(threshold_)) {
    // Memory reused since makes the mark too high: it follows the lowest seen.
    unused_after_trim_ = std::min(unused_after_trim_, unused);
    return false;
  }
  ::malloc_trim(0);
  unused_after_trim_ = resident_unused(::mallinfo2());
  return true;
}

MemoryTrim::MemoryTrim(const boost::asio::any_io_executor& executor, std::chrono::milliseconds delay, Check check)
    : timer_(executor), delay_(delay), state_(std::make_shared<State>()) {
  state_->check = check ? std::move(check) : Check([heap = std::make_shared<FreeHeap>()] { heap->trim_if_grown(); });
}

void MemoryTrim::after_release() {
  if (state_->scheduled) return;
  state_->scheduled = true;
  timer_.expires_at(std::max(std::chrono::steady_clock::now() + delay_, state_->not_before));
  timer_.async_wait([state = std::weak_ptr<State>(state_)](const boost::system::error_code& ec) {
    const auto owner = state.lock();
    if (ec || !owner) return;  // cancelled, or the owner is gone
    owner->scheduled = false;
    const auto start = std::chrono::steady_clock::now();
    owner->check();
    const auto end = std::chrono::steady_clock::now();
    owner->not_before = end + kTrimCostFactor * (end - start);
  });
}

}  // namespace vardel::hostwarden
