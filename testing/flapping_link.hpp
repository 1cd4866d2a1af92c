#pragma once

// A link that is up for a short window in every period, as a cart at the edge of coverage has it:
// a thread switches one route of a FakeHttpPeer between its answer while up and its answer while
// down (a hang, or a connection dropped without an answer) on a fixed schedule, so every request
// that arrives while the link is up gets the up answer and every other one the down answer.
//
//   FlappingLink link(cloud, "POST", "/api/x", {.period = 600ms, .up = 30ms},
//                     ScriptedReply::with(200), ScriptedReply::hang());
//
// The link starts down; the first window opens `period - up` after construction, and the windows
// follow on the same schedule however late the thread wakes, so they do not drift. The destructor
// stops the thread and leaves the route at the down answer.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fake_http_peer.hpp"

namespace vardel::testing {

class FlappingLink {
 public:
  struct Schedule {
    std::chrono::milliseconds period;
    std::chrono::milliseconds up;  // at the end of each period
  };

  FlappingLink(FakeHttpPeer& peer, std::string method, std::string path, Schedule schedule, ScriptedReply up,
               ScriptedReply down) {
    peer.route(method, path, down);
    thread_ = std::jthread([this, &peer, method = std::move(method), path = std::move(path), schedule,
                            up = std::move(up), down = std::move(down)](std::stop_token stop) {
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t n = 1;; ++n) {
        const auto close = start + n * schedule.period;
        if (!sleep_until(stop, close - schedule.up)) return;
        peer.route(method, path, up);
        set_up(true);
        const bool go_on = sleep_until(stop, close);
        peer.route(method, path, down);
        set_up(false);
        if (!go_on) return;
      }
    });
  }
  ~FlappingLink() {
    thread_.request_stop();
    thread_.join();
  }
  FlappingLink(const FlappingLink&) = delete;
  FlappingLink& operator=(const FlappingLink&) = delete;

  // The windows opened so far: when each opened and (but the one open now) closed.
  struct Window {
    std::chrono::steady_clock::time_point open;
    std::optional<std::chrono::steady_clock::time_point> close;
  };
  std::vector<Window> windows() const {
    std::lock_guard lock(mu_);
    return windows_;
  }
  // Whether the link was up at `t` (in a window that has closed or is open now).
  bool up_at(std::chrono::steady_clock::time_point t) const {
    std::lock_guard lock(mu_);
    for (const auto& w : windows_)
      if (t >= w.open && (!w.close || t < *w.close)) return true;
    return false;
  }
  // Whether the link is up now.
  bool up() const {
    std::lock_guard lock(mu_);
    return up_;
  }

 private:
  void set_up(bool up) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    up_ = up;
    if (up) {
      windows_.push_back({now, std::nullopt});
    } else if (!windows_.empty() && !windows_.back().close) {
      windows_.back().close = now;
    }
  }
  // False when asked to stop first.
  bool sleep_until(const std::stop_token& stop, std::chrono::steady_clock::time_point at) {
    std::unique_lock lock(mu_);
    return !wake_.wait_until(lock, stop, at, [] { return false; }) && !stop.stop_requested();
  }

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<Window> windows_;
  bool up_ = false;
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace vardel::testing
