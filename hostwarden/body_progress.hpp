#pragma once

// How slowly a request body may arrive, for both protocols. The per-read deadline alone restarts on
// anything the client sends (a byte of HTTP/1.1 body, an HTTP/2 PING), so a client could hold a
// handler, its locks and its descriptors for ever at one byte a minute. Instead a body must bring
// at least kMinBodyBytesPerWindow bytes within each window of the server's progress deadline. The
// time counts only while the reader waits for the client: a handler busy with what it has, or a
// flow-control window the server keeps shut, is not the client's delay. Pure logic, no Asio.

#include <chrono>
#include <cstdint>

namespace vardel::hostwarden {

inline constexpr std::uint64_t kMinBodyBytesPerWindow = 1024;

class BodyProgress {
 public:
  explicit BodyProgress(std::chrono::milliseconds window, std::uint64_t min_bytes = kMinBodyBytesPerWindow)
      : window_(window), min_bytes_(min_bytes) {}

  // Body bytes arrived: enough of them open a new window.
  void add(std::uint64_t bytes) {
    bytes_ += bytes;
    if (bytes_ >= min_bytes_) {
      bytes_ = 0;
      waited_ = {};
    }
  }

  // The reader waited this long for the client.
  void waited(std::chrono::steady_clock::duration span) { waited_ += span; }

  // How long the reader may still wait for the next bytes; zero once the window is spent.
  std::chrono::milliseconds remaining() const {
    if (waited_ >= window_) return std::chrono::milliseconds::zero();
    return std::chrono::ceil<std::chrono::milliseconds>(window_ - waited_);
  }
  bool too_slow() const { return waited_ >= window_; }

 private:
  std::chrono::milliseconds window_;
  std::uint64_t min_bytes_;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::duration waited_{0};
};

}  // namespace vardel::hostwarden
