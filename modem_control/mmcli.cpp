/*
 * Runs the modem manager's command line tool as a child process and turns its JSON replies into an
 * index, a record or raw text. Callers first take an index from get_modem_inst, then pass it to
 * get_modem_details or mmcli_cmd. The index lookup reports every failure as an empty text, while
 * the other two queries hand back a ModemError. Two static repeat-rule lines are shared by the
 * lookup steps, so that finding a modem and losing it each reset the other's log state.
 */
#include "modem_control/mmcli.hpp"

#include <vector>

#include "modem_control/text.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::modem_control {

namespace asio = boost::asio;

namespace {
constexpr const char* kMmcliTarget = "modem_control::mmcli";

// Both modem programs ask for the modem list again and again while there is no modem to find
// (cellwatch every 6.4 s, cellkeeper's watchdog every 10 s), or find the same one every time:
// those lines follow the repeat rule; a modem found ends the first kind, none found the second.
log::RepeatedLine& no_modem_line() {
  static log::RepeatedLine line;
  return line;
}
log::RepeatedLine& modem_index_line() {
  static log::RepeatedLine line;
  return line;
}

// Shared exit of the failed lookups: it resets the line for a found index, so a modem that comes
// back starts a new run of that message.
std::string no_modem_index() {
  modem_index_line().normal();
  return {};
}
}  // namespace

bool is_ascii_numeric(std::string_view text) noexcept {
  for (char c : text) {
    // The plain range test is independent of the locale, and a byte above 127 fails it whether
    // char is signed or not.
    if (c < '0' || c > '9') return false;
  }
  return true;
}

asio::awaitable<std::expected<std::string, ModemError>> mmcli_cmd(std::string index, std::string argument,
                                                                  std::chrono::milliseconds time_limit) {
  std::vector<std::string> args;
  args.reserve(4);
  args.push_back("-J");
  args.push_back("-m");
  args.push_back(std::move(index));
  args.push_back(std::move(argument));
  LOG_DEBUG(kMmcliTarget, "mmcli args: {}", quoted_list(args));
  auto reply = co_await run_tool("mmcli", std::move(args), time_limit);
  if (!reply) co_return std::unexpected(ModemError::io_error(std::move(reply.error())));
  co_return std::move(*reply);
}

std::string modem_index_from_list(std::string_view reply) {
  LOG_DEBUG(kMmcliTarget, "Available Modems: {}", mask_secrets(reply));
  auto list = read_mmcli_reply<mmcli::ModemMetaData>(reply);
  if (!list) {
    LOG_ERROR_REPEAT(no_modem_line(), kMmcliTarget, "Unable to parse modem metadata: {}", list.error());
    return no_modem_index();
  }
  // An empty list and a list of two modems end alike, because there is no rule here for choosing
  // one of several.
  if (list->modem_list.size() != 1) {
    LOG_ERROR_REPEAT(no_modem_line(), kMmcliTarget, "Incorrect number of modem paths found");
    return no_modem_index();
  }
  const std::string& path = list->modem_list.front();
  LOG_DEBUG(kMmcliTarget, "Modem found at: {}", path);
  if (path.empty()) {
    LOG_ERROR_REPEAT(no_modem_line(), kMmcliTarget, "No modem paths found");
    return no_modem_index();
  }
  // A path ending in "/Modem/3" gives "3"; a path without a slash is taken whole as the index.
  const std::size_t slash = path.rfind('/');
  std::string index = slash == std::string::npos ? path : path.substr(slash + 1);
  LOG_INFO_REPEAT(modem_index_line(), kMmcliTarget, "Modem Index: {}", index);
  // Text other than digits is withheld from the caller, since the index later becomes an argument
  // of the tool.
  if (!is_ascii_numeric(index)) return {};
  no_modem_line().normal();
  return index;
}

asio::awaitable<std::string> get_modem_inst(std::chrono::milliseconds time_limit) {
  std::vector<std::string> args;
  args.push_back("-J");
  args.push_back("-L");
  auto reply = co_await run_tool("mmcli", std::move(args), time_limit);
  if (!reply) {
    LOG_ERROR_REPEAT(no_modem_line(), kMmcliTarget, "Modem Error: {}", reply.error().display());
    co_return no_modem_index();
  }
  co_return modem_index_from_list(*reply);
}

// A runner failure becomes an IoError and an unreadable reply a JsonError, so the caller can tell
// a tool that did not answer from one whose answer did not fit the record.
asio::awaitable<std::expected<mmcli::ManagedModem, ModemError>> get_modem_details(
    std::string index, std::chrono::milliseconds time_limit) {
  LOG_DEBUG(kMmcliTarget, "Getting Modem Details...");
  std::vector<std::string> args;
  args.push_back("-J");
  args.push_back("-m");
  args.push_back(std::move(index));
  auto reply = co_await run_tool("mmcli", std::move(args), time_limit);
  if (!reply) {
    LOG_ERROR_CONDITION(kMmcliTarget, "Modem Error: {}", reply.error().display());
    co_return std::unexpected(ModemError::io_error(std::move(reply.error())));
  }
  LOG_DEBUG(kMmcliTarget, "Modem Info: {}", mask_secrets(*reply));
  auto details = read_mmcli_reply<mmcli::ManagedModem>(*reply);
  if (!details) {
    LOG_ERROR_CONDITION(kMmcliTarget, "Error parsing modem details: {}", details.error());
    co_return std::unexpected(ModemError::json_error(std::move(details.error())));
  }
  co_return std::move(*details);
}

}  // namespace vardel::modem_control
