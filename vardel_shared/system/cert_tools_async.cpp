#include "system/cert_tools_async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "system/cert_tools.hpp"

namespace vardel::utils {

namespace {

boost::asio::awaitable<std::optional<std::int64_t>> read_expiry(std::string path) {
  co_return read_cert_expiry_timestamp(path);
}

}  // namespace

boost::asio::awaitable<std::optional<std::int64_t>> get_cert_expiry_timestamp(boost::asio::any_io_executor blocking,
                                                                              std::string path) {
  // co_spawn runs the read on the pool and resumes this coroutine on its own executor.
  co_return co_await boost::asio::co_spawn(blocking, read_expiry(std::move(path)), boost::asio::use_awaitable);
}

}  // namespace vardel::utils
