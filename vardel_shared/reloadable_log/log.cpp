/*
 * Routes log events from any thread to the sinks and outputs of the current Dispatch snapshot. An
 * event passes the cheap checks on g_plain_min and g_prefixed_any, then enabled_slow(), then
 * vemit(), which formats the message, and emit(), which delivers it. Changes take g_publish_mutex,
 * build a new snapshot and publish it by an atomic store; readers take no lock here. Replaced
 * snapshots and filters are retained, so a pointer that a reader has loaded stays valid. The
 * fast-path values may admit too much, because the slower steps decide again.
 */
#include "reloadable_log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "reloadable_log/core.hpp"

namespace vardel::log {

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

namespace detail {
// The lowest level that some output or sink may take; it starts at Info to match the
// standard-error fallback.
std::atomic<std::uint8_t> g_plain_min{static_cast<std::uint8_t>(reloadable_log::LevelFilter::Info)};
std::atomic<bool> g_prefixed_any{false};
}  // namespace detail

}  // namespace vardel::log

namespace vardel::reloadable_log {

namespace {

using log::Level;

struct SinkEntry {
  // Not owned: the snapshot copies only the pointer.
  EventSink* sink;
  Level min_level;
};

// One immutable picture of where events go.
struct Dispatch {
  bool installed = false;  // false: the standard-error fallback
  std::vector<OutputSpec> outputs;
  std::vector<SinkEntry> sinks;
};

constexpr std::uint8_t kOff = static_cast<std::uint8_t>(LevelFilter::Off);

const Dispatch kFallback{};
const Filter kFallbackFilter = Filter::parse("info", LevelFilter::Info);

// Dispatch and filter are two separate atomics, so a reader may briefly pair a new one with an old
// one; each is complete in itself.
std::atomic<const Dispatch*> g_dispatch{&kFallback};
std::atomic<const Filter*> g_filter{&kFallbackFilter};
// Fast paths, checked inline by log::enabled before any lookup.
using log::detail::g_plain_min;
using log::detail::g_prefixed_any;

std::mutex g_publish_mutex;
// Every snapshot ever published stays alive: a reader may still be looking at an old one.
std::vector<std::unique_ptr<const Dispatch>>& retired_dispatches() {
  // Allocated and never deleted, so the snapshots outlive static destruction and threads that
  // still log at exit find them intact.
  static auto* v = new std::vector<std::unique_ptr<const Dispatch>>;
  return *v;
}
std::vector<std::unique_ptr<const Filter>>& retired_filters() {
  static auto* v = new std::vector<std::unique_ptr<const Filter>>;
  return *v;
}

bool is_prefixed(std::string_view target) noexcept { return !target.empty() && target[0] == '>'; }

bool prefixed_match(const OutputSpec& out, std::string_view target) noexcept {
  // The size test also makes target[0] valid when extra_name is empty. With "can", the targets
  // ">can", ">can::rx" and ">candy" match; with an empty name every target that begins with ">"
  // does.
  return target.size() > out.extra_name.size() && target[0] == '>' &&
         target.substr(1, out.extra_name.size()) == out.extra_name;
}

bool output_takes(const OutputSpec& out, const Filter& reloadable, Level level, std::string_view target) noexcept {
  switch (out.accept) {
    case OutputSpec::Accept::Reloadable:
      return !is_prefixed(target) && reloadable.enabled(level, target);
    case OutputSpec::Accept::Fixed:
      // An output with Accept::Fixed must carry a fixed_filter; the pointer is used without a test
      // here and in refresh_fast_paths().
      return !is_prefixed(target) && out.fixed_filter->enabled(level, target);
    case OutputSpec::Accept::Prefixed:
      return prefixed_match(out, target);
  }
  return false;
}

// Caller holds g_publish_mutex.
void refresh_fast_paths(const Dispatch& d, const Filter& reloadable) {
  // Starts above Error, so with no plain output and no sink nothing plain passes. With a
  // reloadable filter whose most verbose level is Debug (1), a fixed one at Warn (3) and a sink at
  // Error (4), the result is 1.
  std::uint8_t plain = kOff;
  bool prefixed = false;
  if (!d.installed) plain = static_cast<std::uint8_t>(LevelFilter::Info);
  for (const auto& out : d.outputs) {
    switch (out.accept) {
      case OutputSpec::Accept::Reloadable:
        plain = std::min(plain, static_cast<std::uint8_t>(reloadable.most_verbose()));
        break;
      case OutputSpec::Accept::Fixed:
        plain = std::min(plain, static_cast<std::uint8_t>(out.fixed_filter->most_verbose()));
        break;
      case OutputSpec::Accept::Prefixed:
        prefixed = true;
        break;
    }
  }
  for (const auto& s : d.sinks) {
    plain = std::min(plain, static_cast<std::uint8_t>(s.min_level));
    // Sinks take targets with ">" too, so one sink is enough to open that path.
    prefixed = true;
  }
  g_plain_min.store(plain, std::memory_order_release);
  g_prefixed_any.store(prefixed, std::memory_order_release);
}

// Caller holds g_publish_mutex.
void publish(std::unique_ptr<Dispatch> next) {
  // Taken before the move empties next; from then on the retired list owns the snapshot.
  const Dispatch* raw = next.get();
  retired_dispatches().push_back(std::move(next));
  // Lowering a fast-path level after the swap (or raising it before) would briefly refuse events
  // the new picture takes; the other order only costs a lookup, so widen first.
  g_plain_min.store(0, std::memory_order_release);
  g_prefixed_any.store(true, std::memory_order_release);
  // The release store pairs with the acquire loads of the readers, so whoever sees the pointer
  // sees a fully built Dispatch.
  g_dispatch.store(raw, std::memory_order_release);
  refresh_fast_paths(*raw, *g_filter.load(std::memory_order_acquire));
}

void write_fallback(const Event& event) {
  // The service layout prints no time, hence the 0.
  std::string line = format_text_line(event, TextLayout::Service, 0);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // Goes straight to the descriptor, past any stdio buffer. A short write continues with the
    // rest; an error drops what is left.
    ssize_t n = ::write(2, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::expected<void, std::string> install_outputs(std::vector<OutputSpec> outputs, Filter reloadable) {
  // Held across check and publication, so of two concurrent installs exactly one succeeds.
  std::lock_guard lock(g_publish_mutex);
  const Dispatch* current = g_dispatch.load(std::memory_order_acquire);
  if (current->installed) return std::unexpected(std::string("failed to set global default subscriber"));
  auto filter = std::make_unique<const Filter>(std::move(reloadable));
  // Opened wide before the new filter is visible, since it may take levels the old minimum
  // refuses; publish() works out the exact value at the end.
  g_plain_min.store(0, std::memory_order_release);
  g_filter.store(filter.get(), std::memory_order_release);
  retired_filters().push_back(std::move(filter));
  auto next = std::make_unique<Dispatch>();
  next->installed = true;
  next->outputs = std::move(outputs);
  // Sinks are independent of outputs, so those added earlier survive installing, and likewise
  // uninstalling.
  next->sinks = current->sinks;
  publish(std::move(next));
  return {};
}

void uninstall_outputs() {
  std::lock_guard lock(g_publish_mutex);
  const Dispatch* current = g_dispatch.load(std::memory_order_acquire);
  if (!current->installed) return;
  auto next = std::make_unique<Dispatch>();
  // A default Dispatch has installed false and no outputs, which is the fallback state. The old
  // snapshot still shares ownership of its writers, so a thread in the middle of emit() can finish
  // its push.
  next->sinks = current->sinks;
  g_filter.store(&kFallbackFilter, std::memory_order_release);
  publish(std::move(next));
}

bool outputs_installed() noexcept { return g_dispatch.load(std::memory_order_acquire)->installed; }

std::expected<void, std::string> set_reloadable_filter(Filter filter) {
  std::lock_guard lock(g_publish_mutex);
  const Dispatch* current = g_dispatch.load(std::memory_order_acquire);
  if (!current->installed) return std::unexpected(std::string("the log outputs are no longer installed"));
  auto next = std::make_unique<const Filter>(std::move(filter));
  // Same order as in install_outputs(): widen, swap the filter, then narrow to what the new one
  // needs.
  g_plain_min.store(0, std::memory_order_release);
  g_filter.store(next.get(), std::memory_order_release);
  refresh_fast_paths(*current, *next);
  retired_filters().push_back(std::move(next));
  return {};
}

std::string reloadable_filter_text() { return g_filter.load(std::memory_order_acquire)->text(); }

void add_event_sink(EventSink* sink, log::Level min_level) {
  std::lock_guard lock(g_publish_mutex);
  const Dispatch* current = g_dispatch.load(std::memory_order_acquire);
  // Copies the outputs and the installed flag, so a sink can come and go with or without outputs;
  // the writers are shared, not duplicated.
  auto next = std::make_unique<Dispatch>(*current);
  // No check for duplicates: a sink added twice gets each matching event twice.
  next->sinks.push_back({sink, min_level});
  publish(std::move(next));
}

void remove_event_sink(EventSink* sink) {
  std::lock_guard lock(g_publish_mutex);
  const Dispatch* current = g_dispatch.load(std::memory_order_acquire);
  auto next = std::make_unique<Dispatch>(*current);
  // Drops every registration of this sink, whatever its level; an unknown sink changes nothing.
  std::erase_if(next->sinks, [&](const SinkEntry& e) { return e.sink == sink; });
  publish(std::move(next));
}

}  // namespace vardel::reloadable_log

namespace vardel::log {

using reloadable_log::Dispatch;
using reloadable_log::OutputSpec;

namespace detail {

// Answers for the same cases emit() delivers, in the same order: sinks, then the fallback, then
// outputs. A new routing rule has to go into both, or events are refused before emit() sees them.
bool enabled_slow(Level level, std::string_view target) noexcept {
  const Dispatch* d = reloadable_log::g_dispatch.load(std::memory_order_acquire);
  const reloadable_log::Filter* filter = reloadable_log::g_filter.load(std::memory_order_acquire);
  for (const auto& s : d->sinks) {
    if (level >= s.min_level) return true;
  }
  if (!d->installed) return !reloadable_log::is_prefixed(target) && level >= Level::Info;
  for (const auto& out : d->outputs) {
    if (reloadable_log::output_takes(out, *filter, level, target)) return true;
  }
  return false;
}

}  // namespace detail

namespace {

// Per-thread buffers for the message and the formatted lines, so an accepted event allocates nothing
// once they have grown. An event logged while another is being formatted on the same thread (a
// formatter or an event sink that logs) gets buffers of its own.
struct ThreadBuffers {
  fmt::memory_buffer message;
  // Counts the nested uses on this thread; above zero, the buffer beside it is taken.
  int message_users = 0;
  std::string lines[4];
  int lines_users = 0;
};
[[gnu::tls_model("initial-exec")]] thread_local ThreadBuffers t_buffers;

// Large buffers are given back, so one huge line does not pin its memory on the thread for ever.
constexpr std::size_t kKeptBufferBytes = 4096;

class BufferUse {
 public:
  // The old count decides: the outermost use sees 0 and gets the shared buffer, later ones see 1
  // or more. The destructor restores the count even when formatting throws.
  explicit BufferUse(int& users) : users_(users), nested_(users++ > 0) {}
  ~BufferUse() { --users_; }
  BufferUse(const BufferUse&) = delete;
  BufferUse& operator=(const BufferUse&) = delete;
  bool nested() const { return nested_; }

 private:
  int& users_;
  bool nested_;
};

}  // namespace

void vemit(Level level, std::string_view target, const char* file, int line, fmt::string_view format,
           fmt::format_args args, std::span<const Field> fields) {
  BufferUse use(t_buffers.message_users);
  if (use.nested()) {
    // The outer event's text may still be in the shared buffer, so this one is formatted into a
    // string of its own.
    emit(level, target, file, line, fmt::vformat(format, args), fields);
    return;
  }
  fmt::memory_buffer& buffer = t_buffers.message;
  buffer.clear();
  fmt::vformat_to(fmt::appender(buffer), format, args);
  // The message is a view into the thread's buffer, so the buffer stays claimed until emit()
  // returns.
  emit(level, target, file, line, std::string_view(buffer.data(), buffer.size()), fields);
  if (buffer.capacity() > kKeptBufferBytes) {
    buffer = fmt::memory_buffer();
  }
}

void emit(Level level, std::string_view target, const char* file, int line, std::string_view message,
          std::span<const Field> fields) {
  // Loaded once, so the whole event is routed by one snapshot even if another is published
  // meanwhile.
  const Dispatch* d = reloadable_log::g_dispatch.load(std::memory_order_acquire);
  const reloadable_log::Filter* filter = reloadable_log::g_filter.load(std::memory_order_acquire);
  const reloadable_log::Event event{level, target, file, line, message, fields};
  // Sinks run before the line buffers are claimed, so a sink that logs is done with them before
  // this event needs them.
  for (const auto& s : d->sinks) {
    if (level >= s.min_level) s.sink->on_event(event);
  }
  if (!d->installed) {
    if (!reloadable_log::is_prefixed(target) && level >= Level::Info) reloadable_log::write_fallback(event);
    return;
  }
  // Read once, so every output shows the same time for this event.
  const std::int64_t micros = reloadable_log::now_micros();
  // Each layout is formatted at most once per event, however many outputs share it.
  BufferUse use(t_buffers.lines_users);
  std::string own_lines[4];
  std::string* lines = use.nested() ? own_lines : t_buffers.lines;
  bool made[4] = {false, false, false, false};
  for (const auto& out : d->outputs) {
    if (!reloadable_log::output_takes(out, *filter, level, target)) continue;
    // Slots 0 to 2 are the TextLayout values and 3 is JSON. Another layout would collide with 3
    // and needs larger arrays.
    const int slot = out.json ? 3 : static_cast<int>(out.layout);
    if (!made[slot]) {
      lines[slot].clear();
      if (out.json) {
        reloadable_log::append_json_line(lines[slot], event, micros);
      } else {
        reloadable_log::append_text_line(lines[slot], event, out.layout, micros);
      }
      made[slot] = true;
    }
    out.writer->push(lines[slot]);
  }
  for (int slot = 0; slot < 4; ++slot) {
    // Swapping with an empty string releases the memory, which clear() would keep.
    if (made[slot] && lines[slot].capacity() > kKeptBufferBytes) std::string().swap(lines[slot]);
  }
}

}  // namespace vardel::log
