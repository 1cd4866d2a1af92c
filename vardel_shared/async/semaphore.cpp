/*
 * Hands permits to coroutines in arrival order through a State shared by the semaphore, its
 * permits and the waiting coroutines, so it can outlive the semaphore object. acquire takes a free
 * permit at once or queues a Ticket; a release grants the front ticket directly, or raises the
 * free count when nobody waits.
 */
#include "async/semaphore.hpp"

#include <deque>
#include <functional>

#include <boost/asio/this_coro.hpp>

namespace vardel::async {

namespace {
struct Ticket {
  Waiter* waiter = nullptr;
  bool granted = false;
};
}  // namespace

struct Semaphore::State {
  std::size_t available = 0;
  std::deque<std::shared_ptr<Ticket>> queue;

  // A permit came back: the first waiter takes it, or it is counted free.
  void give_back() {
    // With one permit held and B and C queued, a release grants B's ticket and available stays 0,
    // so a later acquire cannot overtake B.
    if (queue.empty()) {
      ++available;
      return;
    }
    auto ticket = std::move(queue.front());
    queue.pop_front();
    ticket->granted = true;
    ticket->waiter->notify();
  }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Permit::release() noexcept {
  if (!state_) return;
  state_->give_back();
  state_.reset();
}

Semaphore::Semaphore(std::size_t count) : state_(std::make_shared<State>()) { state_->available = count; }

namespace {
// Leaves the queue when the wait ends without taking its permit (cancelled); a permit granted in
// that moment is passed on.
struct QueuedTicket {
  std::shared_ptr<Ticket> ticket;
  std::function<void()> pass_on;
  bool taken = false;
  ~QueuedTicket() {
    if (!taken) pass_on();
  }
};
}  // namespace

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  std::shared_ptr<State> state = state_;
  if (state->available > 0 && state->queue.empty()) {
    --state->available;
    co_return Permit(state);
  }
  Waiter waiter(co_await asio::this_coro::executor);
  auto ticket = std::make_shared<Ticket>();
  ticket->waiter = &waiter;
  state->queue.push_back(ticket);
  // Declared after waiter and so destroyed before it: the ticket leaves the queue while the Waiter
  // it points to still exists.
  QueuedTicket queued{ticket, [state, ticket] {
                        if (ticket->granted) {
                          state->give_back();
                        } else {
                          std::erase(state->queue, ticket);
                        }
                      }};
  while (!ticket->granted) co_await waiter.wait(std::nullopt);
  // The Permit returned below now owns the grant; without this the destructor would give it back a
  // second time.
  queued.taken = true;
  co_return Permit(state);
}

std::size_t Semaphore::available() const noexcept { return state_->available; }
std::size_t Semaphore::waiting() const noexcept { return state_->queue.size(); }

}  // namespace vardel::async
