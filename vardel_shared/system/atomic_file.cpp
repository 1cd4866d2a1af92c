/*
 * Replaces a file in one step by way of a temporary beside it, and clears away temporaries that an
 * earlier run left. The write goes through one open folder descriptor: pick the mode and owner,
 * create the temporary, set its rights, fill it, flush it, rename it, flush the folder. The order
 * matters, since the rename publishes whatever the temporary holds by then. The cleanup finds
 * leftovers by name alone, so it has to match the pattern the writer uses.
 */
#include "system/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vardel::utils {
namespace {

// Closes on every path out; the explicit close() of the success path reports its own error.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over and leaves -1, so the destructor does not close the same number
  // twice.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The value is padded to 16 lowercase hex digits, and remove_atomic_temporaries relies on that
// fixed width: for "a.conf" and 255 the name is ".a.conf.00000000000000ff.tmp".
std::string temp_name(const std::string& name) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format(".{}.{:016x}.tmp", name, engine());
}

std::expected<void, IoError> write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::from_errno(errno));
    }
    // write may take only part: after 4 of 10 bytes the loop goes on with the other 6.
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                                   const AtomicWriteOptions& options) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, fmt::format("not a file path: {}", path.string())));
  }
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.get() < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }

  mode_t mode = options.mode & 07777;
  bool set_owner = false;
  struct stat old {};
  // A link is looked at itself, not its target, so it fails the regular-file test and the new file
  // gets options.mode.
  if (options.keep_existing_mode_and_owner && ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
    set_owner = old.st_uid != ::geteuid() || old.st_gid != ::getegid();
  }

  std::string tmp;
  int raw = -1;
  // Only a name already taken leads to another try, eight at most; other errors return at once.
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    tmp = temp_name(name);
    // Mode 0 until fchmod below: the file never exists with wider rights than it ends up with.
    raw = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    if (raw < 0 && errno != EEXIST) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  if (raw < 0) {
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  Fd file{raw};

  // The caller's errno arrives as an argument, read before unlinkat can overwrite it.
  auto fail = [&](int err) -> std::expected<void, IoError> {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return std::unexpected(IoError::from_errno(err));
  };
  if (set_owner && ::fchown(file.get(), old.st_uid, old.st_gid) != 0) {
    return fail(errno);
  }
  // After fchown, which clears the set-id bits.
  if (::fchmod(file.get(), mode) != 0) {
    return fail(errno);
  }
  if (auto written = write_all(file.get(), contents); !written) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return written;
  }
  // The contents must be on disk before the rename, or a power cut could leave the final name on
  // an incomplete file.
  if (::fsync(file.get()) != 0) {
    return fail(errno);
  }
  if (::close(file.release()) != 0) {
    return fail(errno);
  }
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    return fail(errno);
  }
  if (::fsync(dir.get()) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

int remove_atomic_temporaries(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::string prefix = "." + name + ".";
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kHexDigits = 16;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int removed = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // The exact length keeps out temporaries of other files: for "a", ".a.b.<16 digits>.tmp" has
    // the right start and end but is two characters too long. It also keeps the substr below in
    // range.
    if (entry.size() != prefix.size() + kHexDigits + kSuffix.size() || !entry.starts_with(prefix) ||
        !entry.ends_with(kSuffix)) {
      continue;
    }
    const std::string_view digits = std::string_view(entry).substr(prefix.size(), kHexDigits);
    if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace vardel::utils
