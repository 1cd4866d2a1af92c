#include "hostwarden/transport/memory_trim.hpp"

#include <malloc.h>

#include <utility>

namespace vardel::hostwarden {

bool trim_free_memory(std::size_t threshold) {
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks < threshold) return false;
  ::malloc_trim(0);
  return true;
}

MemoryTrim::MemoryTrim(const boost::asio::any_io_executor& executor, std::chrono::milliseconds delay, Check check)
    : timer_(executor), delay_(delay), state_(std::make_shared<State>()) {
  state_->check = check ? std::move(check) : Check([] { trim_free_memory(); });
}

void MemoryTrim::after_release() {
  if (state_->scheduled) return;
  state_->scheduled = true;
  timer_.expires_after(delay_);
  timer_.async_wait([state = std::weak_ptr<State>(state_)](const boost::system::error_code& ec) {
    const auto owner = state.lock();
    if (ec || !owner) return;  // cancelled, or the owner is gone
    owner->scheduled = false;
    owner->check();
  });
}

}  // namespace vardel::hostwarden
