#pragma once

// A watcher as a select source that leaves the wait once its channel has closed: a closed watcher is
// reported once (nullopt) and is never ready again, so the other sources go on being served.

#include <optional>

#include "async/select.hpp"

namespace vardel::weight {

template <class Handle>
class DropOnClose {
 public:
  explicit DropOnClose(Handle& handle) : handle_(handle) {}

  bool closed() const noexcept { return closed_; }

  using select_value = typename Handle::select_value;
  std::optional<select_value> select_poll() {
    if (closed_) return std::nullopt;
    auto ready = handle_.select_poll();
    if (ready && !*ready) closed_ = true;
    return ready;
  }
  std::optional<async::Clock::time_point> select_deadline() const noexcept { return std::nullopt; }
  void select_attach(async::Waiter& waiter) {
    if (closed_) return;
    handle_.select_attach(waiter);
    attached_ = true;
  }
  void select_detach() noexcept {
    if (!attached_) return;
    handle_.select_detach();
    attached_ = false;
  }

 private:
  Handle& handle_;
  bool closed_ = false;
  bool attached_ = false;
};

}  // namespace vardel::weight
