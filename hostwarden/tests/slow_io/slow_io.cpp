// Preloaded into a program under test: every pwrite waits SLOW_IO_PWRITE_MS milliseconds, every
// unlinkat SLOW_IO_UNLINK_MS, and every read of a file beneath a folder "vardel_update" (an
// unpacked update, as the tree hash reads it) SLOW_IO_READ_MS (unset: no wait) before it is made,
// as on a slow card, so that a test can signal the program while it unpacks an archive, hashes
// its tree or removes a folder, instead of hoping for an instant that lasts milliseconds. The
// calls themselves go straight to the kernel.

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void wait_ms(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return;
  const long ms = std::atol(text);
  if (ms <= 0) return;
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000 * 1000};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  wait_ms("SLOW_IO_PWRITE_MS");
  return syscall(SYS_pwrite64, fd, buffer, size, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t size, off_t offset) {
  wait_ms("SLOW_IO_PWRITE_MS");
  return syscall(SYS_pwrite64, fd, buffer, size, offset);
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) {
  wait_ms("SLOW_IO_UNLINK_MS");
  return static_cast<int>(syscall(SYS_unlinkat, dirfd, path, flags));
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  if (std::getenv("SLOW_IO_READ_MS") != nullptr) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length > 0) {
      target[length] = '\0';
      if (std::strstr(target, "/vardel_update/") != nullptr) wait_ms("SLOW_IO_READ_MS");
    }
  }
  return syscall(SYS_read, fd, buffer, size);
}
