#pragma once

// The modem tools (mmcli, nmcli, find) run to completion through sh_command, each under a time
// limit: a tool that hangs (a modem manager stuck on a dead modem) is killed with its process group
// and reaped, and the call is a failed command like any other, so no task waits for ever on it. A
// tool that exits leaves nothing running: the rest of its process group ends with it.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/io_error.hpp"

namespace vardel::modem_control {

// How long one modem tool may run before it is killed.
inline constexpr std::chrono::milliseconds kCommandTimeLimit{std::chrono::seconds(60)};

// Runs the program (no shell, no working folder) and returns its standard output; a failure is the
// runner's IoError, with the values of "password" and "imsi" in its text masked. After the time
// limit the child is killed and reaped and the error is of kind TimedOut.
boost::asio::awaitable<std::expected<std::string, utils::IoError>> run_tool(
    std::string program, std::vector<std::string> args, std::chrono::milliseconds time_limit = kCommandTimeLimit);

}  // namespace vardel::modem_control
