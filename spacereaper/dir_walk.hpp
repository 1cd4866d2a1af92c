#pragma once

// The directory walk that finds the compressed logs: recursive, in the order the listings return
// their entries (no sorting), on openat/getdents64/fstatat so that an entry's own type is used and
// links below the root are neither followed nor descended into. An error (a folder that cannot be
// read, an entry that vanished meanwhile) is reported and the walk goes on with the next entry,
// which std::filesystem::recursive_directory_iterator cannot do.

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors/io_error.hpp"

namespace vardel::spacereaper {

// A modification time as the file system keeps it.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

// The entry's own type: a link is a Symlink whatever it points to.
enum class EntryType : std::uint8_t { RegularFile, Directory, Symlink, Other };

// A file kept from a walk for deletion: its path for the lines, and the folder it was listed in,
// held open, with its name in that folder. Deleting through the held folder acts on the folder the
// walk saw, whatever has been put at its path since (a folder swapped for a link to elsewhere), so
// a deletion never leaves the tree that was walked. Move-only; closes the folder when it ends.
class HeldFile {
 public:
  // Takes ownership of folder_fd (-1: none, for walks that have no real folders).
  HeldFile(std::string path, int folder_fd, std::string name);
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  const std::string& path() const { return path_; }
  int folder_fd() const { return folder_fd_; }
  const std::string& name() const { return name_; }

 private:
  std::string path_;
  int folder_fd_ = -1;
  std::string name_;
};

// One entry below the root that the walk does not descend into (files, links, sockets, ...).
class WalkEntry {
 public:
  // The root joined with the names down to the entry ("/var/log/ostrand/tarn_spi/main.log.1.gz").
  virtual const std::string& path() const = 0;
  virtual std::string_view name() const = 0;
  virtual EntryType type() const = 0;
  // Read from the entry's own metadata, a link not followed.
  virtual std::expected<FileTime, utils::IoError> modified() const = 0;
  // Keeps the entry for deletion after the walk (the real walk holds its folder open).
  virtual std::expected<HeldFile, utils::IoError> hold() const = 0;

 protected:
  ~WalkEntry() = default;
};

class WalkVisitor {
 public:
  virtual void entry(const WalkEntry& entry) = 0;
  // The walker's text for one error ("\"/var/log/ostrand/x\": Permission denied (os error 13)").
  virtual void error(std::string_view text) = 0;

 protected:
  ~WalkVisitor() = default;
};

// Walks the tree below root (followed when it is itself a link); root itself is never an entry.
using Walk = std::function<void(const std::string& root, WalkVisitor& visitor)>;

// The real walk over the file system.
void dir_walk(const std::string& root, WalkVisitor& visitor);

}  // namespace vardel::spacereaper
