/*
 * Supplies the wait that keeps a runner's task group from emptying: its timer expires at the
 * clock's maximum, so completion comes only through cancellation.
 */
#include "tasks/dynamic_tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vardel::utils::detail {

boost::asio::awaitable<void> pending_forever() {
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(boost::asio::use_awaitable);  // ends only by cancellation
}

}  // namespace vardel::utils::detail
