#pragma once

// NetworkData: the network manager's view of the modem's connection "ostrandModem": full internet
// access, its IPv4 address and its DNS servers. No state. Log target modem_control::network_data.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modem_control/command.hpp"

namespace vardel::modem_control {

// The network manager's name of the modem connection.
inline constexpr std::string_view kModemConnection = "ostrandModem";
// The address published when the connection has none.
inline constexpr std::string_view kNoIpAddress = "0.0.0.0";

// Most DNS servers an answer may name: an answer of more pieces is a faulty one, read as far as that
// (a connection has two or three).
inline constexpr std::size_t kMaxDnsAddresses = 16;

// How one run of the network monitor ended: what the watch says when it starts it again.
struct MonitorEnd {
  bool started = true;  // false: nmcli could not be started
  std::string reason;   // the exit status, the read error (a line too long) or the start error
};

// A dotted-quad IPv4 address: four decimal octets 0..255, no leading zeros, no blanks. The address
// in dotted form, or the reader's error text.
std::expected<std::string, std::string> parse_ipv4(std::string_view text);

class NetworkData {
 public:
  NetworkData() = default;
  explicit NetworkData(std::chrono::milliseconds command_time_limit) : time_limit_(command_time_limit) {}

  // nm_internet_access.
  boost::asio::awaitable<bool> get_network_status() const;
  // IP4.ADDRESS of the connection in dotted form; "0.0.0.0" when there is none.
  boost::asio::awaitable<std::string> get_ip_address() const;
  // IP4.DNS of the connection, in reply order; readable addresses only, at most kMaxDnsAddresses.
  boost::asio::awaitable<std::vector<std::string>> get_dns_addresses() const;

  // nmcli -t monitor: every line it prints goes to the log at INFO ("NM Monitor: {}", the line end
  // included, a long line cut to a preview) as soon as it arrives, under the repeat rule per text.
  // Ends when nmcli's output ends or can no longer be read (a line over kMaxCommandLineBytes), after
  // ending nmcli and what it started; at once when nmcli cannot be started. Never restarts it (the
  // caller does). No time limit: it is meant to run for ever.
  boost::asio::awaitable<MonitorEnd> monitor_network() const;

  // The reading steps of the two queries on a reply (pure; they log as the queries do).
  static std::string parse_nmcli_ip_addr(std::string_view reply);
  static std::vector<std::string> parse_nmcli_dns(std::string_view reply);

 private:
  std::chrono::milliseconds time_limit_ = kCommandTimeLimit;
};

}  // namespace vardel::modem_control
