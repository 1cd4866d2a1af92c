#pragma once

// The modem manager's command line (mmcli -J): the modem index, the details query and the command
// helper that every other modem manager query goes through. Log target modem_control::mmcli.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "modem_control/command.hpp"
#include "modem_control/mmcli_records.hpp"
#include "modem_control/modem_error.hpp"

namespace vardel::modem_control {

// True when every byte is an ASCII digit (also for the empty text).
bool is_ascii_numeric(std::string_view text) noexcept;

// mmcli -J -m <index> <argument>: the reply unchanged, or IoError with the runner's error.
boost::asio::awaitable<std::expected<std::string, ModemError>> mmcli_cmd(
    std::string index, std::string argument, std::chrono::milliseconds time_limit = kCommandTimeLimit);

// mmcli -J -L: the index of the one modem listed, or the empty text (never fails; logs why).
boost::asio::awaitable<std::string> get_modem_inst(std::chrono::milliseconds time_limit = kCommandTimeLimit);

// Steps 2 to 7 of get_modem_inst on the list reply (pure; logs as get_modem_inst does).
std::string modem_index_from_list(std::string_view reply);

// mmcli -J -m <index>, read as a ManagedModem; IoError or JsonError.
boost::asio::awaitable<std::expected<mmcli::ManagedModem, ModemError>> get_modem_details(
    std::string index, std::chrono::milliseconds time_limit = kCommandTimeLimit);

}  // namespace vardel::modem_control
