/*
 * Turns raw inotify bytes into events, and events back into bytes. Each feed appends to the held
 * bytes, walks them head by head and erases what it used, so the state kept between calls is an
 * unfinished tail. Numbers are copied in native byte order on both sides, so the encoder's output
 * can be fed straight to the parser.
 */
#include "logferry/inotify_events.hpp"

#include <algorithm>
#include <cstring>

namespace vardel::logferry {

namespace {

std::uint32_t read_u32(const std::byte* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

std::vector<InotifyEvent> InotifyParser::feed(std::span<const std::byte> bytes) {
  std::vector<InotifyEvent> events;
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (held_.size() - at >= kInotifyHeadBytes) {
    const std::byte* head = held_.data() + at;
    const std::uint32_t len = read_u32(head + 12);
    // Judged from the head alone, before waiting for the name, so a bad length cannot leave the
    // parser holding bytes for an event that never completes. Events parsed earlier in this feed
    // are still returned.
    if (len > kMaxInotifyNameBytes) {
      held_.clear();
      events.push_back(InotifyEvent{.wd = -1, .mask = IN_Q_OVERFLOW, .cookie = 0, .name = {}});
      return events;
    }
    if (held_.size() - at < kInotifyHeadBytes + len) break;
    InotifyEvent event;
    std::int32_t wd = 0;
    std::memcpy(&wd, head, sizeof wd);
    event.wd = wd;
    event.mask = read_u32(head + 4);
    event.cookie = read_u32(head + 8);
    const char* name = reinterpret_cast<const char*>(head + kInotifyHeadBytes);
    event.name.assign(name, std::find(name, name + len, '\0'));
    events.push_back(std::move(event));
    at += kInotifyHeadBytes + len;
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
  return events;
}

std::vector<std::byte> encode_inotify_event(const InotifyEvent& event, std::size_t name_field_bytes) {
  std::size_t len = name_field_bytes;
  // Room for the name and one NUL, rounded up to 16: 13 characters give 16 bytes, 255 give 256.
  if (len == 0 && !event.name.empty()) len = (event.name.size() + 1 + 15) / 16 * 16;
  std::vector<std::byte> out(kInotifyHeadBytes + len);
  const std::int32_t wd = event.wd;
  const auto len32 = static_cast<std::uint32_t>(len);
  std::memcpy(out.data(), &wd, 4);
  std::memcpy(out.data() + 4, &event.mask, 4);
  std::memcpy(out.data() + 8, &event.cookie, 4);
  std::memcpy(out.data() + 12, &len32, 4);
  std::memcpy(out.data() + kInotifyHeadBytes, event.name.data(), std::min(event.name.size(), len));
  return out;
}

}  // namespace vardel::logferry
