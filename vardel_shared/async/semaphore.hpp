#pragma once

// A counting semaphore for tasks on the event loop: at most `count` holders at once, the others
// wait in arrival order (a queue, not a refusal). A permit is a value that releases when it goes;
// a waiter that is cancelled leaves the queue, and a permit handed to it as it was cancelled goes
// to the next one, so nothing is lost. Loop thread only.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/waiter.hpp"

namespace vardel::async {

class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    explicit operator bool() const noexcept { return state_ != nullptr; }
    void release() noexcept;

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t count);

  // Waits for a permit. A cancelled wait throws operation_aborted like every Asio wait.
  asio::awaitable<Permit> acquire();

  std::size_t available() const noexcept;
  std::size_t waiting() const noexcept;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vardel::async
