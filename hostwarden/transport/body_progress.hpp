#pragma once

// How slowly a request body may arrive, and how slowly a client may take an answer. A deadline on
// each read alone lets a client keep a body (and the handler, its place in the command queue, the
// connection) waiting for ever with one byte per read; so the time spent waiting for the client is
// counted in windows, and each window must bring a minimum of bytes (about 500 bytes a second,
// which any real uploader on the hotspot exceeds by far). Only waits count: while the handler works
// on what it got, the client cannot send, and that is not the client's slowness. An answer is
// measured the same way: the time a piece of it waits for the client (HTTP/2 flow control) must see
// a minimum of bytes go, so a window opened by one byte now and then does not hold the answer, and
// the file behind it, for ever. Sans-I/O: the connection asks how long its next wait may last and
// tells what the wait brought.

#include <chrono>
#include <cstdint>

namespace vardel::hostwarden {

// Time of waiting for body bytes in which at least kBodyWindowBytes must come.
inline constexpr std::chrono::milliseconds kBodyWindow{std::chrono::seconds(20)};
inline constexpr std::uint64_t kBodyWindowBytes = 10 * 1024;

class BodyProgress {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit BodyProgress(std::chrono::milliseconds window = kBodyWindow, std::uint64_t window_bytes = kBodyWindowBytes)
      : window_(window), window_bytes_(window_bytes) {}

  // How long the next wait for body bytes may last (zero: the client is too slow, give up).
  Duration allowance() const noexcept { return waited_ >= window_ ? Duration::zero() : window_ - waited_; }

  // The other side took everything there was for it (an answer's waiting piece went out whole): it
  // keeps up, and the next window starts. (An answer waits only on the client while a piece waits:
  // an event stream that idles for days between small texts is not slow.)
  void caught_up() noexcept {
    waited_ = Duration::zero();
    bytes_ = 0;
  }

  // A wait of `waited` brought `bytes`; a window that has brought its minimum starts the next one.
  void record(Duration waited, std::uint64_t bytes) noexcept {
    waited_ += waited;
    bytes_ += bytes;
    if (bytes_ >= window_bytes_) {
      waited_ = Duration::zero();
      bytes_ = 0;
    }
  }

 private:
  Duration window_;
  std::uint64_t window_bytes_;
  Duration waited_ = Duration::zero();
  std::uint64_t bytes_ = 0;
};

}  // namespace vardel::hostwarden
