#pragma once

// What the update tests share: the texts a channel's stream delivers, and TMPDIR pointed at a
// test folder for as long as the owner lives (the update files live in the temporary folder).

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hostwarden/http.hpp"
#include "testing/temp_dir.hpp"

namespace vardel::hostwarden::testing {

// Gathers the data of every event of the stream (one text per event line).
inline boost::asio::awaitable<void> collect_texts(Response stream, std::shared_ptr<std::vector<std::string>> texts) {
  for (;;) {
    auto chunk = co_await stream.chunks();
    if (!chunk) co_return;
    std::string_view rest = *chunk;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.starts_with("data: ")) texts->emplace_back(line.substr(6));
      if (line == "data:") texts->emplace_back();
    }
  }
}

// Every path below `root` (but `except` and what it holds) with its kind and mode bits, time and
// content or link target: two snapshots compare equal when nothing there changed.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root,
                                                   const std::filesystem::path& except = {}) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    if (!except.empty() && path == except) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // A folder's own time changes with its entries (the extraction folder inside ostrand_home comes
    // and goes), and its entries are listed here anyway: only files and links keep their time.
    std::string what = std::to_string(st.st_mode) + ":" + (S_ISDIR(st.st_mode) ? "" : std::to_string(st.st_mtime)) + ":";
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(path).string();
    if (S_ISREG(st.st_mode)) what += vardel::testing::read_file(path);
    out[path.lexically_relative(root).string()] = what;
  }
  return out;
}

class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& folder) {
    if (const char* value = std::getenv("TMPDIR")) old_ = value;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_.c_str(), 1);
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::string old_;
};

}  // namespace vardel::hostwarden::testing
