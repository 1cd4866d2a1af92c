/*
 * Grants holds by changing two fields in a State shared by the mutex, its holds and the coroutines
 * waiting in lock_for. A release that leaves the lock free notifies every registered waiter; each
 * checks the fields again, and the first to find the lock free takes it. Waiting reserves nothing,
 * so new shared holds are still granted meanwhile.
 */
#include "async/shared_mutex.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/this_coro.hpp>

namespace vardel::async {

struct SharedMutex::State {
  int shared = 0;
  bool exclusive = false;
  std::vector<Waiter*> waiters;

  void wake() {
    for (Waiter* waiter : waiters) waiter->notify();
  }
};

SharedMutex::Hold::Hold(Hold&& other) noexcept : state_(std::move(other.state_)), exclusive_(other.exclusive_) {}

SharedMutex::Hold& SharedMutex::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

SharedMutex::Hold::~Hold() { release(); }

void SharedMutex::Hold::release() noexcept {
  if (!state_) return;
  if (exclusive_) {
    state_->exclusive = false;
  } else {
    --state_->shared;
  }
  // With two shared holders, the first release leaves shared at 1 and wakes nobody; the second
  // brings it to 0 and does.
  if (!state_->exclusive && state_->shared == 0) state_->wake();
  state_.reset();
}

SharedMutex::SharedMutex() : state_(std::make_shared<State>()) {}

std::optional<SharedMutex::Hold> SharedMutex::try_lock_shared() {
  if (state_->exclusive) return std::nullopt;
  ++state_->shared;
  return Hold(state_, false);
}

std::optional<SharedMutex::Hold> SharedMutex::try_lock() {
  if (state_->exclusive || state_->shared > 0) return std::nullopt;
  state_->exclusive = true;
  return Hold(state_, true);
}

namespace {

// Keeps a waiter registered while it waits (also when the wait throws).
struct Registration {
  std::vector<Waiter*>& list;
  Waiter* waiter;
  Registration(std::vector<Waiter*>& l, Waiter* w) : list(l), waiter(w) { list.push_back(w); }
  ~Registration() { std::erase(list, waiter); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
};

}  // namespace

asio::awaitable<std::optional<SharedMutex::Hold>> SharedMutex::lock_for(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  // Keeps the waiters list alive for the destructor of registration, even if the mutex is
  // destroyed during the wait.
  std::shared_ptr<State> state = state_;
  Waiter waiter(co_await asio::this_coro::executor);
  Registration registration(state->waiters, &waiter);
  for (;;) {
    if (!state->exclusive && state->shared == 0) {
      state->exclusive = true;
      co_return Hold(state, true);
    }
    // Tested after the lock, so a lock that is free at the deadline is still taken, and a zero
    // limit tries once without waiting.
    if (Clock::now() >= deadline) co_return std::nullopt;
    co_await waiter.wait(deadline);
  }
}

bool SharedMutex::locked_exclusive() const noexcept { return state_->exclusive; }
int SharedMutex::shared_holders() const noexcept { return state_->shared; }

}  // namespace vardel::async
