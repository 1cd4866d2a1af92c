#pragma once

// Small helpers of the tests that run a built program: waiting for a sign of it, and readers of what
// it left behind (its standard streams, its files, its /proc entry).

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/poll_pace.hpp"
#include "testing/temp_dir.hpp"

namespace vardel::testing {

// Polls `done` until it holds; false when it still does not after `limit` (a generous bound: a
// passing test never waits for it; an instrumented program starting in a sandbox on a saturated
// machine has taken more than 20 s to write its first value, and run.sh more than 60 s to start a
// Redis, two stand-ins and a program). The looks are paced by PollPace: every 10 ms at first, then
// less often the longer the wait, and a costly look is followed by a longer pause.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  const PollPace pace;
  while (steady_clock::now() < deadline) {
    const auto before = steady_clock::now();
    if (done()) return true;
    pace.pause(steady_clock::now() - before, deadline);
  }
  return done();
}

// A file's content, or "" while it does not exist yet.
inline std::string read_or_empty(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) ? read_file(path) : std::string();
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "RssAnon"), or -1.
inline long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The last line of a text, without its line break ("Error: ..." on standard error).
inline std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const auto nl = trimmed.rfind('\n');
  return nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
}

// The lines that begin with `prefix`, whole, in order.
inline std::vector<std::string> lines_starting_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (line.starts_with(prefix)) out.push_back(std::move(line));
    pos = nl + 1;
  }
  return out;
}

// The permission bits of a file (0 when it cannot be read).
inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace vardel::testing
