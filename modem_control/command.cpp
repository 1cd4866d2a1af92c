#include "modem_control/command.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modem_control/text.hpp"
#include "system/external_command.hpp"

namespace vardel::modem_control {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::string, utils::IoError>> run_tool(std::string program, std::vector<std::string> args,
                                                                     std::chrono::milliseconds time_limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, time_limit);
  // The loser of the race is cancelled: a cancelled sh_command kills and reaps its child.
  // The runner logs and returns a failed tool's output through the mask: the modem tools print the
  // APN password and the IMSI. A query tool leaves nothing running: what it left in its process group
  // (a child holding its output, which would hold the call to the time limit) ends with it.
  auto outcome = co_await (utils::sh_command(program, std::move(args), std::nullopt, mask_secrets,
                                             utils::CommandOptions{.end_leftovers_at_exit = true}) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    co_return std::unexpected(utils::IoError::custom(
        utils::IoErrorKind::TimedOut,
        fmt::format("Command '{}' did not finish within {} ms and was killed", program, time_limit.count())));
  }
  co_return std::get<0>(std::move(outcome));
}

}  // namespace vardel::modem_control
