#pragma once

// Dynamic tasks: long-running tasks hand short pieces of work (e.g. their queued parameter writes)
// to one runner, which runs them concurrently beside the other tasks and ends at the first failure.
//
//   auto [source, runner] = utils::make_dynamic_tasks<std::expected<void, ParameterStoreError>>();
//   group.spawn(std::move(runner).run(), "dynamic_tasks");        // a member of the task set
//   ...
//   if (auto r = source.spawn(store.set(KEY, value)); !r) co_return std::unexpected(...);   // a task
//
// - DynamicTaskSource: copyable (one copy per submitting task). spawn() queues the work and returns
//   at once; it fails with SpawnError ("Failed to spawn task because task runner was dropped.")
//   once the runner has ended. Loop thread.
// - DynamicTaskRunner::run() consumes the runner. Every submitted piece starts at once as its own
//   task; one that succeeds is forgotten; the first that fails (returns an error, throws, or is
//   cancelled from outside) ends run() with that failure as an async::Error, after the pieces still
//   running have been cancelled and have ended. run() never ends otherwise: not with no work, and
//   not when every source has been dropped. Cancelling run() cancels every running piece.
//
// T is the result type of the pieces: std::expected<U, E> (E as async::Error::from accepts) or void.

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/error.hpp"
#include "async/queue.hpp"
#include "tasks/task_group.hpp"

namespace vardel::utils {

struct SpawnError {
  static constexpr std::string_view kText = "Failed to spawn task because task runner was dropped.";
  std::string_view display() const noexcept { return kText; }
  friend bool operator==(const SpawnError&, const SpawnError&) = default;
};

template <class T>
class DynamicTaskSource;
template <class T>
class DynamicTaskRunner;
template <class T>
std::pair<DynamicTaskSource<T>, DynamicTaskRunner<T>> make_dynamic_tasks();

namespace detail {

// A member that never ends by itself, so that the runner's group is never empty.
boost::asio::awaitable<void> pending_forever();

template <class T>
boost::asio::awaitable<std::expected<void, async::Error>> feed_dynamic_tasks(
    async::TaskGroup* group, async::QueueReceiver<boost::asio::awaitable<T>> work) {
  for (;;) {
    std::optional<boost::asio::awaitable<T>> piece = co_await work.receive();
    if (!piece) co_return std::expected<void, async::Error>{};  // every source dropped
    group->spawn(std::move(*piece), "dynamic task");
  }
}

template <class T>
boost::asio::awaitable<std::expected<void, async::Error>> run_dynamic_tasks(
    async::QueueReceiver<boost::asio::awaitable<T>> work) {
  async::TaskGroup group(co_await boost::asio::this_coro::executor);
  group.spawn(pending_forever(), "dynamic task placeholder");
  group.spawn(feed_dynamic_tasks<T>(&group, std::move(work)), "dynamic task receiver");
  co_return co_await group.wait();
}

}  // namespace detail

template <class T>
class DynamicTaskSource {
 public:
  std::expected<void, SpawnError> spawn(boost::asio::awaitable<T> work) const {
    if (!sender_.send(std::move(work))) return std::unexpected(SpawnError{});
    return {};
  }

 private:
  friend std::pair<DynamicTaskSource<T>, DynamicTaskRunner<T>> make_dynamic_tasks<T>();
  explicit DynamicTaskSource(async::QueueSender<boost::asio::awaitable<T>> sender) : sender_(std::move(sender)) {}

  async::QueueSender<boost::asio::awaitable<T>> sender_;
};

template <class T>
class DynamicTaskRunner {
 public:
  // Ends only with the first failure (see above); the success value never occurs.
  boost::asio::awaitable<std::expected<void, async::Error>> run() && {
    return detail::run_dynamic_tasks<T>(std::move(receiver_));
  }

 private:
  friend std::pair<DynamicTaskSource<T>, DynamicTaskRunner<T>> make_dynamic_tasks<T>();
  explicit DynamicTaskRunner(async::QueueReceiver<boost::asio::awaitable<T>> receiver)
      : receiver_(std::move(receiver)) {}

  async::QueueReceiver<boost::asio::awaitable<T>> receiver_;
};

template <class T>
std::pair<DynamicTaskSource<T>, DynamicTaskRunner<T>> make_dynamic_tasks() {
  auto channel = async::make_queue<boost::asio::awaitable<T>>();
  return {DynamicTaskSource<T>(std::move(channel.first)), DynamicTaskRunner<T>(std::move(channel.second))};
}

}  // namespace vardel::utils
