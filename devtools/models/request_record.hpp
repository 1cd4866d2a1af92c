#pragma once

// What the HTTP stand-ins (farm-sim, cloud-sim) share around their serving: the record of the
// requests a person watches, and the control file that switches the status they answer.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vardel::devtools::models {

// A number that is the whole text.
template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Printable ASCII as it is; everything else (line breaks, control and non-ASCII bytes) as \xNN, so
// that a record stays one line whatever a client sends. Text past `limit` is cut, marked by "...".
void append_escaped(std::string& out, std::string_view text, std::size_t limit);
inline std::string escaped(std::string_view text, std::size_t limit) {
  std::string out;
  append_escaped(out, text, limit);
  return out;
}

// The status (100 to 599) the control file at `path` holds now; nullopt when there is no such file
// (or no path) or it holds something else. Read at each request, so `echo 500 > PATH` and `rm PATH`
// switch a running stand-in.
std::optional<int> status_in_file(const std::string& path);

// Adds a line to the record file at `path` (one line per request), after its UTC time
// ("2026-03-01T12:34:56.789Z ..."); standard output gets the same line (what `./run.sh --follow`
// shows). Past kMaxRecordBytes the file moves to PATH.1 and a new one begins.
inline constexpr std::uintmax_t kMaxRecordBytes = 4 * 1024 * 1024;
void record_request(const std::string& path, std::string_view line);

}  // namespace vardel::devtools::models
