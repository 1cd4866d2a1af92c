#pragma once

// A parameter store with its watcher loop running, as a program holds it, for the tests of the tasks
// that read through a store:
//
//   auto started = vardel::testing::run_async(io, vardel::testing::start_watched_store(redis.url()));
//   ASSERT_TRUE(started && *started);
//   ... run the task with (*started)->store ...
//   vardel::testing::close_watched_store(io, **started);   // before the io_context goes

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "tasks/task_group.hpp"
#include "parameter_store/parameter_store.hpp"
#include "parameter_store/string_parameter_store.hpp"

namespace vardel::testing {

template <class Store>
struct WatchedStore {
  Store store;
  std::unique_ptr<async::TaskGroup> group;  // holds run_watchers
};

// Connects to `url`, starts watching and spawns run_watchers in a task group on the calling
// coroutine's executor; nothing when a step fails.
boost::asio::awaitable<std::optional<WatchedStore<parameter_store::ParameterStore>>> start_watched_store(
    std::string url);
boost::asio::awaitable<std::optional<WatchedStore<parameter_store::StringParameterStore>>> start_watched_string_store(
    std::string url);

// Closes the store's connection, which ends its watchers, and waits (10 s at most) for them.
void close_watched_store(boost::asio::io_context& io, WatchedStore<parameter_store::ParameterStore>& started);

}  // namespace vardel::testing
