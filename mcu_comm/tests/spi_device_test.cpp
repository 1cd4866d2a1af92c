// labels: spi_link
// The spidev device's failure paths (there is no SPI controller here): every failing step gives its
// I/O error and leaves no descriptor (and so no lock) behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "mcu_comm/spi.hpp"
#include "testing/temp_dir.hpp"

using vardel::mcu_comm::SpiDevice;
namespace fs = std::filesystem;

namespace {

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Whether a new open file of `path` can take the exclusive lock now (it is released at once).
bool lock_is_free(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace

TEST(SpiDevice, MissingPath) {
  vardel::testing::TempDir dir;
  const auto before = open_descriptors();
  auto device = SpiDevice::from_path((dir / "spidev3.0").string(), 4000000);
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(open_descriptors(), before);
}

TEST(SpiDevice, RegularFileFailsAtTheConfigurationAndIsClosedAgain) {
  vardel::testing::TempDir dir;
  const auto path = dir / "spidev3.0";
  vardel::testing::write_file(path, "not a device");
  const auto before = open_descriptors();
  auto device = SpiDevice::from_path(path.string(), 4000000);
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), std::error_code(ENOTTY, std::system_category()));
  EXPECT_EQ(open_descriptors(), before);
  // The lock went with the descriptor.
  EXPECT_TRUE(lock_is_free(path));
}

// Another process that holds the exclusive lock on a file until it is told to let go.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& path) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child.
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR);
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 'n';
    locked_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() { let_go(); }
  bool locked() const { return locked_; }
  void let_go() {
    if (release_ >= 0) ::close(std::exchange(release_, -1));
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST(SpiDevice, FileLockedByAnotherProcessFailsAtOnceWithWouldBlock) {
  vardel::testing::TempDir dir;
  const auto path = dir / "spidev3.0";
  vardel::testing::write_file(path, "");
  LockHolder holder(path);
  ASSERT_TRUE(holder.locked());
  const auto before = open_descriptors();
  auto device = SpiDevice::from_path(path.string(), 4000000);
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), std::errc::operation_would_block);
  EXPECT_EQ(open_descriptors(), before);
  holder.let_go();
  // With the holder gone, the same path gets past the lock (and fails at the configuration).
  device = SpiDevice::from_path(path.string(), 4000000);
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), std::error_code(ENOTTY, std::system_category()));
}
