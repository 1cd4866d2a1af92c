/*
 * Awaits a parameter store for the URL and turns a failed connection into a stop.
 */
#include "shell/connect_store.hpp"

#include <utility>

#include <fmt/format.h>

#include "errors/stop.hpp"

namespace vardel::shell {

boost::asio::awaitable<parameter_store::ParameterStore> connect_store_or_stop(std::string url) {
  auto store = co_await parameter_store::ParameterStore::from_url(std::move(url));
  if (!store) {
    stop(fmt::format("Unable to initialize connection with Redis... is the container running?: {}",
                     store.error().debug()));
  }
  // Reached only with a store in hand, since stop() leaves by an exception.
  co_return std::move(*store);
}

}  // namespace vardel::shell
