#pragma once

// Runs one coroutine to its end on a fresh single-threaded io_context, as a program's runtime
// would, and hands back its result (or rethrows its exception). Fails the test with a
// std::runtime_error when it has not ended within the time-out.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vardel::testing {

template <typename T>
T run_async(boost::asio::awaitable<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  boost::asio::io_context ioc{1};
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
      ioc.stop();
    });
    ioc.run_for(timeout);
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("coroutine did not finish in time");
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
      ioc.stop();
    });
    ioc.run_for(timeout);
    if (error) std::rethrow_exception(error);
    if (!done || !result) throw std::runtime_error("coroutine did not finish in time");
    return std::move(*result);
  }
}

}  // namespace vardel::testing
