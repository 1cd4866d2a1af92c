#include "spacereaper/reaper.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace vardel::spacereaper {

namespace {

// "ENOENT (No such file or directory)"; strerrorname_np knows every name glibc has.
std::string errno_text(int err) {
  const char* name = ::strerrorname_np(err);
  const std::string message = std::error_code(err, std::system_category()).message();
  if (name == nullptr) return fmt::format("errno {} ({})", err, message);
  return fmt::format("{} ({})", name, message);
}

std::string free_space_line(std::uint64_t bytes) { return fmt::format("Free space: {} bytes", bytes); }

struct Candidate {
  HeldFile file;
  FileTime modified;
};

// Keeps the oldest compressed log of one walk and reports the walk's errors as they come.
class OldestLog final : public WalkVisitor {
 public:
  explicit OldestLog(const Output& out) : out_(out) {}

  void entry(const WalkEntry& entry) override {
    if (entry.type() != EntryType::RegularFile || !is_compressed_log_name(entry.name())) return;
    auto modified = entry.modified();
    if (!modified) {
      out_("modified_date error: " + modified.error().display());
      return;
    }
    // Strictly earlier only: of equal times the one met first stays.
    if (oldest_ && !(*modified < oldest_->modified)) return;
    auto held = entry.hold();
    if (!held) {
      // Not kept means not deleted this pass; said like any other walk error.
      error(fmt::format("{}: {}", utils::debug_quote(entry.path()), held.error().display()));
      return;
    }
    oldest_.emplace(Candidate{std::move(*held), *modified});
  }

  void error(std::string_view text) override { out_(fmt::format("dir_walk error: {}", text)); }

  const std::optional<Candidate>& oldest() const { return oldest_; }

 private:
  const Output& out_;
  std::optional<Candidate> oldest_;
};

}  // namespace

std::uint64_t free_space_of(std::uint64_t fragment_size, std::uint64_t free_blocks) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(fragment_size, free_blocks, &bytes)) return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

std::expected<std::uint64_t, int> measure_free_space(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(errno);
  return free_space_of(st.f_frsize, st.f_bfree);
}

bool is_compressed_log_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension (".gz" has none).
  if (dot == std::string_view::npos || dot == 0) return false;
  return utils::ascii_iequals(name.substr(dot + 1), "gz");
}

Seams system_seams() {
  return Seams{
      .measure = measure_free_space,
      .walk = dir_walk,
      // In the folder the walk listed, never by path: a folder on the path swapped for a link since
      // the walk cannot turn the deletion to a file outside the log root.
      .remove = [](const HeldFile& file) -> std::expected<void, utils::IoError> {
        if (::unlinkat(file.folder_fd(), file.name().c_str(), 0) != 0) {
          return std::unexpected(utils::IoError::from_errno(errno));
        }
        return {};
      },
  };
}

int run(const Configuration& config, const Seams& seams, const Output& out) {
  out(config.debug());
  bool first_pass = true;
  while (true) {
    auto free_space = seams.measure(config.path);
    if (!free_space) {
      out("statvfs failed: " + errno_text(free_space.error()));
      return kExitStopped;
    }
    if (*free_space >= config.free_bytes) {
      out(free_space_line(*free_space));
      return kExitTargetReached;
    }
    if (first_pass) out(free_space_line(*free_space));
    first_pass = false;

    OldestLog visitor(out);
    seams.walk(config.path, visitor);
    if (!visitor.oldest()) {
      out("Unable to find log to delete");
      out(free_space_line(*free_space));
      return kExitNothingToDelete;
    }
    const HeldFile& file = visitor.oldest()->file;
    out("Deleting " + utils::debug_quote(file.path()));
    auto removed = seams.remove(file);
    // Deleted by someone else since the walk: as good as done; the next pass measures again.
    if (!removed && removed.error().kind() != utils::IoErrorKind::NotFound) {
      out("remove_file failed: " + removed.error().display());
      return kExitStopped;
    }
  }
}

}  // namespace vardel::spacereaper
