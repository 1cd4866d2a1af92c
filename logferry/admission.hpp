#pragma once

// The queue admission rule and the upload back-off schedule: pure logic, no I/O.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vardel::logferry {

enum class Admission : std::uint8_t {
  Admitted,
  NotGz,          // no extension, not exactly "gz", or the name is not UTF-8
  NoFilterMatch,  // no filter, lower-cased, is a substring of the name
  NotHeaderSafe,  // the name cannot be sent in the identification headers
};

// The text after the last dot of the file name; none ("") when there is no dot or the only dot is
// the first character.
std::string_view file_extension(std::string_view file_name) noexcept;

// The rule for one path: its extension is exactly "gz"; its file name (unchanged) contains one of
// the filters lower-cased, tried in order (an empty list admits nothing, an empty filter every
// name); and the name can be a header value, since every request carries it in one.
Admission admit(const std::filesystem::path& path, const std::vector<std::string>& filters);

// How many passes a path waits after failed or refused uploads in a row: 1, 2, 4, ... up to 60.
inline constexpr std::uint32_t kFirstSkip = 1;
inline constexpr std::uint32_t kLongestSkip = 60;

// The back-off of paths whose upload failed: after each failure in a row the path sits out a
// growing number of passes; an upload that succeeds (or a path that leaves the queue) forgets it.
// Holds entries only for queued paths that failed, so it is bounded by the queue.
class RetrySchedule {
 public:
  // A pass begins.
  void begin_pass() noexcept { ++pass_; }
  // True when the path must sit out this pass.
  bool waiting(const std::filesystem::path& path) const;
  // The path's check or upload failed or was refused in this pass.
  void failed(const std::filesystem::path& path);
  // The path left the queue.
  void forget(const std::filesystem::path& path) { entries_.erase(path.native()); }

  std::size_t size() const noexcept { return entries_.size(); }
  std::uint64_t pass() const noexcept { return pass_; }

 private:
  struct Entry {
    std::uint32_t skip = 0;       // passes sat out after the last failure
    std::uint64_t next_pass = 0;  // the first pass that may try it again
  };
  std::uint64_t pass_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vardel::logferry
