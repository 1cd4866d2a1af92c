#pragma once

// The network manager's command line (nmcli). Log target modem_control::nmcli. Neither query fails:
// a failure is logged and gives false or the empty text.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "modem_control/command.hpp"

namespace vardel::modem_control {

// nmcli -t n c: true only when the trimmed reply is "full".
boost::asio::awaitable<bool> nm_internet_access(std::chrono::milliseconds time_limit = kCommandTimeLimit);

// The decision of nm_internet_access on a reply (pure; logs as it does).
bool internet_access_from_reply(std::string_view reply);

// nmcli -g <property> con show <connection>: the trimmed reply, or the empty text on a failure.
boost::asio::awaitable<std::string> nm_get_connection_property(
    std::string connection, std::string property, std::chrono::milliseconds time_limit = kCommandTimeLimit);

}  // namespace vardel::modem_control
