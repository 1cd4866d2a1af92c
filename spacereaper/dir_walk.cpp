#include "spacereaper/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace vardel::spacereaper {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A folder being listed, and the length of its path in the walk's path buffer.
struct Frame {
  DirHandle dir;
  std::size_t path_length;
};

std::string error_text(std::string_view path, int err) {
  // The path quoted, so that a name holding a line break still gives one line.
  return fmt::format("{}: {}", utils::debug_quote(path), utils::IoError::from_errno(err).display());
}

std::expected<DirHandle, int> open_dir(int at_fd, const char* name, int extra_flags) {
  const int fd = ::openat(at_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return DirHandle(dir);
}

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::RegularFile;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

std::optional<EntryType> type_of_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::RegularFile;
    case DT_DIR:
      return EntryType::Directory;
    case DT_LNK:
      return EntryType::Symlink;
    case DT_UNKNOWN:
      return std::nullopt;  // some file systems leave it to fstatat
    default:
      return EntryType::Other;
  }
}

// An entry of the folder open at dir_fd; valid while the visitor runs.
class Entry final : public WalkEntry {
 public:
  Entry(int dir_fd, const std::string& path, const char* name, EntryType type)
      : dir_fd_(dir_fd), path_(path), name_(name), type_(type) {}

  const std::string& path() const override { return path_; }
  std::string_view name() const override { return name_; }
  EntryType type() const override { return type_; }
  std::expected<FileTime, utils::IoError> modified() const override {
    struct stat st {};
    if (::fstatat(dir_fd_, name_, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(utils::IoError::from_errno(errno));
    }
    return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }

 private:
  int dir_fd_;
  const std::string& path_;
  const char* name_;
  EntryType type_;
};

}  // namespace

void dir_walk(const std::string& root, WalkVisitor& visitor) {
  // Depth first, each folder's entries in listing order, a sub-folder's tree right where the
  // sub-folder is met. One open folder per level; an explicit stack rather than recursion, so that a
  // deep tree costs descriptors (and then reports EMFILE) but never the call stack.
  std::string path = root;
  std::vector<Frame> stack;
  {
    // The root is followed when it is a link (no O_NOFOLLOW); nothing below it is.
    auto dir = open_dir(AT_FDCWD, root.c_str(), 0);
    if (!dir) {
      visitor.error(error_text(root, dir.error()));
      return;
    }
    stack.push_back(Frame{std::move(*dir), path.size()});
  }
  while (!stack.empty()) {
    DIR* dir = stack.back().dir.get();
    const std::size_t parent_length = stack.back().path_length;
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) {
        // A listing that fails half-way is left; the walk goes on in the folder above.
        path.resize(parent_length);
        visitor.error(error_text(path, errno));
      }
      stack.pop_back();
      continue;
    }
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    path.resize(parent_length);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;

    const int dir_fd = ::dirfd(dir);
    auto type = type_of_dirent(item->d_type);
    if (!type) {
      struct stat st {};
      if (::fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        visitor.error(error_text(path, errno));
        continue;
      }
      type = type_of_mode(st.st_mode);
    }
    if (*type == EntryType::Directory) {
      // O_NOFOLLOW: a folder swapped for a link since the listing is not entered.
      auto child = open_dir(dir_fd, item->d_name, O_NOFOLLOW);
      if (!child) {
        visitor.error(error_text(path, child.error()));
        continue;
      }
      stack.push_back(Frame{std::move(*child), path.size()});
      continue;
    }
    visitor.entry(Entry(dir_fd, path, item->d_name, *type));
  }
}

}  // namespace vardel::spacereaper
