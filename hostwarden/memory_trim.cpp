/*
 * Returns free heap memory to the system through glibc, either at once or after a delay that
 * merges a burst of releases into one trim.
 */
#include "hostwarden/memory_trim.hpp"

#include <malloc.h>

namespace vardel::hostwarden {

bool trim_free_memory(std::size_t threshold) {
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks < threshold) return false;
  ::malloc_trim(0);
  return true;
}

void MemoryTrim::after_release() {
  if (*scheduled_) return;
  *scheduled_ = true;
  timer_.expires_after(kTrimDelay);
  // The weak pointer lets a late handler notice that its owner is gone.
  timer_.async_wait([scheduled = std::weak_ptr<bool>(scheduled_)](const boost::system::error_code& ec) {
    const auto owner = scheduled.lock();
    if (ec || !owner) return;  // cancelled, or the owner is gone
    *owner = false;
    trim_free_memory();
  });
}

}  // namespace vardel::hostwarden
