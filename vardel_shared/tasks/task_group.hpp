#pragma once

// TaskGroup: runs members concurrently on the event loop; the first member that fails cancels the
// others and is the group's result.
//
//   async::TaskGroup group(co_await asio::this_coro::executor);
//   group.spawn(run_watchers(store), "run_watchers");      // awaitable<std::expected<void, E>>
//   group.spawn(run_heartbeat(store), "run_heartbeat");
//   std::expected<void, async::Error> r = co_await group.wait();
//
// - A member is an awaitable returning std::expected<U, E> (any U, any E that Error::from accepts),
//   std::expected<void, Error>, or void. It starts at once, on the group's executor.
// - A member that ends successfully just leaves the group. When every member has ended successfully,
//   wait() returns success (members may be added while the group runs, also from inside a member;
//   an empty group is done at once).
// - The first member that fails (returns an error, throws, or ends cancelled by someone other than
//   the group) is the result: the group sends terminal cancellation through each other member's
//   cancellation slot (so their next co_await throws operation_aborted), waits until every member
//   has ended, then wait() returns that first error. Errors after the first are ignored.
// - Cancelling the task that awaits wait() cancels every member the same way; wait() returns when
//   they have all ended, by throwing operation_aborted.
// - After a failure or a cancellation the group takes no new members: spawn() returns false and
//   drops the member unstarted.
// - Error is the type-erased error of async/error.hpp: a member's own error keeps its display text
//   (and its typed value, see Error::get_if); a throwing member becomes "Task <name> failed with an
//   exception: <what>", a member cancelled from outside "Task <name> was cancelled".
//
// Members must not outlive what they use: always await wait() before the owner goes (destroying a
// group with members still running cancels them, but they end later, on the loop). One task awaits
// wait() at a time. Loop thread only.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/error.hpp"

namespace vardel::async {

namespace asio = boost::asio;

namespace detail {

struct TaskGroupState;

template <class U, class E>
asio::awaitable<std::expected<void, Error>> erase_error(asio::awaitable<std::expected<U, E>> member) {
  auto result = co_await std::move(member);
  if (result) co_return std::expected<void, Error>{};
  co_return std::unexpected(Error::from(std::move(result).error()));
}

}  // namespace detail

class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `member` now; `name` goes into logs and into the text of an exception's error.
  // False (member dropped unstarted) once the group has failed or been cancelled.
  bool spawn(asio::awaitable<std::expected<void, Error>> member, std::string name = {});
  bool spawn(asio::awaitable<void> member, std::string name = {});
  template <class U, class E>
  requires(!std::is_same_v<U, void> ||
           !std::is_same_v<E, Error>) bool spawn(asio::awaitable<std::expected<U, E>> member, std::string name = {}) {
    return spawn(detail::erase_error(std::move(member)), std::move(name));
  }

  // Success when every member ended successfully; otherwise the first failure, once every member
  // has ended. See above for cancellation.
  asio::awaitable<std::expected<void, Error>> wait();

  // Members still running.
  std::size_t size() const noexcept;

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

}  // namespace vardel::async
