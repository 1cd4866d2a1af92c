// Preloaded into a program under test: the first child that asks for a process group of its own
// (setpgid(0, 0), which a child does between its fork and its exec) waits there until its parent
// has gone, after creating the file HOLD_FORK_MARKER names. A test kills the parent in that
// window at will, instead of hoping for an instant that lasts microseconds.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

extern "C" int setpgid(pid_t pid, pid_t pgid) {
  const char* marker = std::getenv("HOLD_FORK_MARKER");
  if (marker != nullptr && pid == 0 && pgid == 0) {
    const long parent = syscall(SYS_getppid);
    // Only the first child holds: the marker is created exclusively.
    const int fd =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, marker, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
    if (fd >= 0) {
      syscall(SYS_close, fd);
      const struct timespec pause = {0, 10 * 1000 * 1000};
      while (syscall(SYS_getppid) == parent) nanosleep(&pause, nullptr);
    }
  }
  return static_cast<int>(syscall(SYS_setpgid, pid, pgid));
}
