#pragma once

// Small readers of what a program under test left behind: its standard streams and its files.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vardel::testing {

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
