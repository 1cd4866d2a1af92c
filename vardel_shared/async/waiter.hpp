#pragma once

// The wake-up point of a task that waits on one or more sources (channels, timers, a task group).
//
// Every wait in async/ is written the same way: the waiting task attaches one Waiter to each source,
// polls the sources (the poll is the only step that takes a value), and when none is ready suspends
// on the Waiter until a source notifies it or the earliest deadline passes, then polls again. A
// cancelled wait therefore never holds a value: cancellation can only land while nothing is taken.
//
// A Waiter belongs to one task on the event loop; notify() is called on the loop thread (sources fed
// from other threads post their notification to the loop, see async/queue.hpp).

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vardel::async {

namespace asio = boost::asio;

// The clock of every timer and deadline in async/ and of the timing helpers in timing/ (the event
// loop's timer clock; monotonic).
using Clock = std::chrono::steady_clock;

class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& executor);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Ends the current wait, or makes the next one return at once. Loop thread only.
  void notify();

  // Suspends until notify() or `deadline` (none: no deadline). When the awaiting coroutine is
  // cancelled it throws boost::system::system_error(operation_aborted), as every Asio wait does.
  asio::awaitable<void> wait(std::optional<Clock::time_point> deadline);

  const asio::any_io_executor& executor() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardel::async
