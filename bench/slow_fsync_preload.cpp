// Preloaded into a program under benchmark (LD_PRELOAD): every fsync and fdatasync takes at least
// SLOW_FSYNC_MS milliseconds (20 by default), as on the board's SD card, then does its work.

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

void wait_as_a_card() {
  const char* text = std::getenv("SLOW_FSYNC_MS");
  const long ms = text != nullptr ? std::atol(text) : 20;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  wait_as_a_card();
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto next = real<int (*)(int)>("fdatasync");
  wait_as_a_card();
  return next(fd);
}
