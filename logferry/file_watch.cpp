/*
 * Turns inotify's close-after-write events into batches of full paths for a select loop.
 * select_poll drains the descriptor without blocking, while select_attach records a waiter and
 * arms a readiness wait whose handler notifies it. After a read error, a retry deadline stands in
 * for that wait until the pause is over. The pending handler shares the state, which can therefore
 * outlive the watch object.
 */
#include "logferry/file_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_map>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "logferry/inotify_events.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::logferry {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "logferry::brenic_upload";
}  // namespace

struct FileWatch::State {
  explicit State(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}

  asio::posix::stream_descriptor descriptor;
  InotifyParser parser;
  std::unordered_map<int, std::filesystem::path> folders;  // watch descriptor -> folder
  std::vector<std::byte> buffer = std::vector<std::byte>(kInotifyReadBytes);
  // Not owned; null while nobody is attached, so the handler tests it first.
  async::Waiter* waiter = nullptr;
  bool armed = false;  // a readiness wait is pending
  std::optional<async::Clock::time_point> retry_at;
};

std::expected<FileWatch, utils::IoError> FileWatch::create(const asio::any_io_executor& executor) {
  // Without IN_NONBLOCK the read that finds the queue empty would block the thread instead of
  // ending the drain.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(utils::IoError::from_errno(errno));
  return FileWatch(std::make_shared<State>(executor, fd));
}

FileWatch::FileWatch(FileWatch&&) noexcept = default;
FileWatch& FileWatch::operator=(FileWatch&&) noexcept = default;

FileWatch::~FileWatch() {
  // A pending readiness wait holds the state: closing ends it, and with it the state.
  if (state_) {
    boost::system::error_code ignored;
    state_->descriptor.close(ignored);
  }
}

std::expected<void, utils::IoError> FileWatch::add_folder(const std::filesystem::path& folder) {
  const int wd = ::inotify_add_watch(state_->descriptor.native_handle(), folder.c_str(), IN_CLOSE_WRITE);
  if (wd < 0) return std::unexpected(utils::IoError::from_errno(errno));
  // inotify returns the same descriptor for a folder already watched, so adding it again just
  // replaces the entry.
  state_->folders[wd] = folder;
  return {};
}

FileEvents FileWatch::take_bytes(std::span<const std::byte> bytes) {
  FileEvents out;
  for (InotifyEvent& event : state_->parser.feed(bytes)) {
    if (event.overflow()) {
      out.lost = true;
      continue;
    }
    // Events nobody asked for can arrive too, such as IN_IGNORED when a watched folder is removed;
    // an event without a name concerns the folder itself.
    if ((event.mask & IN_CLOSE_WRITE) == 0 || event.name.empty()) continue;
    const auto folder = state_->folders.find(event.wd);
    if (folder == state_->folders.end()) continue;
    out.closed.push_back(folder->second / event.name);
  }
  return out;
}

std::optional<FileEvents> FileWatch::select_poll() {
  State& s = *state_;
  // A wake-up during the pause must not read again early.
  if (s.retry_at) {
    if (async::Clock::now() < *s.retry_at) return std::nullopt;
    s.retry_at.reset();
  }
  FileEvents gathered;
  for (;;) {
    const ssize_t n = ::read(s.descriptor.native_handle(), s.buffer.data(), s.buffer.size());
    if (n > 0) {
      FileEvents some = take_bytes(std::span<const std::byte>(s.buffer.data(), static_cast<std::size_t>(n)));
      gathered.lost = gathered.lost || some.lost;
      for (auto& path : some.closed) gathered.closed.push_back(std::move(path));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means drained. Any other error starts the pause, yet the paths gathered before it are
    // still returned.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      LOG_ERROR_CONDITION(kTarget, "{}", utils::IoError::from_errno(errno).debug());
      s.retry_at = async::Clock::now() + kReadRetryPause;
    }
    break;
  }
  if (gathered.closed.empty() && !gathered.lost) return std::nullopt;
  return gathered;
}

std::optional<async::Clock::time_point> FileWatch::select_deadline() const noexcept { return state_->retry_at; }

void FileWatch::select_attach(async::Waiter& waiter) {
  state_->waiter = &waiter;
  // A pending wait is reused, with only the waiter replaced. During the pause none is armed, as a
  // failing descriptor could be ready at once and defeat the delay.
  if (state_->armed || state_->retry_at) return;
  state_->armed = true;
  state_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                [state = state_](const boost::system::error_code&) {
                                  state->armed = false;
                                  if (state->waiter != nullptr) state->waiter->notify();
                                });
}

// The wait stays armed; if it fires now, its handler notifies nobody.
void FileWatch::select_detach() noexcept { state_->waiter = nullptr; }

}  // namespace vardel::logferry
