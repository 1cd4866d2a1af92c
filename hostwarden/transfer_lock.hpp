#pragma once

// The lock that lets one upload or download at a time write the update archive file, held only
// while the transfer moves. A transfer that brings (almost) nothing, a client trickling a declared
// 150 MB body just fast enough for the body's own minimum, would otherwise keep every other upload
// out for days. So each holder measures what it moves: each window must bring a minimum of bytes
// (1 MiB a minute, some 17 KiB/s: a phone on the hotspot's worst link does many times that). When
// another transfer asks for the lock and the holder has fallen below that pace for a whole window,
// the holder is ended (its request fails, its partial file is removed or kept as its own failure
// leaves it) and the newcomer takes the lock once the holder has let go of the file. A holder that
// moves keeps the lock; so does one whose bytes have all come (it is checking what it got), and one
// not yet a window old.
//
// The hold goes back when what it stands for is freed: whoever keeps the file open (a write still
// running on the blocking pool, the download's piece in delivery) keeps the hold with it, and the
// newcomer waits for that, at most `handover`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/shared_mutex.hpp"

namespace vardel::hostwarden {

// Each window of a transfer must move at least kTransferWindowBytes, or it may give way.
inline constexpr std::chrono::milliseconds kTransferWindow{std::chrono::seconds(60)};
inline constexpr std::uint64_t kTransferWindowBytes = 1024 * 1024;
// How long a newcomer waits for an ended holder to let go of the file. An upload's wait for its
// body ends at once when its request is ended, at the latest with the body's own pace window
// (20 s); a download's transfer is cancelled at once, a piece being written finishes first.
inline constexpr std::chrono::milliseconds kTransferHandover{std::chrono::seconds(30)};

struct TransferPace {
  std::chrono::milliseconds window = kTransferWindow;
  std::uint64_t window_bytes = kTransferWindowBytes;
  std::chrono::milliseconds handover = kTransferHandover;
};

// The minimum of a download held back to `bytes_per_second` (0: unlimited): at most half of what
// the limit lets through in a window, so the configured pace itself never counts as a stall.
std::uint64_t window_bytes_for_rate(const TransferPace& pace, std::uint64_t bytes_per_second);

// Whether a transfer keeps its pace (sans-I/O): each window of `window` must see `window_bytes`
// move; a window that has brought them starts the next one.
class TransferMeter {
 public:
  using Clock = std::chrono::steady_clock;

  TransferMeter(std::chrono::milliseconds window, std::uint64_t window_bytes, Clock::time_point start)
      : window_(window), window_bytes_(window_bytes), since_(start) {}

  void moved(std::uint64_t bytes, Clock::time_point now) {
    bytes_ += bytes;
    if (bytes_ >= window_bytes_) {
      bytes_ = 0;
      since_ = now;
    }
  }
  // Every byte has come: what follows (checks of the archive) is the service's work, never a stall.
  void arrived() { arrived_ = true; }

  bool stalled(Clock::time_point now) const { return !arrived_ && now - since_ >= window_; }
  // What the current window has brought so far.
  std::uint64_t window_bytes_moved() const { return bytes_; }
  std::chrono::milliseconds window() const { return window_; }
  std::uint64_t window_bytes() const { return window_bytes_; }

 private:
  std::chrono::milliseconds window_;
  std::uint64_t window_bytes_;
  Clock::time_point since_;
  std::uint64_t bytes_ = 0;
  bool arrived_ = false;
};

class TransferLock;

// The hold of the one transfer that has the lock, shared by whatever keeps the archive file in use
// (the request's task, the file's writer and its jobs). The lock goes back when the last copy goes,
// on the loop (a copy may end on a blocking-pool thread).
class TransferHold {
 public:
  struct Shared;
  TransferHold(std::shared_ptr<Shared> shared, async::SharedMutex::Hold hold, TransferMeter meter,
               boost::asio::any_io_executor executor);
  ~TransferHold();
  TransferHold(const TransferHold&) = delete;
  TransferHold& operator=(const TransferHold&) = delete;

  // Loop thread only, like the rest below.
  void moved(std::uint64_t bytes);
  void arrived();
  // How this transfer is ended when it must give way (its request given way, its download
  // cancelled); called at most once. An empty function: nothing to interrupt.
  void on_end(std::function<void()> end);
  // True once the transfer was told to end: its wait for its peer fails, and it answers with its
  // own error.
  bool ended() const noexcept { return ended_; }
  // The text its error carries, and the pace it missed ("less than 1048576 bytes in 60 s").
  std::string ended_reason() const;
  // Ends the transfer because its client has gone (its request ended from the server's side).
  void client_gone();
  std::string pace_text() const;

 private:
  friend class TransferLock;
  bool stalled(TransferMeter::Clock::time_point now) const { return meter_.stalled(now); }
  void end();

  std::shared_ptr<Shared> shared_;
  async::SharedMutex::Hold hold_;
  TransferMeter meter_;
  boost::asio::any_io_executor executor_;
  std::function<void()> end_;
  bool ended_ = false;
  bool client_gone_ = false;
};
using TransferTicket = std::shared_ptr<TransferHold>;

class TransferLock {
 public:
  // `mutex` (UPDATE_FILE_LOCK) outlives this object; a hold taken on it without this object (there
  // is none in the service) never gives way.
  TransferLock(async::SharedMutex& mutex, TransferPace pace = {});

  // The lock for a new transfer whose windows must bring `window_bytes`: at once when it is free;
  // when a stalled transfer holds it, that one is ended and the lock taken once it has let go
  // (within the handover); nullptr when another transfer holds it (409).
  boost::asio::awaitable<TransferTicket> acquire(std::uint64_t window_bytes);

  const TransferPace& pace() const noexcept { return pace_; }

 private:
  async::SharedMutex* mutex_;
  TransferPace pace_;
  std::shared_ptr<TransferHold::Shared> shared_;
};

}  // namespace vardel::hostwarden
