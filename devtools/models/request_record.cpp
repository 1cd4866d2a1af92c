#include "devtools/models/request_record.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace vardel::devtools::models {

namespace {

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, std::size_t limit) {
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, as \x5c, so a literal "\x0a" from a client cannot be mistaken
    // for an escaped line break. `limit` counts input bytes, each of which may grow to four
    // characters.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += static_cast<char>(byte);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  if (text.size() > limit) out += "...";
}

std::optional<int> status_in_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream file(path);
  std::string word;
  int status = 0;
  // Reading a word drops the line break that `echo` adds; "500x" or "99" gives nullopt.
  if (file >> word && parse_number(std::string_view(word), status) && status >= 100 && status <= 599) return status;
  return std::nullopt;
}

void record_request(const std::string& path, std::string_view line) {
  std::string stamped = utc_now() + ' ';
  stamped += line;
  stamped += '\n';
  std::fwrite(stamped.data(), 1, stamped.size(), stdout);
  std::fflush(stdout);
  struct stat info {};
  // The size is checked before the append, so a file may pass the limit by its last line. The
  // rename replaces an earlier ".1", which leaves one old file at most.
  if (::stat(path.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) >= kMaxRecordBytes) {
    std::rename(path.c_str(), (path + ".1").c_str());
  }
  std::ofstream out(path, std::ios::app);
  out << stamped;
}

}  // namespace vardel::devtools::models
