#pragma once

// FileWatch: inotify on a few folders (not recursive, IN_CLOSE_WRITE only), read on the event loop
// through the descriptor's readiness, so no thread of its own is needed. It is a select source
// (async/select.hpp): each poll reads what the kernel has queued and gives the files closed after
// writing, in the kernel's order, and whether events were lost (IN_Q_OVERFLOW). While nobody polls,
// the events wait in the kernel's queue.
//
// A failed read is logged at ERROR (the error in its debug form) and the watch tries again a second
// later, so a descriptor that keeps failing costs one line per second, not a busy loop.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "async/select.hpp"
#include "errors/io_error.hpp"

namespace vardel::logferry {

inline constexpr std::size_t kInotifyReadBytes = 16 * 1024;
inline constexpr std::chrono::seconds kReadRetryPause{1};

struct FileEvents {
  std::vector<std::filesystem::path> closed;  // folder joined with the file name
  bool lost = false;                          // the kernel's queue overflowed: events are missing
};

class FileWatch {
 public:
  static std::expected<FileWatch, utils::IoError> create(const boost::asio::any_io_executor& executor);
  FileWatch(FileWatch&&) noexcept;
  FileWatch& operator=(FileWatch&&) noexcept;
  ~FileWatch();

  // Watches the folder's own entries for IN_CLOSE_WRITE (a missing folder is NotFound).
  std::expected<void, utils::IoError> add_folder(const std::filesystem::path& folder);

  // Select source protocol.
  using select_value = FileEvents;
  std::optional<FileEvents> select_poll();
  std::optional<async::Clock::time_point> select_deadline() const noexcept;
  void select_attach(async::Waiter& waiter);
  void select_detach() noexcept;

  // For tests: the bytes handled as if read from the descriptor.
  FileEvents take_bytes(std::span<const std::byte> bytes);

  struct State;

 private:
  explicit FileWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vardel::logferry
