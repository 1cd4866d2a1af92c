#pragma once

// How slowly a request body may arrive, and how slowly a client may take an answer. A deadline on
// each read alone lets a client keep a body (and the handler, its place in the command queue, the
// connection) waiting for ever with one byte per read; so the time spent waiting for the client is
// counted in windows, and each window must bring a minimum of bytes (about 500 bytes a second,
// which any real uploader on the hotspot exceeds by far). The window is long enough for a phone
// whose link drops out for up to a minute (each single wait is bounded by the progress deadline,
// kSilenceBound), and short enough that a client dripping a byte now and then holds its body for
// two and a half minutes at most. Only waits count: while the handler works
// on what it got, the client cannot send, and that is not the client's slowness. An answer is
// measured the same way over both protocols: the time a piece of it waits for the client (a full
// socket over HTTP/1.1, the flow-control window or the socket over HTTP/2) must see a minimum of
// bytes go, so a client that reads a byte now and then, or nothing, does not hold the answer, and
// the file behind it, for long. Sans-I/O: the connection asks how long its next wait may last and
// tells what the wait brought.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vardel::hostwarden {

// The longest a client that is waited on (a request in progress, a body or an answer in flight)
// may send nothing: a phone whose link drops out for just under a minute gets it back with no byte
// come for much longer than the outage. With data in flight, TCP sends it again at doubling
// intervals (from about 200 ms), so the first copy that gets through after an outage of a minute
// may go up to two minutes after the outage began; with nothing in flight, the keepalive probes
// (after 30 s of silence, then every 10 s) find the link back only at the first probe after it,
// and the kernel judges the connection by the time since its last byte, whatever the probes'
// count. A peer that vanished for good is let go at this bound: some two minutes and ten seconds.
inline constexpr std::chrono::milliseconds kSilenceBound{std::chrono::seconds(130)};
// Time of waiting for body bytes in which at least kBodyWindowBytes must come: one silence at the
// bound, and time for the minimum to come after it.
inline constexpr std::chrono::milliseconds kBodyWindow{kSilenceBound + std::chrono::seconds(20)};
inline constexpr std::uint64_t kBodyWindowBytes = 60 * 1024;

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

// The rule for an answer's waits for the client, one for both protocols (HTTP/1.1: a write to the
// socket; HTTP/2: a piece waiting for the client's window or its socket). Each wait lasts at most
// the progress deadline and what is left of the window; the answer ends when a wait saw nothing go
// for the whole progress deadline, or when a window ran out below its minimum. What the answer
// waits for besides the client (the next piece of a file from the disk, the next text of an event
// stream) is not counted: the connection reports caught_up() whenever a piece went out whole.
class AnswerPace {
 public:
  using Duration = BodyProgress::Duration;

  AnswerPace(std::chrono::milliseconds progress_timeout, std::chrono::milliseconds window, std::uint64_t window_bytes)
      : progress_timeout_(progress_timeout), progress_(window, window_bytes) {}

  // How long the next wait for the client may last (zero: the client is too slow, the answer ends).
  Duration next_wait() const noexcept {
    const Duration allowance = progress_.allowance();
    return allowance == Duration::zero() ? allowance : std::min<Duration>(progress_timeout_, allowance);
  }

  // A wait of `waited` saw the client take `bytes`. False: nothing went for the progress deadline,
  // the answer ends.
  bool record(Duration waited, std::uint64_t bytes) noexcept {
    progress_.record(waited, bytes);
    return bytes > 0 || waited < progress_timeout_;
  }

  void caught_up() noexcept { progress_.caught_up(); }

 private:
  Duration progress_timeout_;
  BodyProgress progress_;
};

}  // namespace vardel::hostwarden
