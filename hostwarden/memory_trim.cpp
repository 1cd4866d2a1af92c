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
  if (scheduled_) return;
  scheduled_ = true;
  timer_.expires_after(kTrimDelay);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the owner may be gone
    scheduled_ = false;
    trim_free_memory();
  });
}

}  // namespace vardel::hostwarden
