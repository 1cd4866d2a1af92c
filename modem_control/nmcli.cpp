/*
 * Asks nmcli two things through run_tool: whether internet access is full, and the value of one
 * connection property. Failures are logged and come back as false or an empty string, so callers
 * get no error to handle.
 */
#include "modem_control/nmcli.hpp"

#include <vector>

#include "modem_control/text.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::modem_control {

namespace asio = boost::asio;

namespace {
constexpr const char* kNmcliTarget = "modem_control::nmcli";

// A cart without a SIM or signal asks every few seconds for days: the answers that say so follow
// the repeat rule, and full access ends them.
log::RepeatedLine& no_access_line() {
  // Shared by the failed-command and no-access messages; only a "full" answer resets it.
  static log::RepeatedLine line;
  return line;
}
}  // namespace

bool internet_access_from_reply(std::string_view reply) {
  LOG_DEBUG(kNmcliTarget, "Network Status: {}", mask_secrets(reply));
  // Only the exact word counts once trimmed: "full\n" gives true, while "limited", "portal" or an
  // empty reply gives false.
  if (trim(reply) == "full") {
    no_access_line().normal();
    return true;
  }
  LOG_ERROR_REPEAT(no_access_line(), kNmcliTarget,
                   "Internet Unavailable: NM does not have full access to the internet");
  return false;
}

asio::awaitable<bool> nm_internet_access(std::chrono::milliseconds time_limit) {
  std::vector<std::string> args;
  args.push_back("-t");
  // nmcli accepts shortened words: "n c" is "networking connectivity", which prints the state as
  // one word.
  args.push_back("n");
  args.push_back("c");
  auto reply = co_await run_tool("nmcli", std::move(args), time_limit);
  if (!reply) {
    LOG_ERROR_REPEAT(no_access_line(), kNmcliTarget, "Modem Error: {}", reply.error().display());
    co_return false;
  }
  co_return internet_access_from_reply(*reply);
}

asio::awaitable<std::string> nm_get_connection_property(std::string connection, std::string property,
                                                        std::chrono::milliseconds time_limit) {
  std::vector<std::string> args;
  args.push_back("-g");
  // Copied, not moved, because the debug line after the await still prints it; connection is not
  // used again and can be moved.
  args.push_back(property);
  args.push_back("con");
  args.push_back("show");
  args.push_back(std::move(connection));
  auto reply = co_await run_tool("nmcli", std::move(args), time_limit);
  if (!reply) {
    LOG_ERROR_CONDITION(kNmcliTarget, "Connection Property Error: {}", reply.error().display());
    co_return std::string();
  }
  LOG_DEBUG(kNmcliTarget, "{} response: {}", property, mask_secrets(*reply));
  co_return std::string(trim(*reply));
}

}  // namespace vardel::modem_control
