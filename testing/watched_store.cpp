/*
 * Connects a store, starts its watching and spawns the watcher loop, in that order, and returns
 * nullopt at the first of the connect and watch steps that fails, before a task group exists. The
 * data from start_watching is moved into run_watchers, so each start feeds one loop. Only the
 * ParameterStore starter hands its loop a lookup function.
 */
#include "testing/watched_store.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "testing/run_async.hpp"

namespace vardel::testing {

namespace asio = boost::asio;
using parameter_store::ParameterStore;
using parameter_store::StringParameterStore;

asio::awaitable<std::optional<WatchedStore<ParameterStore>>> start_watched_store(std::string url) {
  auto store = co_await ParameterStore::from_url(url);
  if (!store) co_return std::nullopt;
  auto data = co_await store->start_watching();
  if (!data) co_return std::nullopt;
  auto group = std::make_unique<async::TaskGroup>(co_await asio::this_coro::executor);
  group->spawn(store->run_watchers(std::move(*data), parameter_store::lookup_parameter), "run_watchers");
  co_return WatchedStore<ParameterStore>{std::move(*store), std::move(group)};
}

asio::awaitable<std::optional<WatchedStore<StringParameterStore>>> start_watched_string_store(std::string url) {
  auto store = co_await StringParameterStore::from_url(url);
  if (!store) co_return std::nullopt;
  auto data = co_await store->start_watching();
  if (!data) co_return std::nullopt;
  auto group = std::make_unique<async::TaskGroup>(co_await asio::this_coro::executor);
  group->spawn(store->run_watchers(std::move(*data)), "run_watchers");
  co_return WatchedStore<StringParameterStore>{std::move(*store), std::move(group)};
}

void close_watched_store(asio::io_context& io, WatchedStore<ParameterStore>& started) {
  // The close has to come before the wait: the watcher loop ends through the closed connection, so
  // waiting first would run into the 10 s limit.
  started.store.client().close();
  auto group = started.group.get();
  run_async(io, group->wait(), std::chrono::seconds(10));
}

}  // namespace vardel::testing
