#pragma once

// A read-write lock for tasks on the event loop (no protected data: it orders work). Any number of
// shared holders or one exclusive holder. Shared holds are only tried (taken at once or not at
// all); the exclusive hold can be tried or awaited with a time limit. Holds are values that can be
// moved (into another task, for example) and release the lock when they go; a hold may outlive the
// mutex object. Loop thread only.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/waiter.hpp"

namespace vardel::async {

class SharedMutex {
  struct State;

 public:
  // A shared or exclusive hold; empty after a move.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    bool exclusive() const noexcept { return exclusive_; }
    explicit operator bool() const noexcept { return state_ != nullptr; }
    // Releases the lock now.
    void release() noexcept;

   private:
    friend class SharedMutex;
    Hold(std::shared_ptr<State> state, bool exclusive) : state_(std::move(state)), exclusive_(exclusive) {}
    std::shared_ptr<State> state_;
    bool exclusive_ = false;
  };

  SharedMutex();

  std::optional<Hold> try_lock_shared();
  std::optional<Hold> try_lock();
  // Waits for the exclusive hold until `limit` has passed; nullopt then. A cancelled wait throws
  // operation_aborted like every Asio wait.
  asio::awaitable<std::optional<Hold>> lock_for(Clock::duration limit);

  bool locked_exclusive() const noexcept;
  int shared_holders() const noexcept;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vardel::async
