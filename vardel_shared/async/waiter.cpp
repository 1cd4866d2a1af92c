/*
 * Builds a task's wake-up point from a steady timer and a flag: wait() sleeps on the timer until
 * the deadline, and notify() sets the flag and cancels the timer.
 */
#include "async/waiter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vardel::async {

struct Waiter::Impl {
  explicit Impl(const asio::any_io_executor& ex) : executor(ex), timer(ex) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  bool notified = false;
};

Waiter::Waiter(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

Waiter::~Waiter() = default;

void Waiter::notify() {
  // Cancelling a timer that nobody waits on does nothing, so the flag carries a notification that
  // comes before wait().
  impl_->notified = true;
  impl_->timer.cancel();
}

asio::awaitable<void> Waiter::wait(std::optional<Clock::time_point> deadline) {
  if (!impl_->notified) {
    impl_->timer.expires_at(deadline.value_or(Clock::time_point::max()));
    // A notification cancels the timer: both ends of the wait look alike here, the caller polls again.
    co_await impl_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  impl_->notified = false;
  // as_tuple turns the timer's error into a value, so a cancelled coroutine has to be detected
  // here.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

const asio::any_io_executor& Waiter::executor() const noexcept { return impl_->executor; }

}  // namespace vardel::async
