#pragma once

// The inotify event reader, sans I/O: bytes read from an inotify descriptor in, whole events out.
// A read may end anywhere (the parser keeps an unfinished event until the rest comes), so tests
// can feed a buffer split at every offset.
//
//   InotifyParser parser;
//   for (const InotifyEvent& e : parser.feed(std::span(buffer, n))) ...
//
// Each event is a 16-byte head (wd, mask, cookie, len, in the machine's byte order) followed by
// len bytes of name padded with NULs. A head whose len is past kMaxInotifyNameBytes cannot come
// from the kernel; the stream cannot be followed after it, so the parser drops what it holds and
// reports one event with IN_Q_OVERFLOW: events were lost, the same as a kernel queue overflow.

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vardel::logferry {

// The longest name field accepted (the kernel pads NAME_MAX + 1 up to a multiple of 16 at most).
inline constexpr std::size_t kMaxInotifyNameBytes = 4096;
inline constexpr std::size_t kInotifyHeadBytes = 16;

struct InotifyEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;  // up to the first NUL; empty for events of the watched folder itself

  bool overflow() const noexcept { return (mask & IN_Q_OVERFLOW) != 0; }
  bool operator==(const InotifyEvent&) const = default;
};

class InotifyParser {
 public:
  // The whole events completed by these bytes, in order.
  std::vector<InotifyEvent> feed(std::span<const std::byte> bytes);
  // Bytes of an unfinished event held for the next feed.
  std::size_t pending() const noexcept { return held_.size(); }

 private:
  std::vector<std::byte> held_;
};

// One event as the kernel writes it (tests and benchmarks).
std::vector<std::byte> encode_inotify_event(const InotifyEvent& event, std::size_t name_field_bytes = 0);

}  // namespace vardel::logferry
