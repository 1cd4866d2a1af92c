/*
 * Replaces a set of files in one folder by way of temp files, whose names tmp_of alone builds so
 * that writing, renaming and removal agree on them. replace_files drives write_tmp and rename_tmp,
 * and a failed step comes back as a PairFailure with its path and errno. No state is kept between
 * calls, so remove_pair_temporaries finds leftovers by name alone.
 */
#include "tlsforge/pair_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vardel::tlsforge {

namespace fs = std::filesystem;

namespace {

std::unexpected<PairFailure> failure(const fs::path& path, int err) {
  return std::unexpected(PairFailure{path, utils::IoError::from_errno(err)});
}

fs::path tmp_of(const fs::path& folder, const std::string& name) { return folder / (name + ".tmp"); }

}  // namespace

std::expected<void, PairFailure> write_tmp(const fs::path& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure(path, errno);
  // Takes the errno as an argument, read before close can overwrite it.
  auto fail = [&](int err) {
    ::close(fd);
    return failure(path, err);
  };
  // Before any byte: an old temp file of wider mode must not show the key.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(errno);
  // Not through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) return failure(path, errno);
  return {};
}

std::expected<void, PairFailure> rename_tmp(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failure(to, errno);
  return {};
}

std::expected<void, PairFailure> replace_files(const fs::path& folder, const std::vector<PairFile>& files) {
  auto clean_up = [&] {
    std::error_code ignored;
    for (const auto& f : files) fs::remove(tmp_of(folder, f.name), ignored);
  };
  for (const auto& f : files) {
    if (auto written = write_tmp(tmp_of(folder, f.name), f.bytes, f.mode); !written) {
      clean_up();
      return written;
    }
  }
  // Starts only when every temp file is on disk. clean_up removes temp files and does not undo a
  // rename already made.
  for (const auto& f : files) {
    if (auto renamed = rename_tmp(tmp_of(folder, f.name), folder / f.name); !renamed) {
      clean_up();
      return renamed;
    }
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failure(folder, errno);
  const int synced = ::fsync(dir);
  const int err = errno;
  ::close(dir);
  if (synced != 0) return failure(folder, err);
  return {};
}

int remove_pair_temporaries(const fs::path& folder, const std::vector<std::string>& names) {
  int removed = 0;
  for (const auto& name : names) {
    std::error_code ec;
    // False for a file that was not there, so only real removals count.
    if (fs::remove(tmp_of(folder, name), ec)) ++removed;
  }
  return removed;
}

}  // namespace vardel::tlsforge
