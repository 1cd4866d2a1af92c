#pragma once

// A process's memory as the kernel accounts it, from /proc/<pid>/smaps_rollup (the whole process)
// and /proc/<pid>/smaps (per mapping). Plain file reads: the idle probes include this too, and must
// not pull in anything they would not map otherwise.
//
//   Rss        pages resident, shared or not
//   Pss        each resident page divided by the number of processes that map it
//   Anonymous  pages of no file: heap, stacks, and the copied-on-write pages of file mappings
//              (relocated data of the shared libraries)

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace vardel::bench {

struct Smaps {
  long rss_kib = -1;
  long pss_kib = -1;
  long anonymous_kib = -1;
  long private_dirty_kib = -1;
};

// The whole text of a /proc file (read(2) only: no stream, no locale).
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

namespace detail {

// "Pss:    1234 kB" -> 1234 when `line` starts with `field` and a colon.
inline bool field_kib(std::string_view line, std::string_view field, long& out) {
  if (line.size() <= field.size() || line.substr(0, field.size()) != field || line[field.size()] != ':') return false;
  out = std::strtol(std::string(line.substr(field.size() + 1)).c_str(), nullptr, 10);
  return true;
}

inline void add_field(std::string_view line, Smaps& into) {
  long value = 0;
  auto add = [&value](long& target) { target = (target < 0 ? 0 : target) + value; };
  if (field_kib(line, "Rss", value))
    add(into.rss_kib);
  else if (field_kib(line, "Pss", value))
    add(into.pss_kib);
  else if (field_kib(line, "Anonymous", value))
    add(into.anonymous_kib);
  else if (field_kib(line, "Private_Dirty", value))
    add(into.private_dirty_kib);
}

}  // namespace detail

// The figures of /proc/<pid>/smaps_rollup ("self" for this process); -1 where absent.
inline Smaps smaps_rollup(const std::string& pid = "self") {
  Smaps out;
  const std::string text = read_proc_file("/proc/" + pid + "/smaps_rollup");
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    detail::add_field(std::string_view(text).substr(at, end - at), out);
    at = end + 1;
  }
  return out;
}

// Per mapped object of /proc/<pid>/smaps, summed over its mappings: the file's path, or the kernel's
// name ("[heap]", "[stack]", "[anon]" for unnamed anonymous mappings).
inline std::map<std::string, Smaps> smaps_by_object(const std::string& pid = "self") {
  std::map<std::string, Smaps> out;
  const std::string text = read_proc_file("/proc/" + pid + "/smaps");
  std::string current;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(at, end - at);
    at = end + 1;
    // A mapping's header: "start-end perms offset dev inode [path]"; its fields start upper case.
    const bool header = !line.empty() && line.find('-') < line.find(' ') && line.find(':') > line.find(' ');
    if (header) {
      std::size_t field = 0, pos = 0;
      while (field < 5 && pos < line.size()) {
        pos = line.find(' ', pos);
        if (pos == std::string_view::npos) break;
        while (pos < line.size() && line[pos] == ' ') ++pos;
        ++field;
      }
      current = pos < line.size() && field == 5 ? std::string(line.substr(pos)) : std::string("[anon]");
      continue;
    }
    detail::add_field(line, out[current]);
  }
  return out;
}

}  // namespace vardel::bench
