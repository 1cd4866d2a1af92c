#include "spacereaper/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace vardel::spacereaper {

namespace {

// Bytes asked of the kernel per listing call: some hundred entries, so a folder of a few dozen logs
// is read in one call (and one more that says the end).
constexpr std::size_t kListingBufferBytes = 16 * 1024;

// A folder being listed with getdents64 straight into our buffer: an open, the listing calls and a
// close, where opendir/fdopendir/readdir would add an fcntl and an fstat per folder (a walk costs
// one pass per deleted file, so its system calls are what counts).
class Listing {
 public:
  // Opens name relative to at_fd as a folder; the errno on failure.
  static std::expected<Listing, int> open(int at_fd, const char* name, int extra_flags, std::size_t path_length) {
    const int fd = ::openat(at_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
    if (fd < 0) return std::unexpected(errno);
    return Listing(fd, path_length);
  }

  Listing(Listing&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        path_length_(other.path_length_),
        buffer_(std::move(other.buffer_)),
        filled_(other.filled_),
        offset_(other.offset_) {}
  Listing& operator=(Listing&&) = delete;
  ~Listing() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  // Length of the folder's path in the walk's path buffer.
  std::size_t path_length() const { return path_length_; }

  // The next entry ("." and ".." included), nullptr at the end, or the errno of a failed listing.
  std::expected<const dirent64*, int> next() {
    if (offset_ >= filled_) {
      if (!buffer_) buffer_ = std::make_unique<char[]>(kListingBufferBytes);
      const ssize_t got = ::getdents64(fd_, buffer_.get(), kListingBufferBytes);
      if (got < 0) return std::unexpected(errno);
      if (got == 0) return nullptr;
      filled_ = static_cast<std::size_t>(got);
      offset_ = 0;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(buffer_.get() + offset_);
    offset_ += entry->d_reclen;
    return entry;
  }

 private:
  Listing(int fd, std::size_t path_length) : fd_(fd), path_length_(path_length) {}

  int fd_;
  std::size_t path_length_;
  std::unique_ptr<char[]> buffer_;
  std::size_t filled_ = 0;
  std::size_t offset_ = 0;
};

std::string error_text(std::string_view path, int err) {
  // The path quoted, so that a name holding a line break still gives one line.
  return fmt::format("{}: {}", utils::debug_quote(path), utils::IoError::from_errno(err).display());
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
  std::expected<HeldFile, utils::IoError> hold() const override {
    // A descriptor of its own: the walk closes its folders as it leaves them.
    const int fd = ::fcntl(dir_fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(utils::IoError::from_errno(errno));
    return HeldFile(path_, fd, name_);
  }

 private:
  int dir_fd_;
  const std::string& path_;
  const char* name_;
  EntryType type_;
};

}  // namespace

HeldFile::HeldFile(std::string path, int folder_fd, std::string name)
    : path_(std::move(path)), folder_fd_(folder_fd), name_(std::move(name)) {}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : path_(std::move(other.path_)), folder_fd_(std::exchange(other.folder_fd_, -1)), name_(std::move(other.name_)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (folder_fd_ >= 0) ::close(folder_fd_);
    path_ = std::move(other.path_);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

void dir_walk(const std::string& root, WalkVisitor& visitor) {
  // Depth first, each folder's entries in listing order, a sub-folder's tree right where the
  // sub-folder is met. One open folder per level; an explicit stack rather than recursion, so that a
  // deep tree costs descriptors (and then reports EMFILE) but never the call stack.
  std::string path = root;
  std::vector<Listing> stack;
  {
    // The root is followed when it is a link (no O_NOFOLLOW); nothing below it is.
    auto listing = Listing::open(AT_FDCWD, root.c_str(), 0, path.size());
    if (!listing) {
      visitor.error(error_text(root, listing.error()));
      return;
    }
    stack.push_back(std::move(*listing));
  }
  while (!stack.empty()) {
    Listing& folder = stack.back();
    const int dir_fd = folder.fd();
    const std::size_t parent_length = folder.path_length();
    auto item = folder.next();
    if (!item || *item == nullptr) {
      if (!item) {
        // A listing that fails half-way is left; the walk goes on in the folder above.
        path.resize(parent_length);
        visitor.error(error_text(path, item.error()));
      }
      stack.pop_back();
      continue;
    }
    const char* c_name = (*item)->d_name;
    const std::string_view name(c_name);
    if (name == "." || name == "..") continue;
    path.resize(parent_length);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;

    auto type = type_of_dirent((*item)->d_type);
    if (!type) {
      struct stat st {};
      if (::fstatat(dir_fd, c_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        visitor.error(error_text(path, errno));
        continue;
      }
      type = type_of_mode(st.st_mode);
    }
    if (*type == EntryType::Directory) {
      // O_NOFOLLOW: a folder swapped for a link since the listing is not entered.
      auto child = Listing::open(dir_fd, c_name, O_NOFOLLOW, path.size());
      if (!child) {
        visitor.error(error_text(path, child.error()));
        continue;
      }
      stack.push_back(std::move(*child));  // `folder` is not used past this point
      continue;
    }
    visitor.entry(Entry(dir_fd, path, c_name, *type));
  }
}

}  // namespace vardel::spacereaper
