#pragma once

// What the update tests share: the texts a channel's stream delivers, and TMPDIR pointed at a
// test folder for as long as the owner lives (the update files live in the temporary folder).

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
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

// Makes the given system calls of the calling thread (and of the threads and processes it starts
// afterwards) fail with `err`, as a failing disk, a cut or an older kernel would; other threads are
// untouched. False when the system refuses the filter.
inline bool refuse_calls_on_this_thread(std::initializer_list<long> calls, int err) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // Each call jumps to the refusal at the end, past the calls after it and the allowing return.
  const auto count = static_cast<unsigned char>(calls.size());
  unsigned char left = count;
  for (long call : calls) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), left, 0));
    --left;
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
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
