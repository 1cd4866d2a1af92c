/*
 * Reads the filter file in one bounded pass, caches its cleaned text and builds a Filter from the
 * cache on request, so that a re-read which finds the same text can be told from a change.
 */
#include "reloadable_log/filter_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vardel::reloadable_log {

std::optional<std::string> read_filter_directives(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked per chunk, so memory stays within one buffer of the limit; exactly
    // kMaxFilterFileBytes still passes.
    if (text.size() > kMaxFilterFileBytes) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return clean_filter_text(text);
}

FilterCache FilterCache::make_now(std::filesystem::path path) {
  FilterCache cache(std::move(path));
  cache.changed_now();
  return cache;
}

// A file that vanishes counts as a change: nothing replaces the old text, and build() returns to
// the base.
bool FilterCache::store(std::optional<std::string> fresh) {
  if (fresh == directives_) return false;
  directives_ = std::move(fresh);
  return true;
}

bool FilterCache::changed_now() { return store(read_filter_directives(path_)); }

Filter FilterCache::build(const std::function<void(std::string_view)>& note) const {
  return Filter::parse(main_filter_directives(directives_), LevelFilter::Info, note);
}

}  // namespace vardel::reloadable_log
